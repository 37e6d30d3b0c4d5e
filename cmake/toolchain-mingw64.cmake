# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: posix
# threads, so std::thread and std::mutex work) against the static libraries that
# scripts/build-windows prepares:
#
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DMOSSLARK_WIN64_DEPS=~/.cache/mosslark/win64-<key>
#
# MOSSLARK_WIN64_DEPS (a cache variable, or the environment variable of that name) is the prefix
# holding Qt, libcurl, libcrypto, tinyxml2, libzstd and GoogleTest; zlib is Debian's
# libz-mingw-w64-dev. Every program is linked statically, the mingw runtime included: the
# launcher's self-copy relaunch replaces one executable, and DLLs beside it could not be replaced
# while a running copy has them loaded.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MOSSLARK_MINGW_TRIPLE x86_64-w64-mingw32)
set(MOSSLARK_MINGW_SYSROOT /usr/${MOSSLARK_MINGW_TRIPLE})

set(CMAKE_C_COMPILER ${MOSSLARK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MOSSLARK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MOSSLARK_MINGW_TRIPLE}-windres)

# The toolchain file is read again for every try_compile: the prefix travels with it.
if(NOT MOSSLARK_WIN64_DEPS AND DEFINED ENV{MOSSLARK_WIN64_DEPS})
    set(MOSSLARK_WIN64_DEPS "$ENV{MOSSLARK_WIN64_DEPS}")
endif()
if(NOT MOSSLARK_WIN64_DEPS)
    message(FATAL_ERROR "MOSSLARK_WIN64_DEPS is not set: run scripts/build-windows, which prepares the "
                        "Windows libraries and passes their prefix")
endif()
set(MOSSLARK_WIN64_DEPS "${MOSSLARK_WIN64_DEPS}" CACHE PATH "Prefix of the Windows libraries (scripts/build-windows)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MOSSLARK_WIN64_DEPS)

# Libraries, headers and CMake packages come only from the Windows prefixes; programs (moc, rcc,
# uic, lrelease, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${MOSSLARK_WIN64_DEPS} ${MOSSLARK_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${MOSSLARK_WIN64_DEPS}/lib/pkgconfig:${MOSSLARK_MINGW_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# pkg-config's static flags: the libraries' own dependencies (Windows system libraries) come along.
set(PKG_CONFIG_ARGN --static)

# One self-contained executable: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--gc-sections")
# Release builds ship without symbols (a third of the size).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
# mingw's zlib package ships both libz.a and the import library libz.dll.a; only the static one.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${MOSSLARK_WIN64_DEPS})

# lrelease is not part of the Windows Qt: the build machine's Qt of the same version translates.
if(NOT Qt5LinguistTools_DIR AND EXISTS /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake/Qt5LinguistTools)
    set(Qt5LinguistTools_DIR /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake/Qt5LinguistTools
        CACHE PATH "The build machine's Qt LinguistTools (lrelease)")
endif()

# Test programs run under wine: the engine's tests and CTest's discovery start them through it.
find_program(MOSSLARK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(MOSSLARK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MOSSLARK_WINE})
endif()
