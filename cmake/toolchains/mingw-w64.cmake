# Shared part of the mingw-w64 cross toolchains. The including file sets
# TOV_MINGW_TRIPLET (i686-w64-mingw32 or x86_64-w64-mingw32) and
# CMAKE_SYSTEM_PROCESSOR first.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)  # Windows 7 and later

# Debian ships each compiler in two thread models. The win32 one needs no
# winpthread DLL at run time, so it is preferred when both are there.
find_program(TOV_MINGW_CC NAMES ${TOV_MINGW_TRIPLET}-gcc-win32 ${TOV_MINGW_TRIPLET}-gcc REQUIRED)
find_program(TOV_MINGW_CXX NAMES ${TOV_MINGW_TRIPLET}-g++-win32 ${TOV_MINGW_TRIPLET}-g++ REQUIRED)
find_program(TOV_MINGW_RC NAMES ${TOV_MINGW_TRIPLET}-windres REQUIRED)

set(CMAKE_C_COMPILER ${TOV_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TOV_MINGW_CXX})
set(CMAKE_RC_COMPILER ${TOV_MINGW_RC})

# Headers and libraries come from the cross sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TOV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own runtime goes into every module, so that a DLL or program
# needs nothing beside it but system DLLs.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
