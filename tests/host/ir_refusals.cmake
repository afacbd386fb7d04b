# IR conversions as a user runs them, each with a temporary folder of its
# own: a graph with operations that have no handler ends in a non-zero exit,
# one error line naming the model, the first such node and the log, no
# output file, and exactly that one log file; a graph with nothing to log
# leaves no file there; a graph file without its weights converts, in its
# prefix and directory forms, to the same bytes every time.
set(dir ${OUT}/ir_refusals)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir}/only)
file(COPY_FILE ${DATA}/tiny_ir.pb ${dir}/net.pb)
file(COPY_FILE ${DATA}/tiny_ir.pb ${dir}/only/tiny_ir.pb)

function(convert label model result)
  set(tmp ${dir}/tmp_${label})
  file(REMOVE_RECURSE ${tmp})
  file(MAKE_DIRECTORY ${tmp})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${tmp} ${HOST} ${model} -o ${result}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  file(GLOB logs ${tmp}/*)
  set(status ${status} PARENT_SCOPE)
  set(output ${output} PARENT_SCOPE)
  set(errors ${errors} PARENT_SCOPE)
  set(logs ${logs} PARENT_SCOPE)
endfunction()

foreach(case "branches_ir@lrn1@LRN" "activations_ir@prelu1@PRelu"
             "deconv_scale_ir@deconv1@ConvTranspose")
  string(REPLACE "@" ";" parts "${case}")
  list(GET parts 0 model)
  list(GET parts 1 node)
  list(GET parts 2 op)
  set(result ${dir}/${model}.vynx)
  convert(${model} ${DATA}/${model} ${result})
  if(status EQUAL 0)
    message(FATAL_ERROR "${model} converted: ${output}")
  endif()
  list(LENGTH logs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${model} left ${count} files in its temporary folder: ${logs}")
  endif()
  string(REGEX REPLACE "([.+])" "\\\\\\1" log_pattern "${logs}")
  if(NOT errors MATCHES
     "^bryndal-convert: [^\n]*${model}: [^\n]*the first IR node '${node}' \\(operation '${op}'\\); each is described in the log ${log_pattern}\n$")
    message(FATAL_ERROR "not one error line naming ${model}, ${node} and the log: ${errors}")
  endif()
  if(EXISTS ${result} OR EXISTS ${result}.partial)
    message(FATAL_ERROR "a file was written for ${model}")
  endif()
endforeach()

convert(tiny_ir ${DATA}/tiny_ir ${dir}/tiny_ir.vynx)
if(NOT status EQUAL 0 OR logs)
  message(FATAL_ERROR "tiny_ir: status ${status}, files left: ${logs}: ${errors}")
endif()

foreach(form net only)
  foreach(run 1 2)
    convert(${form}_${run} ${dir}/${form} ${dir}/${form}_${run}.vynx)
    if(NOT status EQUAL 0 OR logs)
      message(FATAL_ERROR "${form} without weights: status ${status}, files ${logs}: ${errors}")
    endif()
    if(NOT output MATCHES "^Warning! No weights were found. Converting without weights.\n")
      message(FATAL_ERROR "${form} without weights did not warn first: ${output}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/${form}_1.vynx
                          ${dir}/${form}_2.vynx
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "two conversions of ${form} without weights wrote different files")
  endif()
endforeach()
