# The machines horlet is built for, one row each, read by the static
# build (pkg/musl.cmake) and the cross builds of the tests
# (tests/cross.cmake): the name HORLET_TARGET takes, the GNU triplet of
# its compiler and of Debian's multiarch directories, musl's triplet, and
# qemu-user's program for it.
set(horlet_targets
  # target  GNU triplet            musl triplet            qemu-user
  "x86_64   x86_64-linux-gnu       x86_64-linux-musl       qemu-x86_64"
  "aarch64  aarch64-linux-gnu      aarch64-linux-musl      qemu-aarch64"
  "armv7    arm-linux-gnueabihf    arm-linux-musleabihf    qemu-arm"
  "ppc64le  powerpc64le-linux-gnu  powerpc64le-linux-musl  qemu-ppc64le"
  "s390x    s390x-linux-gnu        s390x-linux-musl        qemu-s390x")

# Sets gnu_arch, musl_arch and qemu from target's row, or stops with the
# list of targets.
macro(horlet_target_row target)
  set(names)
  unset(gnu_arch)
  foreach(row IN LISTS horlet_targets)
    string(REGEX MATCHALL "[^ ]+" fields "${row}")
    list(GET fields 0 name)
    list(APPEND names ${name})
    if(name STREQUAL "${target}")
      list(GET fields 1 gnu_arch)
      list(GET fields 2 musl_arch)
      list(GET fields 3 qemu)
    endif()
  endforeach()
  if(NOT DEFINED gnu_arch)
    list(JOIN names ", " names)
    message(FATAL_ERROR "HORLET_TARGET is one of ${names}, not '${target}'")
  endif()
endmacro()
