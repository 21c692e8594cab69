# Builds for the reader: 32-bit ARMv7 with the soft-float calling convention
# (Debian's armel cross compiler), against the reader's glibc. The libraries
# we ship inside the programs come from QG_ARM_SYSROOT, made by
# scripts/arm-sysroot; the reader is trusted to have only its C library and
# InkView, so everything else is linked statically, the C++ runtime too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

set(QG_ARM_SYSROOT "$ENV{QG_ARM_SYSROOT}" CACHE PATH "Folder made by scripts/arm-sysroot")
if(NOT IS_DIRECTORY "${QG_ARM_SYSROOT}/usr")
  message(FATAL_ERROR "QG_ARM_SYSROOT must name a folder made by scripts/arm-sysroot")
endif()
# try_compile projects read this file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QG_ARM_SYSROOT)

# Debian keeps some library headers (OpenSSL's configuration) in the
# multiarch folder, which the cross compiler does not search by itself.
set(QG_ARM_FLAGS "-march=armv7-a -mfloat-abi=softfp -isystem ${QG_ARM_SYSROOT}/usr/include/arm-linux-gnueabi")
set(CMAKE_C_FLAGS_INIT "${QG_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QG_ARM_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc")
# OpenSSL for armel needs the compiler's atomics library, which the reader
# does not have either.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-Wl,--push-state,-Bstatic -latomic -Wl,--pop-state")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${CMAKE_C_STANDARD_LIBRARIES_INIT}")

# Headers and libraries from the sysroot only; programs from this machine.
set(CMAKE_FIND_ROOT_PATH "${QG_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QG_ARM_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QG_ARM_SYSROOT}/usr/local/lib/pkgconfig:${QG_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${QG_ARM_SYSROOT}/usr/share/pkgconfig")

# Test programs run under user-mode qemu with the sysroot as their root for
# the loader and the C library.
find_program(QG_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(QG_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QG_QEMU_ARM} -L ${QG_ARM_SYSROOT})
endif()
