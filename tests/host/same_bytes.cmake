# Two processes converting the same model write the same bytes: one model
# per importer, the second run with another working directory and glibc
# filling fresh heap memory with a pattern, so neither an address nor an
# uninitialised byte can reach the file unseen. The TFLite run also compares
# the memory-map picture.
set(dir ${OUT}/same_bytes)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir}/first ${dir}/second)
foreach(model face_detection_short_range.tflite bn_cnn.onnx convnet_ir)
  foreach(run first second)
    if(run STREQUAL "second")
      set(environment MALLOC_PERTURB_=165)
    else()
      set(environment --unset=MALLOC_PERTURB_)
    endif()
    set(picture)
    if(model MATCHES "tflite$")
      set(picture --save-map ${dir}/${run}/${model}.png)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment}
                            ${HOST} ${DATA}/${model} -o ${dir}/${run}/${model}.vynx ${picture}
                    WORKING_DIRECTORY ${dir}/${run}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "the ${run} conversion of ${model} failed: ${errors}")
    endif()
  endforeach()
  set(files ${model}.vynx)
  if(model MATCHES "tflite$")
    list(APPEND files ${model}.png)
  endif()
  foreach(file ${files})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/first/${file}
                            ${dir}/second/${file}
                    RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "two conversions of ${model} wrote different ${file}")
    endif()
  endforeach()
endforeach()
