# --save-map with a directory draws mem_map.png inside it; with a file path,
# that file. --no-opt-map plans without statistics; --save-layers names that
# are no node are reported and skipped.
set(dir ${OUT}/map_dir)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${HOST} ${DATA}/hello_world_float.tflite -o ${OUT}/mapped.vynx
                        --save-map ${dir} --save-layers ghost
                RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the conversion failed: ${errors}")
endif()
if(NOT EXISTS ${dir}/mem_map.png)
  message(FATAL_ERROR "no mem_map.png in the directory: ${printed}")
endif()
if(NOT printed MATCHES "WARNING: specified saved layer 'ghost' is not in graph")
  message(FATAL_ERROR "the unknown saved layer was not reported: ${printed}")
endif()
if(NOT printed MATCHES "Saving Map...\nSaved\n")
  message(FATAL_ERROR "the picture lines are missing: ${printed}")
endif()

set(file ${OUT}/plan.png)
file(REMOVE ${file})
execute_process(COMMAND ${HOST} ${DATA}/hello_world_float.tflite -o ${OUT}/mapped2.vynx
                        --save-map ${file} --no-opt-map
                RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT EXISTS ${file})
  message(FATAL_ERROR "no picture at the file path: ${errors}")
endif()
if(printed MATCHES "Blocks")
  message(FATAL_ERROR "statistics printed without opt_map: ${printed}")
endif()

# An output file that cannot be written ends the conversion without a file,
# and so without a picture.
set(picture ${OUT}/unwritten.png)
file(REMOVE ${picture})
execute_process(COMMAND ${HOST} ${DATA}/hello_world_float.tflite
                        -o ${OUT}/no_such_folder/model.vynx --save-map ${picture}
                RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
if(status EQUAL 0)
  message(FATAL_ERROR "a file in a missing folder was reported written: ${printed}")
endif()
if(EXISTS ${picture})
  message(FATAL_ERROR "a picture was left for a file that was not written: ${errors}")
endif()
