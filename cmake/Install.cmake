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
# scripts/packaging/package-windows.sh zips that tree, one zip per architecture.

# Debian keeps a package's documents under the package's own name.
set(CMAKE_INSTALL_DOCDIR share/doc/dlltovftpctrl CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOV_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/lookup/include/DllTovFtpCtrl.h)
set(TOV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TOV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DllTovFtpCtrl)

if(TARGET DllTovFtpCtrl AND NOT WIN32)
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


if(TARGET DllTovFtpCtrl AND WIN32)
  install(TARGETS DllTovFtpCtrl
    RUNTIME DESTINATION bin COMPONENT Runtime
    ARCHIVE DESTINATION lib COMPONENT Development)
  install(FILES ${TOV_PUBLIC_HEADER} DESTINATION include COMPONENT Development)
  # Text files with Windows line ends, for the editors of Windows hosts.
  foreach(text DllTovFtpCtrl.ini README.txt)
    configure_file(${TOV_PACKAGING_DIR}/${text} ${PROJECT_BINARY_DIR}/packaging/${text}
      @ONLY NEWLINE_STYLE WIN32)
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt
    @ONLY NEWLINE_STYLE WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/DllTovFtpCtrl.ini DESTINATION bin
    COMPONENT Runtime)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt
                ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt
    DESTINATION . COMPONENT Development)

  # The module definition file is one of the DLL's sources.
  if(NOT TOV_MODULE_DEFINITION_FILE)
    get_target_property(tov_dll_sources DllTovFtpCtrl SOURCES)
    get_target_property(tov_dll_source_dir DllTovFtpCtrl SOURCE_DIR)
    foreach(src IN LISTS tov_dll_sources)
      if(src MATCHES "\\.def$")
        get_filename_component(TOV_MODULE_DEFINITION_FILE ${src} ABSOLUTE
                               BASE_DIR ${tov_dll_source_dir})
      endif()
    endforeach()
  endif()
  if(NOT TOV_MODULE_DEFINITION_FILE OR NOT EXISTS "${TOV_MODULE_DEFINITION_FILE}")
    message(WARNING "No module definition file among the sources of DllTovFtpCtrl: "
                    "the distribution lacks DllTovFtpCtrl.def and DllTovFtpCtrl.lib")
    set(TOV_MODULE_DEFINITION_FILE "")
  else()
    install(FILES ${TOV_MODULE_DEFINITION_FILE} DESTINATION lib
      RENAME DllTovFtpCtrl.def COMPONENT Development)
  endif()

  # An import library in the format of Microsoft's linker, made from the same
  # definition file so that it names exactly the DLL's exports.
  find_program(TOV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15
                                      llvm-dlltool-14)
  if(TOV_LLVM_DLLTOOL AND TOV_MODULE_DEFINITION_FILE)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(tov_dlltool_machine i386:x86-64)
    else()
      set(tov_dlltool_machine i386)
    endif()
    set(tov_msvc_import_lib ${PROJECT_BINARY_DIR}/packaging/DllTovFtpCtrl.lib)
    add_custom_command(OUTPUT ${tov_msvc_import_lib}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
      COMMAND ${TOV_LLVM_DLLTOOL} -m ${tov_dlltool_machine} -D DllTovFtpCtrl.dll
              -d ${TOV_MODULE_DEFINITION_FILE} -l ${tov_msvc_import_lib}
      DEPENDS ${TOV_MODULE_DEFINITION_FILE}
      COMMENT "Import library for Microsoft's linker: DllTovFtpCtrl.lib"
      VERBATIM)
    add_custom_target(tov_msvc_import_lib ALL DEPENDS ${tov_msvc_import_lib})
    install(FILES ${tov_msvc_import_lib} DESTINATION lib COMPONENT Development)
  elseif(NOT TOV_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool not found: the distribution lacks DllTovFtpCtrl.lib")
  endif()
endif()

# Declarations for hosts written in other languages: the Python module, the
# C# class with its Mono library map, and the Pascal unit (bindings/).
if(TARGET DllTovFtpCtrl)
  if(WIN32)
    set(tov_bindings_dir bindings)
  else()
    set(tov_bindings_dir ${CMAKE_INSTALL_DATADIR}/dlltovftpctrl/bindings)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/dlltovftpctrl.py
    DESTINATION ${tov_bindings_dir}/python COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/DllTovFtpCtrl.cs
                ${PROJECT_SOURCE_DIR}/bindings/dotnet/DllTovFtpCtrl.dll.config
    DESTINATION ${tov_bindings_dir}/dotnet COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/pascal/DllTovFtpCtrl.pas
    DESTINATION ${tov_bindings_dir}/pascal COMPONENT Development)
endif()

# The command-line tool and the reference server. On Windows tovftp.exe goes
# beside the DLL, where it reads the DLL's own settings file.
if(WIN32 AND TARGET tovftp)
  install(TARGETS tovftp RUNTIME DESTINATION bin COMPONENT Runtime)
else()
  if(TARGET tovftp)
    install(TARGETS tovftp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  endif()
  # A daemon, which users do not run from their own shells: sbin.
  if(TARGET tovdird)
    install(TARGETS tovdird RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT Tools)
  endif()
endif()

if(NOT WIN32 AND TARGET tovftp)
  install(FILES ${PROJECT_SOURCE_DIR}/man/tovftp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT Tools)
endif()

if(NOT WIN32)
  install(FILES ${TOV_PACKAGING_DIR}/README.txt ${TOV_PACKAGING_DIR}/DllTovFtpCtrl.ini
                ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)
endif()

# The example host program of README.txt with its settings file; the CMake
# project that builds it needs the Linux package config.
set(TOV_EXAMPLES_DIR ${PROJECT_SOURCE_DIR}/examples)
if(WIN32)
  install(FILES ${TOV_EXAMPLES_DIR}/host_example.c ${TOV_EXAMPLES_DIR}/DllTovFtpCtrl.ini
    DESTINATION examples COMPONENT Development)
else()
  install(FILES ${TOV_EXAMPLES_DIR}/host_example.c ${TOV_EXAMPLES_DIR}/DllTovFtpCtrl.ini
                ${TOV_EXAMPLES_DIR}/CMakeLists.txt
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT Development)
endif()

include(${TOV_PACKAGING_DIR}/CPack.cmake)

# The server's manual pages and service files (Linux).
if(NOT WIN32 AND TARGET tovdird)
  file(GLOB tov_manual_pages ${PROJECT_SOURCE_DIR}/man/tovdird.[1-8])
  foreach(page IN LISTS tov_manual_pages)
    string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT Tools)
  endforeach()
  install(FILES ${TOV_PACKAGING_DIR}/systemd/tovdird.service
    DESTINATION lib/systemd/system COMPONENT Tools)
  # The user the unit runs as, for systemd-sysusers (the Debian package
  # creates it from the same file).
  install(FILES ${TOV_PACKAGING_DIR}/systemd/tovdird.sysusers
    DESTINATION lib/sysusers.d RENAME tovdird.conf COMPONENT Tools)
  # A sample, for /etc/tovdird/tovdird.toml: the unit starts once it is there.
  install(FILES ${TOV_PACKAGING_DIR}/systemd/tovdird.toml
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT Tools)
endif()
