# Cross-building the Windows x86-64 module with Debian's mingw-w64 (posix
# threads). Give this file by an absolute path; a relative one makes CMake
# fail with a misleading "CMAKE_C_COMPILER not set".
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PCX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PCX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PCX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PCX_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${PCX_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${PCX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything carries its own C and C++ runtime, so a Windows process needs
# nothing beside it but system DLLs and the host's support library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
