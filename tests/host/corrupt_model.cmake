# A damaged model must end in a non-zero exit, one error line naming the
# file, and no output file: a truncated model, and one whose 64 zeroed bytes
# empty its operator table (it once imported as 0 nodes and was written as a
# 240-byte model with no outputs).
function(expect_refused label expected)
  set(model ${OUT}/${label}.tflite)
  set(result ${OUT}/${label}.vynx)
  file(REMOVE ${result})
  execute_process(COMMAND ${HOST} ${model} -o ${result}
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(status EQUAL 0)
    message(FATAL_ERROR "the ${label} model converted: ${errors}")
  endif()
  if(NOT errors MATCHES "^bryndal-convert: [^\n]*${label}\\.tflite[^\n]*${expected}[^\n]*\n$")
    message(FATAL_ERROR "not one error line naming the file and '${expected}': ${errors}")
  endif()
  file(GLOB temporaries ${result}.partial*)
  if(EXISTS ${result} OR temporaries)
    message(FATAL_ERROR "a file was written for the ${label} model")
  endif()
endfunction()

execute_process(COMMAND head -c 4000 ${DATA}/person_detect.tflite OUTPUT_FILE ${OUT}/truncated.tflite)
expect_refused(truncated "truncated")

file(COPY_FILE ${DATA}/hello_world_float.tflite ${OUT}/zeroed.tflite)
file(CHMOD ${OUT}/zeroed.tflite PERMISSIONS OWNER_READ OWNER_WRITE)
execute_process(COMMAND dd if=/dev/zero of=${OUT}/zeroed.tflite bs=1 seek=1864 count=64
                        conv=notrunc status=none)
expect_refused(zeroed "the imported model has no nodes")
