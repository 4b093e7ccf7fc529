# Cross build for 32-bit ARM (hard-float EABI) with Debian's arm-linux-gnueabihf toolchain.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#         -DCMAKE_PREFIX_PATH=$PWD/build-arm/gtest-install -DWLK_BENCH=OFF
#
# Programs built for the target run on the build machine through qemu-arm, which takes the
# target's C library and loader from the cross toolchain's sysroot; CTest and
# gtest_discover_tests use the same emulator, so the unit tests run unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(WLK_ARM_TRIPLE arm-linux-gnueabihf)
set(WLK_ARM_SYSROOT /usr/${WLK_ARM_TRIPLE})

set(CMAKE_C_COMPILER ${WLK_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WLK_ARM_TRIPLE}-g++)
set(CMAKE_AR ${WLK_ARM_TRIPLE}-gcc-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${WLK_ARM_TRIPLE}-gcc-ranlib CACHE FILEPATH "Ranlib")
set(CMAKE_STRIP ${WLK_ARM_TRIPLE}-strip CACHE FILEPATH "Strip")

set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm;-L;${WLK_ARM_SYSROOT}")

# A 64-bit time_t (and with it a 64-bit off_t, which the C library requires alongside): the
# 32-bit target's clock readings, timestamps and timeouts do not wrap in 2038. Set for everything
# built with this file (GoogleTest included), so that no interface mixes the two sizes.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

# Headers and libraries of the target only from the sysroot and from the prefixes given on the
# command line (CMAKE_PREFIX_PATH, e.g. the cross-built GoogleTest); programs from the host.
set(CMAKE_FIND_ROOT_PATH ${WLK_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
