# CMake toolchain for cross-building with Debian's MinGW-w64 (posix threads) for Windows x86-64.
# KESTROVA_CROSS_PREFIX is where scripts/windows-cross.sh installs the cross-built libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

if(NOT KESTROVA_CROSS_PREFIX AND DEFINED ENV{KESTROVA_CROSS_PREFIX})
  set(KESTROVA_CROSS_PREFIX "$ENV{KESTROVA_CROSS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_CROSS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KESTROVA_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built libraries, never the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTROVA_CROSS_PREFIX}/lib/pkgconfig:${KESTROVA_CROSS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs built here run under wine (tests, try_run).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
