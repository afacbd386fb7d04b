# Installs the build into a fresh prefix, checks that the installed host and
# a program of another project built with find_package(BryndalConvert) run,
# and that both load the installed libraries, not those of the build tree.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE printed
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${printed}${errors}")
  endif()
  set(printed "${printed}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

# The loaded libraries of a program, as the dynamic linker resolves them.
function(expect_installed_libraries program)
  run("ldd ${program}" ldd ${program})
  foreach(library optimizer flatgraph_loader model_emitter bryndal_core bryndal_platform)
    string(FIND "${printed}" "lib${library}.so => ${prefix}/" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${program} does not load lib${library}.so from ${prefix}:\n${printed}")
    endif()
  endforeach()
endfunction()

# The importer modules opened on demand: converting `model` loads `library`
# from the install, and the library that reads TFLite models only does not.
function(expect_module_from_install model library)
  run("the installed host on ${model}" ${CMAKE_COMMAND} -E env LD_DEBUG=files
      ${prefix}/bin/bryndal-convert ${model} -o ${WORK}/module.vynx)
  if(NOT errors MATCHES "file=${prefix}/[^ ]*lib${library}\\.so")
    message(FATAL_ERROR "converting ${model} does not open lib${library}.so from ${prefix}:\n${errors}")
  endif()
endfunction()

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(file include/bryndal/optimizer.h include/bryndal/model_emitter.h
             include/bryndal/dim_rules.h include/bryndal/sig_binding.h include/bryndal/padding.h
             include/schema/vynx_generated.h lib/libdim_rules.so lib/libSigBinding.so
             lib/libPadding.so lib/cmake/BryndalConvert/BryndalConvertConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()

# Every header an installed header includes by a quoted name is installed
# too (a generated header left in the build tree would fail here); only the
# generated schema names FlatBuffers' own headers so.
file(GLOB_RECURSE headers ${prefix}/include/*.h)
foreach(header ${headers})
  file(STRINGS ${header} includes REGEX "^#include \"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    if(NOT EXISTS ${prefix}/include/${included} AND NOT included MATCHES "^flatbuffers/")
      message(FATAL_ERROR "${header} includes ${included}, which is not installed")
    endif()
  endforeach()
endforeach()

# The targets the package exports are those docs/installing.md lists: one
# per library and the host.
file(READ ${prefix}/lib/cmake/BryndalConvert/BryndalConvertTargets.cmake exports)
string(REGEX MATCHALL "add_(library|executable)\\(BryndalConvert::[A-Za-z_-]+" exported "${exports}")
list(TRANSFORM exported REPLACE "^add_(library|executable)\\(BryndalConvert::" "")
list(SORT exported)
file(READ ${CMAKE_CURRENT_LIST_DIR}/../../docs/installing.md installing)
string(REGEX REPLACE "[ \n]+" " " installing "${installing}")
string(REGEX MATCH "per library \\(([^)]*)\\) and the host \\(`([^`]*)`\\)" listed "${installing}")
set(host "${CMAKE_MATCH_2}")
string(REGEX MATCHALL "`[^`]+`" documented "${CMAKE_MATCH_1}")
list(APPEND documented "${host}")
list(TRANSFORM documented REPLACE "`" "")
list(SORT documented)
if(NOT exported STREQUAL documented)
  message(FATAL_ERROR "installing.md lists the targets ${documented}; the package exports ${exported}")
endif()

run("the installed host" ${prefix}/bin/bryndal-convert ${MODEL} -o ${WORK}/host.vynx)
expect_installed_libraries(${prefix}/bin/bryndal-convert)
# A TensorFlow Lite model loads neither importer module nor what they bring.
run("the installed host, tracing its libraries" ${CMAKE_COMMAND} -E env LD_DEBUG=files
    ${prefix}/bin/bryndal-convert ${MODEL} -o ${WORK}/host.vynx)
if(errors MATCHES "file=[^ ]*lib(protograph_loader|irgraph_loader|protobuf|onnx_proto|archive)\\.so")
  message(FATAL_ERROR "converting ${MODEL} loads ${CMAKE_MATCH_1}:\n${errors}")
endif()
get_filename_component(data ${MODEL} DIRECTORY)
expect_module_from_install(${data}/qlinear_conv.onnx protograph_loader)
expect_module_from_install(${data}/convnet_ir irgraph_loader)

# Unoptimised: the consumer only has to build and run.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE= -DCMAKE_PREFIX_PATH=${prefix})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/consumer)
run("the consumer" ${WORK}/consumer/consumer ${MODEL})
if(NOT printed MATCHES "\nVYNx [0-9]+\n$")
  message(FATAL_ERROR "the consumer printed: ${printed}")
endif()
expect_installed_libraries(${WORK}/consumer/consumer)

# The install is a copy of the libraries: it goes once it has served (a
# failed run leaves it for a look).
file(REMOVE_RECURSE ${WORK})
