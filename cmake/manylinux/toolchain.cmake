# Builds that run on glibc 2.28 and newer (the wheels' symbols may let
# auditwheel tag them for an older one): zig's clang and linker against
# zig's glibc 2.28 link stubs, with GCC's libstdc++ (the standard library
# whose object layout the device records pin) from the build machine's g++,
# linked statically and kept private to each binary.
# What that libstdc++ needs of a glibc newer than 2.28 comes from compat.c.
# Needs KALVIX_ZIG in the environment (scripts/wheels.sh sets it) and g++.
set(KALVIX_MANYLINUX_DIR ${CMAKE_CURRENT_LIST_DIR})
if(NOT DEFINED ENV{KALVIX_ZIG} OR NOT EXISTS "$ENV{KALVIX_ZIG}")
  message(FATAL_ERROR "KALVIX_ZIG must name the zig binary (scripts/wheels.sh sets it)")
endif()

set(CMAKE_C_COMPILER ${KALVIX_MANYLINUX_DIR}/cc)
set(CMAKE_CXX_COMPILER ${KALVIX_MANYLINUX_DIR}/c++)
set(CMAKE_AR ${KALVIX_MANYLINUX_DIR}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KALVIX_MANYLINUX_DIR}/ranlib CACHE FILEPATH "")

# g++'s own C++ header folders and static archive, one version for both, and
# its libgcc for what zig's runtime lacks (__builtin_cpu_supports).
find_program(KALVIX_GXX NAMES g++ REQUIRED)
execute_process(COMMAND ${KALVIX_GXX} -print-file-name=libstdc++.a
                OUTPUT_VARIABLE KALVIX_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${KALVIX_GXX} -print-libgcc-file-name
                OUTPUT_VARIABLE KALVIX_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${KALVIX_GXX} -x c++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE KALVIX_GXX_SEARCH COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\n +/[^\n]*/c\\+\\+/[^\n]*" KALVIX_GXX_INCLUDES "${KALVIX_GXX_SEARCH}")
if(NOT IS_ABSOLUTE "${KALVIX_LIBSTDCXX}" OR NOT IS_ABSOLUTE "${KALVIX_LIBGCC}" OR NOT KALVIX_GXX_INCLUDES)
  message(FATAL_ERROR "no libstdc++ found beside ${KALVIX_GXX}")
endif()
# -I, not -isystem: zig puts its libc headers first among the system folders,
# and libstdc++'s headers must come before them (they include_next them).
# They mark themselves as system headers, so warnings stay ours alone.
set(KALVIX_CXX_INCLUDES "-I${KALVIX_MANYLINUX_DIR}/include")
foreach(dir IN LISTS KALVIX_GXX_INCLUDES)
  string(STRIP "${dir}" dir)
  string(APPEND KALVIX_CXX_INCLUDES " -I${dir}")
endforeach()
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ ${KALVIX_CXX_INCLUDES}")

# The compat definitions, once per build folder (test builds of CMake's own
# checks do without them).
get_property(KALVIX_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
set(KALVIX_COMPAT "")
if(NOT KALVIX_IN_TRY_COMPILE)
  set(KALVIX_COMPAT ${CMAKE_BINARY_DIR}/kalvix-glibc-compat.o)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -fPIC -fvisibility=hidden -Wall -Wextra -Wpedantic -Werror
                          -c ${KALVIX_MANYLINUX_DIR}/compat.c -o ${KALVIX_COMPAT} COMMAND_ERROR_IS_FATAL ANY)
endif()

# libstdc++ and libgcc in every binary, zig's unwinder (GCC's static one
# needs glibc 2.35), libdl for compat.c's look-ups. libstdc++'s vtables name
# __cxa_pure_virtual only weakly: taken in, so that a call of a pure virtual
# function ends with libstdc++'s message instead of a jump to address 0. A
# module exports its entry alone.
set(KALVIX_LINK_FLAGS "-nostdlib++ -Wl,-u,__cxa_pure_virtual")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KALVIX_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KALVIX_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${KALVIX_LINK_FLAGS} -Wl,--version-script=${KALVIX_MANYLINUX_DIR}/module.map")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${KALVIX_COMPAT} ${KALVIX_LIBSTDCXX} ${KALVIX_LIBGCC} -lunwind -ldl -lpthread -lm")
