# A truncated model must end in a non-zero exit, one error line naming the
# file, and no output file.
set(model ${OUT}/truncated.tflite)
set(result ${OUT}/truncated.vynx)
file(REMOVE ${result})
execute_process(COMMAND head -c 4000 ${DATA}/person_detect.tflite OUTPUT_FILE ${model})
execute_process(COMMAND ${HOST} ${model} -o ${result}
                RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "a truncated model converted: ${errors}")
endif()
if(NOT errors MATCHES "truncated\\.tflite")
  message(FATAL_ERROR "the error does not name the file: ${errors}")
endif()
if(EXISTS ${result} OR EXISTS ${result}.partial)
  message(FATAL_ERROR "a file was written for a truncated model")
endif()
