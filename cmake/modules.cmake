# bryndal_module(NAME SOURCES... [LINKS ...]): one loadable module, a shared
# library named after its deliverable.
function(bryndal_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC bryndal_core ${M_LINKS})
endfunction()
