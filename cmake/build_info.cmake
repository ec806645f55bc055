# Writes the header that tells which commit the build was made from. Run at
# every build (so a new commit shows without reconfiguring); the header is
# rewritten only when its text changes. Outside a git checkout, or without
# git, the commit is empty and the tool shows the version alone; a source
# tree inside some other repository does not take that repository's commit.
# A packager may give the commit as COMMIT instead.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DCOMMIT=...] -P build_info.cmake
set(commit "${COMMIT}")
find_package(Git QUIET)
if(NOT commit AND GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE lines
    RESULT_VARIABLE head_status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(top "")
  set(head "")
  if(head_status EQUAL 0)
    string(REPLACE "\n" ";" lines "${lines}")
    list(LENGTH lines n)
    if(n EQUAL 2)
      list(GET lines 0 top)
      list(GET lines 1 head)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source_real)
    endif()
  endif()
  if(head AND top STREQUAL source_real)
    set(commit ${head})
    # Tracked files changed since that commit: say so.
    execute_process(
      COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE changes
      RESULT_VARIABLE changes_status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes_status EQUAL 0 AND changes)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
set(text "// Generated at build time by cmake/build_info.cmake.\n#define PNGFILTER_GIT_COMMIT \"${commit}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
