# Binary archives: a relocatable .tar.gz of the installed tree on Linux, a
# .zip of the host developer's distribution for the Windows cross builds.
# The Debian packages are made by debhelper from debian/.

set(CPACK_PACKAGE_NAME dlltovftpctrl)
set(CPACK_PACKAGE_VENDOR DllTovFtpCtrl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Directory server client library: address lookup and group listing")
set(CPACK_PACKAGE_DESCRIPTION
    "DllTovFtpCtrl asks a directory server, over a small part of FTP, which address \
it holds for an id and key and which records it holds for a name. The package holds \
the shared library, its header, CMake and pkg-config files, the command-line tool \
tovftp and the reference directory server tovdird.")
set(CPACK_RESOURCE_FILE_README ${TOV_PACKAGING_DIR}/README.txt)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# Packages carry no symbol tables or debug information (the static compiler
# runtime of the Windows DLL brings a lot of it).
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(tov_windows_arch x86_64)
  else()
    set(tov_windows_arch i686)
  endif()
  set(CPACK_PACKAGE_FILE_NAME DllTovFtpCtrl-${PROJECT_VERSION}-windows-${tov_windows_arch})
  # Only what a host developer needs, with tovftp.exe (Runtime) beside the
  # DLL; tovdird is a Linux program.
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR TGZ)
endif()

include(CPack)
