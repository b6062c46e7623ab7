# Cross build of the Windows programs with Debian's MinGW-w64 compiler (posix thread model):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kx_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kx_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kx_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kx_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${kx_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Everything linked in (C++ runtime, winpthread): the programs need no DLL beyond Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
