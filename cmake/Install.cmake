# Installation and packages for host developers.
#
# Linux: `cmake --install` puts the shared library (with its SONAME links), the
# public header, a CMake package config (find_package(DllTovFtpCtrl), target
# DllTovFtpCtrl::DllTovFtpCtrl), a pkg-config file and the programs tovftp and
# tovdird under GNU install directories; CPack makes a .deb and a .tar.gz.
#
# Windows (mingw-w64 cross builds): the same install step lays out the host
# developer's distribution: the DLL and a sample settings file in bin/, the
# header in include/, the module definition file and the import libraries for
# mingw (.dll.a) and for Microsoft's linker (.lib) in lib/.
# scripts/package-windows.sh zips that tree, one zip per architecture.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOV_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/lookup/include/DllTovFtpCtrl.h)
set(TOV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TOV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DllTovFtpCtrl)

if(TARGET DllTovFtpCtrl)
  install(TARGETS DllTovFtpCtrl EXPORT DllTovFtpCtrlTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
            NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${TOV_PUBLIC_HEADER}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

  # CMake package config, relocatable: it finds its prefix from its own place.
  install(EXPORT DllTovFtpCtrlTargets NAMESPACE DllTovFtpCtrl::
    DESTINATION ${TOV_CMAKE_PACKAGE_DIR} COMPONENT Development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DllTovFtpCtrlConfig.cmake.in
    ${PROJECT_BINARY_DIR}/packaging/DllTovFtpCtrlConfig.cmake
    INSTALL_DESTINATION ${TOV_CMAKE_PACKAGE_DIR})
  # The ABI follows the SONAME: any 1.x library serves a host built for 1.y.
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/packaging/DllTovFtpCtrlConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/DllTovFtpCtrlConfig.cmake
                ${PROJECT_BINARY_DIR}/packaging/DllTovFtpCtrlConfigVersion.cmake
    DESTINATION ${TOV_CMAKE_PACKAGE_DIR} COMPONENT Development)

  # pkg-config file, relocatable as well: its prefix is found from ${pcfiledir}.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(TOV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH tov_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    string(REGEX REPLACE "/$" "" tov_pc_up "${tov_pc_up}")
    set(TOV_PC_PREFIX "\${pcfiledir}/${tov_pc_up}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(TOV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(TOV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(${TOV_PACKAGING_DIR}/dlltovftpctrl.pc.in
    ${PROJECT_BINARY_DIR}/packaging/dlltovftpctrl.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/dlltovftpctrl.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endif()

# The command-line tool and the reference server.
foreach(program tovftp tovdird)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  endif()
endforeach()

install(FILES ${TOV_PACKAGING_DIR}/README.txt ${TOV_PACKAGING_DIR}/DllTovFtpCtrl.ini
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)

include(${TOV_PACKAGING_DIR}/CPack.cmake)
