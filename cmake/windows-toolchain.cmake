# Cross build for Windows x64 with Debian's MinGW-w64 compilers (the -posix ones: std::thread and
# std::mutex need their threads). scripts/windows uses it:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
#         -DIMPORTMIVO_WINDOWS_PREFIX=<the folder scripts/windows-deps prints>
# The libraries are looked for in that prefix and in MinGW's own folder only, never in the host's. Test
# programs (and GoogleTest's discovery of their tests) run under wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IMPORTMIVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${IMPORTMIVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${IMPORTMIVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${IMPORTMIVO_MINGW}-windres)

if(NOT IMPORTMIVO_WINDOWS_PREFIX AND DEFINED ENV{IMPORTMIVO_WINDOWS_PREFIX})
  set(IMPORTMIVO_WINDOWS_PREFIX $ENV{IMPORTMIVO_WINDOWS_PREFIX})
endif()
set(IMPORTMIVO_WINDOWS_PREFIX "${IMPORTMIVO_WINDOWS_PREFIX}" CACHE PATH "The Windows libraries (scripts/windows-deps)")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IMPORTMIVO_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${IMPORTMIVO_WINDOWS_PREFIX} /usr/${IMPORTMIVO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${IMPORTMIVO_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${IMPORTMIVO_MINGW}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The folder of this file's checkout: scripts/wine-run runs a Windows program here, with the DLLs found.
get_filename_component(IMPORTMIVO_TOOLCHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${IMPORTMIVO_TOOLCHAIN_ROOT}/scripts/wine-run)
