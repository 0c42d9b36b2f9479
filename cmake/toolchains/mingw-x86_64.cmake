# 64-bit Windows (x86_64) with Debian's mingw-w64 cross-compilers:
#   cmake --preset mingw-x86_64
set(TOV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
