# Cross-builds for other architectures with Debian's cross compilers, and
# runs what it builds under qemu-user:
#   cmake -DCMAKE_TOOLCHAIN_FILE=tests/cross.cmake -DHORLET_TARGET=T
# T is aarch64 (g++-aarch64-linux-gnu), armv7 (g++-arm-linux-gnueabihf,
# hard float), ppc64le (g++-powerpc64le-linux-gnu) or s390x
# (g++-s390x-linux-gnu, big-endian).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HORLET_TARGET)
include(${CMAKE_CURRENT_LIST_DIR}/../pkg/targets.cmake)
if(HORLET_TARGET STREQUAL "x86_64")
  message(FATAL_ERROR "HORLET_TARGET is another machine than this one, not x86_64")
endif()
horlet_target_row(${HORLET_TARGET})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${HORLET_TARGET})
set(CMAKE_CXX_COMPILER ${gnu_arch}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${gnu_arch})
# The cross tool chain's own files, and that architecture's libraries
# installed beside the native ones (Debian's multiarch).
set(CMAKE_FIND_ROOT_PATH /usr/${gnu_arch} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
