# The install tree: the header, the library, the tools, a CMake package
# (find_package(ZelNetClient) gives ZelNetClient::ZelNetClient) and, on Linux, a pkg-config file.
# Windows adds the MinGW import library and an MSVC import library made from the .def.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELNET_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZelNetClient)

# Components, one for each Debian package (cmake/Package.cmake): runtime (the shared library),
# dev (header, link, CMake package, pkg-config), tools (the programs, their manuals and
# completion), dissector.
# The layers and the library's objects are linked into the library privately: nothing of them is
# installed or exported.
install(TARGETS ZelNetClient EXPORT ZelNetClientTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/ZelNetClient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)

# The tools are in the package too, so a host's own tests can start ZelNetClient::zelnet-devsim.
# Their targets are a file of their own, installed with them: the package without the tools
# (libzelnetclient-dev alone) still loads.
if(ZELNET_BUILD_TOOLS)
  install(TARGETS zelnet zelnet-devsim EXPORT ZelNetClientToolTargets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(EXPORT ZelNetClientToolTargets NAMESPACE ZelNetClient:: DESTINATION ${ZELNET_PACKAGE_DIR}
          COMPONENT tools)
endif()

install(EXPORT ZelNetClientTargets NAMESPACE ZelNetClient:: DESTINATION ${ZELNET_PACKAGE_DIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZelNetClientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ZelNetClientConfig.cmake
  INSTALL_DESTINATION ${ZELNET_PACKAGE_DIR})
# Not architecture-independent: a 64-bit consumer must not take the 32-bit package.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ZelNetClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ZelNetClientConfig.cmake
              ${CMAKE_BINARY_DIR}/package/ZelNetClientConfigVersion.cmake
        DESTINATION ${ZELNET_PACKAGE_DIR} COMPONENT dev)

if(WIN32)
  # MSVC links against ZelNetClient.lib. On 32-bit Windows its symbols keep the stdcall
  # decorations MSVC callers refer to (_ZelNetConnect@8) while the names it imports do not
  # (ZelNetConnect), as the DLL exports them. llvm-dlltool writes short import objects, as MSVC's
  # own lib /def: does: the linker makes each thunk itself, so a host linked with /SAFESEH (the
  # x86 default of lld-link and of release configurations) takes them; GNU dlltool's long-form
  # objects carry no SEH marking and such a link fails.
  find_program(ZELNET_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ZELNET_DLLTOOL_MACHINE i386)
    set(ZELNET_DLLTOOL_KILL_AT -k)
  else()
    set(ZELNET_DLLTOOL_MACHINE i386:x86-64)
    set(ZELNET_DLLTOOL_KILL_AT)
  endif()
  set(ZELNET_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/msvc/ZelNetClient.lib)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/msvc)
  add_custom_command(OUTPUT ${ZELNET_MSVC_IMPLIB}
    COMMAND ${ZELNET_LLVM_DLLTOOL} -m ${ZELNET_DLLTOOL_MACHINE} -d ${CMAKE_BINARY_DIR}/ZelNetClient.def
            -D ZelNetClient.dll ${ZELNET_DLLTOOL_KILL_AT} -l ${ZELNET_MSVC_IMPLIB}
    DEPENDS ${CMAKE_BINARY_DIR}/ZelNetClient.def
    COMMENT "MSVC import library ZelNetClient.lib"
    VERBATIM)
  add_custom_target(ZelNetClient_msvc_implib ALL DEPENDS ${ZELNET_MSVC_IMPLIB})
  install(FILES ${ZELNET_MSVC_IMPLIB} ${CMAKE_BINARY_DIR}/ZelNetClient.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
else()
  # Relocatable: the prefix is found from the .pc file's own place, wherever the tree is put.
  file(RELATIVE_PATH ZELNET_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" ZELNET_PC_TO_PREFIX "${ZELNET_PC_TO_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zelnetclient.pc.in ${CMAKE_BINARY_DIR}/package/zelnetclient.pc
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/zelnetclient.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

  # The loader finds a library in its own folders (/usr/local/lib among them) only through its
  # cache: an install there by root refreshes it, so hosts and the Python package find the library
  # with nothing set. A staged install (DESTDIR, or a package's staging folder) is in none of the
  # loader's folders and leaves the cache alone; an install anywhere else says what a host sets.
  # In the library's component, so that an install of that component alone does the same.
  install(CODE "set(zelnet_libdir_in_prefix \"${CMAKE_INSTALL_LIBDIR}\")
                set(zelnet_soname libZelNetClient.so.${PROJECT_VERSION_MAJOR})" COMPONENT runtime)
  install(CODE [[
    get_filename_component(zelnet_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    get_filename_component(zelnet_libdir "$ENV{DESTDIR}${zelnet_prefix}/${zelnet_libdir_in_prefix}"
                           REALPATH)
    find_program(zelnet_ldconfig ldconfig PATHS /sbin /usr/sbin)
    set(zelnet_searched FALSE)
    if(zelnet_ldconfig)
      # -N: the folders the loader's configuration names, without rebuilding the cache.
      execute_process(COMMAND ${zelnet_ldconfig} -v -N OUTPUT_VARIABLE zelnet_folders
                      ERROR_QUIET)
      string(REGEX MATCHALL "(^|\n)/[^:\n]*:" zelnet_folders "${zelnet_folders}")
      foreach(zelnet_folder IN LISTS zelnet_folders)
        string(REGEX REPLACE "^\n?(.*):$" "\\1" zelnet_folder "${zelnet_folder}")
        get_filename_component(zelnet_folder "${zelnet_folder}" REALPATH)
        if(zelnet_folder STREQUAL zelnet_libdir)
          set(zelnet_searched TRUE)
        endif()
      endforeach()
    endif()
    execute_process(COMMAND id -u OUTPUT_VARIABLE zelnet_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(zelnet_searched AND zelnet_uid STREQUAL "0")
      message(STATUS "Refreshing the loader's cache: ${zelnet_ldconfig}")
      execute_process(COMMAND ${zelnet_ldconfig})
    elseif(NOT zelnet_searched AND "$ENV{DESTDIR}" STREQUAL "")
      message(STATUS "${zelnet_libdir} is not in the loader's search. "
              "Hosts need, for this prefix:\n"
              "     PATH=${zelnet_prefix}/bin:$PATH  LD_LIBRARY_PATH=${zelnet_libdir}\n"
              "     PKG_CONFIG_PATH=${zelnet_libdir}/pkgconfig\n"
              "     CMAKE_PREFIX_PATH=${zelnet_prefix}\n"
              "     ZELNET_LIBRARY=${zelnet_libdir}/${zelnet_soname} (Python)")
    endif()
  ]] COMPONENT runtime)
endif()
