# Build-time rules (a clean build and test on two cores must stay within the
# figure the README gives; check .ninja_log after adding code):
# - Module sources compile in batches of eight (one unit a batch): most of a
#   unit's time is parsing shared headers and compiling the same inline and
#   template code again. Helpers private to a source file therefore go in a
#   namespace named after the file or get names of their own; two files of a
#   batch share one anonymous namespace.
# - No precompiled headers: with batching they cost more to build and load
#   (GCC's are hundreds of MB) than they save.
# - xtensor is included only by core's tensor*.cpp; the generated schema
#   headers only where schema/CMakeLists.txt says.
# - Tests compile at -O0 without debug information (-Og and -O1 take a third
#   to twice as long), each test binary one unit (tests/CMakeLists.txt).
set(BRYNDAL_UNITY_BATCH 8 CACHE STRING "Sources per unit in batched builds (0 or 1: no batching)")

# bryndal_batched(TARGET [FACTOR]): compile the target's sources in batches
# of FACTOR times BRYNDAL_UNITY_BATCH files (FACTOR 1 by default; 0: all of
# them in one unit).
function(bryndal_batched target)
  set(factor 1)
  if(ARGC GREATER 1)
    set(factor ${ARGV1})
  endif()
  if(BRYNDAL_UNITY_BATCH GREATER 1)
    math(EXPR size "${BRYNDAL_UNITY_BATCH} * ${factor}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# bryndal_hidden_by_default(TARGET): the library exports only what its public
# headers declare (each opens with "#pragma GCC visibility push(default)");
# everything else is hidden, so that the dynamic loader resolves and
# relocates fewer symbols at start-up and calls inside the library bind
# directly. A test that needs an internal function compiles or links it
# itself, not through a wider export list.
function(bryndal_hidden_by_default target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
endfunction()

# bryndal_module(NAME SOURCES... [LINKS ...]): one loadable module, a shared
# library named after its deliverable.
function(bryndal_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  target_link_libraries(${name} PUBLIC bryndal_core ${M_LINKS})
  bryndal_hidden_by_default(${name})
  bryndal_batched(${name})
endfunction()
