# The project's MinGW-w64 toolchain (cmake/mingw-w64.cmake), with the libraries that
# scripts/windows-cross.sh cross-builds into KESTROVA_CROSS_PREFIX.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/mingw-w64.cmake")
set(CMAKE_ASM_NASM_COMPILER nasm)

if(NOT KESTROVA_CROSS_PREFIX AND DEFINED ENV{KESTROVA_CROSS_PREFIX})
  set(KESTROVA_CROSS_PREFIX "$ENV{KESTROVA_CROSS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_CROSS_PREFIX)
list(APPEND CMAKE_FIND_ROOT_PATH ${KESTROVA_CROSS_PREFIX})

# pkg-config sees only the cross-built libraries, never the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTROVA_CROSS_PREFIX}/lib/pkgconfig:${KESTROVA_CROSS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
