# Release packages, made by cpack from a release build tree (scripts/package drives it):
# on Linux one Debian package per install component, on Windows one zip of the whole install tree.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME ZelNetClient)
set(CPACK_PACKAGE_VENDOR "The ZelNetClient developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: each Debian package's synopsis is the first line of its
# own description below.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The Maintainer field of the Debian packages: whoever cuts the release (docs/packaging.md).
set(ZELNET_PACKAGE_MAINTAINER "ZelNetClient developers <zelnetclient@example.org>"
    CACHE STRING "Maintainer of the Debian packages: NAME <ADDRESS>")
set(CPACK_PACKAGE_CONTACT "${ZELNET_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  # README, LICENSE and CHANGELOG at the top of the zip, beside bin/, include/ and lib/.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
                ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT dev)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ZELNET_ZIP_ARCH win32)
  else()
    set(ZELNET_ZIP_ARCH win64)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ZelNetClient-${PROJECT_VERSION}-${ZELNET_ZIP_ARCH})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  if(ZELNET_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
    if(TARGET zelnet_dissector)
      list(APPEND CPACK_COMPONENTS_ALL dissector)
    endif()
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies on system libraries from dpkg-shlibdeps; those between the packages (which
  # dpkg-shlibdeps cannot know before they are installed) are stated.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(ZELNET_RUNTIME_DEPENDS "libzelnetclient1 (= ${PROJECT_VERSION})")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzelnetclient1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The loader's cache is brought up to date by dpkg's trigger (CPack's own postinst and postrm
  # call ldconfig as well).
  file(WRITE ${CMAKE_BINARY_DIR}/package/deb-runtime/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/deb-runtime/triggers)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for a device behind a TCP device server
ZelNetClient connects to a TCP device server and works with the device behind
it: find, login, hardware identifier, reads and writes of its memory, with a
keep-alive while the connection is idle. This package holds the shared
library.")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzelnetclient-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ZELNET_RUNTIME_DEPENDS}")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for a device behind a TCP device server (development)
The C header, the link to the shared library, the pkg-config file
(zelnetclient), the CMake package (ZelNetClient::ZelNetClient) and the
manual page ZelNetClient(3).")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zelnet-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ZELNET_RUNTIME_DEPENDS}")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool and device server emulator for ZelNetClient
zelnet works with the device behind a device server from the shell: hardware
identifier, reads, writes, dumps and loads of its memory, an interactive
shell. zelnet-devsim emulates a device server, with faults on demand, to
develop and test hosts against.")
  set(CPACK_DEBIAN_DISSECTOR_PACKAGE_NAME zelnet-wireshark)
  set(CPACK_DEBIAN_DISSECTOR_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_DISSECTOR_PACKAGE_ENHANCES "wireshark, tshark")
  set(CPACK_DEBIAN_DISSECTOR_DESCRIPTION "Wireshark and tshark dissector for the ZelNetClient protocol
A plugin that unseals every frame between a ZelNetClient host and its device
server and shows requests and replies field by field.")

  # Every package carries the licence (as its copyright file), this project's changelog and a
  # Debian changelog of the release that points to it, in its documentation folder.
  set(ZELNET_DEB_DOCS ${CMAKE_BINARY_DIR}/package/deb-docs)
  file(MAKE_DIRECTORY ${ZELNET_DEB_DOCS})
  execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                  OUTPUT_FILE ${ZELNET_DEB_DOCS}/CHANGELOG.md.gz COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND date -u -R -d "${ZELNET_RELEASE_DATE} 12:00"
                  OUTPUT_VARIABLE ZELNET_RELEASE_TIME OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    file(WRITE ${ZELNET_DEB_DOCS}/${package}.changelog
         "${package} (${PROJECT_VERSION}) stable; urgency=medium\n\n"
         "  * Release ${PROJECT_VERSION}: see CHANGELOG.md.gz beside this file.\n\n"
         " -- ${ZELNET_PACKAGE_MAINTAINER}  ${ZELNET_RELEASE_TIME}\n")
    execute_process(COMMAND gzip -9 -n -c ${ZELNET_DEB_DOCS}/${package}.changelog
                    OUTPUT_FILE ${ZELNET_DEB_DOCS}/${package}.changelog.gz
                    COMMAND_ERROR_IS_FATAL ANY)
    set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc} RENAME copyright
            COMPONENT ${component})
    install(FILES ${ZELNET_DEB_DOCS}/${package}.changelog.gz DESTINATION ${doc}
            RENAME changelog.gz COMPONENT ${component})
    install(FILES ${ZELNET_DEB_DOCS}/CHANGELOG.md.gz DESTINATION ${doc} COMPONENT ${component})
  endforeach()
endif()
include(CPack)
