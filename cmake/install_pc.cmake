# Run by `cmake --install` and CPack: writes pngfilter.pc for the prefix of
# this install from the template the configure step made (install.cmake).
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$")
  string(REGEX REPLACE "/+$" "" pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  set(pc_prefix "\${pcfiledir}/${PNGFILTER_PC_TO_PREFIX}")
endif()
file(READ "${PNGFILTER_PC_TEMPLATE}" pc_text)
string(REPLACE "@PNGFILTER_PC_PREFIX@" "${pc_prefix}" pc_text "${pc_text}")
set(pc_file "${CMAKE_INSTALL_PREFIX}/${PNGFILTER_PC_DIR}/pngfilter.pc")
message(STATUS "Installing: $ENV{DESTDIR}${pc_file}")
file(WRITE "$ENV{DESTDIR}${pc_file}" "${pc_text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_file}")
