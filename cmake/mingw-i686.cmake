# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model).
# The runtime (libgcc, libstdc++, winpthread) and zlib are linked statically,
# so prtc.dll and the test executables need no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PRTC_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PRTC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PRTC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PRTC_MINGW_TRIPLE}-windres)

set(PRTC_MINGW_SYSROOT /usr/${PRTC_MINGW_TRIPLE} CACHE PATH "mingw-w64 target root")
set(CMAKE_FIND_ROOT_PATH ${PRTC_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# libz.a, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
