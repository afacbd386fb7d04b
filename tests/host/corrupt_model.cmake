# A damaged model must end in a non-zero exit, one error line naming the
# file, and no output file: a truncated model, and one whose 64 zeroed bytes
# empty its operator table (it once imported as 0 nodes and was written as a
# 240-byte model with no outputs). The model is OUT/LABEL.tflite, or
# OUT/LABEL.EXTENSION when an extension follows.
function(expect_refused label expected)
  set(extension tflite)
  if(ARGC GREATER 2)
    set(extension ${ARGV2})
  endif()
  set(model ${OUT}/${label}.${extension})
  set(result ${OUT}/${label}.vynx)
  file(REMOVE ${result})
  execute_process(COMMAND ${HOST} ${model} -o ${result}
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE printed)
  if(status EQUAL 0)
    message(FATAL_ERROR "the ${label} model converted: ${errors}")
  endif()
  if(NOT errors MATCHES "^bryndal-convert: [^\n]*${label}\\.${extension}[^\n]*${expected}[^\n]*\n$")
    message(FATAL_ERROR "not one error line naming the file and '${expected}': ${errors}")
  endif()
  if(printed MATCHES "EXTRACTING")
    message(FATAL_ERROR "the ${label} model was taken for an archive: ${printed}")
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

# A model whose first block is all zero bytes, as the end of a tar archive
# is, stays the model its name says: its importer refuses it.
file(COPY_FILE ${DATA}/hello_world_float.tflite ${OUT}/zero_block.tflite)
file(COPY_FILE ${DATA}/bn_cnn.onnx ${OUT}/zero_block.onnx)
foreach(extension tflite onnx)
  file(CHMOD ${OUT}/zero_block.${extension} PERMISSIONS OWNER_READ OWNER_WRITE)
  execute_process(COMMAND dd if=/dev/zero of=${OUT}/zero_block.${extension} bs=512 count=1
                          conv=notrunc status=none)
endforeach()
expect_refused(zero_block "not a valid TensorFlow Lite model")
expect_refused(zero_block "not an ONNX model" onnx)
