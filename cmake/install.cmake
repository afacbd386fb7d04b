# `cmake --install build --prefix P` installs the host, the libraries with
# their public headers, and the CMake package `BryndalConvert`:
#
#   find_package(BryndalConvert REQUIRED)
#   target_link_libraries(app PRIVATE BryndalConvert::optimizer BryndalConvert::model_emitter)
#
# Public headers are found under P/include as in the build ("bryndal/....h").
# The one generated header a public header includes, the model-file schema
# "schema/vynx_generated.h", is installed beside them; the TFLite schema and
# the IR graph's protobuf code stay private to the loaders. The installed
# files refer to nothing of the build tree: each library finds the others
# next to itself, the host finds them in ../lib.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BRYNDAL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/BryndalConvert)

# Library target and the folder whose include/ holds its public headers.
set(BRYNDAL_INSTALLED_LIBRARIES
    bryndal_core core
    bryndal_platform platform
    SigBinding tflite/SigBinding
    Padding tflite/Padding
    dim_rules dim_rules
    flatgraph_loader flatgraph_loader
    protograph_loader protograph_loader
    irgraph_loader irgraph_loader
    model_emitter model_emitter
    model_check model_check
    optimizer optimizer
    host_conversion host/conversion)

set(installed_targets)
while(BRYNDAL_INSTALLED_LIBRARIES)
  list(POP_FRONT BRYNDAL_INSTALLED_LIBRARIES target folder)
  list(APPEND installed_targets ${target})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endwhile()
# Imported as BryndalConvert::core, ::platform and ::schema.
set_target_properties(bryndal_core PROPERTIES EXPORT_NAME core)
set_target_properties(bryndal_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(bryndal_schema PROPERTIES EXPORT_NAME schema)
set_target_properties(bryndal-convert PROPERTIES
                      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS bryndal-convert ${installed_targets} bryndal_schema
        EXPORT BryndalConvertTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_BINARY_DIR}/generated/schema/vynx_generated.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/schema)

install(EXPORT BryndalConvertTargets
        NAMESPACE BryndalConvert::
        DESTINATION ${BRYNDAL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/BryndalConvertConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/BryndalConvertConfig.cmake
                              INSTALL_DESTINATION ${BRYNDAL_INSTALL_CMAKEDIR})
# 0.x releases promise nothing across minor versions.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/BryndalConvertConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/BryndalConvertConfig.cmake
              ${CMAKE_BINARY_DIR}/BryndalConvertConfigVersion.cmake
        DESTINATION ${BRYNDAL_INSTALL_CMAKEDIR})
