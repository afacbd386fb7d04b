# Writes host_version.h: the project's version and the commit of the source
# tree (with "-dirty" for uncommitted changes; "unknown" outside a checkout).
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12 --exclude=*
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(text "#pragma once\n\nnamespace bryndal::host {\n\ninline const char* version_text() {\n  return \"bryndal-convert ${VERSION} (commit ${commit})\";\n}\n\n}  // namespace bryndal::host\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" before)
endif()
if(NOT before STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
