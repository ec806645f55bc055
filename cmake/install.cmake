# Installation and the Debian package. Under the prefix:
#   lib/libpngfilter.so.<version>, .so.<major>, .so  the module (hosts dlopen
#                                                    libpngfilter.so.<major>)
#   include/pngfilter/*.h                            the public headers
#   bin/pngfilter                                    the tool
#   lib/pkgconfig/pngfilter.pc                       pkg-config: the headers,
#                                                    and the module's path
#   lib/cmake/pngfilter/                             find_package(pngfilter):
#                                                    pngfilter::headers and
#                                                    pngfilter::module
#   share/doc/pngfilter/                             README, LICENSE, CHANGELOG,
#                                                    host guide, the C host
# (lib is CMAKE_INSTALL_LIBDIR, lib/<multiarch> on Debian.) Every file finds
# the others relative to itself, so the tree may be moved; the .pc file of a
# /usr or /usr/local tree names its prefix.
include(CMakePackageConfigHelpers)

set_target_properties(pngfilter_headers PROPERTIES EXPORT_NAME headers)
set_target_properties(pngfilter PROPERTIES EXPORT_NAME module)
install(TARGETS pngfilter pngfilter_headers EXPORT pngfilterTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pngfilter
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(PNGFILTER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pngfilter)
install(EXPORT pngfilterTargets NAMESPACE pngfilter:: DESTINATION ${PNGFILTER_CMAKE_DIR})
# The file hosts load, relative to the prefix: the link named by the soname.
set(PNGFILTER_MODULE_FILE ${CMAKE_INSTALL_LIBDIR}/libpngfilter.so.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pngfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/pngfilterConfig.cmake
  INSTALL_DESTINATION ${PNGFILTER_CMAKE_DIR}
  PATH_VARS PNGFILTER_MODULE_FILE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/pngfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/pngfilterConfig.cmake
              ${PROJECT_BINARY_DIR}/install/pngfilterConfigVersion.cmake
        DESTINATION ${PNGFILTER_CMAKE_DIR})

# The .pc file is written when the tree is installed, for the prefix of that
# install: /usr and /usr/local (the Debian package, a system-wide install) are
# named as they are, so pkg-config gives clean paths and leaves the system's
# include folder out of --cflags; any other prefix is named relative to the
# file's own folder, so that the tree may move.
file(RELATIVE_PATH PNGFILTER_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PNGFILTER_PC_TO_PREFIX "${PNGFILTER_PC_TO_PREFIX}")
set(PNGFILTER_MODULE_SONAME libpngfilter.so.${PROJECT_VERSION_MAJOR})
set(PNGFILTER_PC_PREFIX @PNGFILTER_PC_PREFIX@)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pngfilter.pc.in
               ${PROJECT_BINARY_DIR}/install/pngfilter.pc.template @ONLY)
install(CODE "set(PNGFILTER_PC_TEMPLATE [[${PROJECT_BINARY_DIR}/install/pngfilter.pc.template]])
  set(PNGFILTER_PC_DIR [[${CMAKE_INSTALL_LIBDIR}/pkgconfig]])
  set(PNGFILTER_PC_TO_PREFIX [[${PNGFILTER_PC_TO_PREFIX}]])")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_pc.cmake)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/host-guide.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/c-host
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# cpack -G DEB in the build folder makes pngfilter_<version>_<arch>.deb,
# installed under /usr.
set(CPACK_PACKAGE_NAME pngfilter)
set(CPACK_PACKAGE_VENDOR "the pngfilter authors")
set(CPACK_PACKAGE_CONTACT "the pngfilter authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "PNG reading filter module for document hosts, its C headers and the pngfilter tool")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The tool loads libpng by its name when render first writes a picture, and
# the reference host ISA-L when it first inflates (with zlib without it), so
# the package tools cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpng16-16")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libisal2")
set(CPACK_STRIP_FILES ON)
include(CPack)
