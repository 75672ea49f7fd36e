# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers, the "posix" flavour: its
# C++ runtime has std::thread, std::mutex and std::condition_variable (the "win32" one has not).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# scripts/build-windows.sh runs it with everything it needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LOADER_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LOADER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LOADER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LOADER_MINGW_TRIPLET}-windres)

# Headers and libraries from the MinGW tree only; programs (chmcmd, zip) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${LOADER_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into each program, so it needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Release programs go to users without their symbol tables (a third of their size).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT -s)
