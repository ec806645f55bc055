# The linker writes its output in small pieces, and the page cache keeps such
# a file in small pages: each start of the program (or load of the library)
# then faults them in one by one, some 35 us more than the same file written
# in one piece, as installing it or copying it writes it. So the built file is
# written again in one piece after each link (same bytes, same mode).
#   pngfilter_rewrite_after_link(TARGET)
find_program(PNGFILTER_CP cp)
function(pngfilter_rewrite_after_link target)
  if(NOT PNGFILTER_CP)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PNGFILTER_CP} $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.rewritten
    COMMAND ${CMAKE_COMMAND} -E rename $<TARGET_FILE:${target}>.rewritten
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
