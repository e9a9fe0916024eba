# Cross build for 64-bit Arm Linux with Debian's cross compilers (packages
# g++-aarch64-linux-gnu and, to run what is built, qemu-user):
#
#   cmake --preset arm64 && cmake --build --preset arm64 && ctest --preset arm64
#
# The tests run through qemu-aarch64, which finds the target's C and C++
# libraries under the sysroot given with -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(RKFIND_CROSS_TRIPLE aarch64-linux-gnu)
set(RKFIND_CROSS_SYSROOT /usr/${RKFIND_CROSS_TRIPLE})
# GoogleTest's own project also enables C.
set(CMAKE_C_COMPILER ${RKFIND_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RKFIND_CROSS_TRIPLE}-g++)

# Libraries and packages of the target only: the build machine's GoogleTest
# is for the wrong processor, so the tests build theirs from its sources.
set(CMAKE_FIND_ROOT_PATH ${RKFIND_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# By its full path: some tests start the program with a reduced PATH.
find_program(RKFIND_QEMU_AARCH64 qemu-aarch64)
if(NOT RKFIND_QEMU_AARCH64)
  set(RKFIND_QEMU_AARCH64 qemu-aarch64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${RKFIND_QEMU_AARCH64} -L ${RKFIND_CROSS_SYSROOT})
