# 32-bit Windows (i686) with Debian's mingw-w64 cross-compilers:
#   cmake --preset mingw-i686
set(TOV_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
