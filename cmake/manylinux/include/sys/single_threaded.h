/* glibc 2.28 has no sys/single_threaded.h, yet libstdc++'s headers (built on
   a newer glibc) read this flag when the header exists, and so does its
   archive. compat.c defines it as 0, "other threads may exist": libstdc++
   then always takes its atomic paths, which is right in any process. */
#ifndef KALVIX_MANYLINUX_SINGLE_THREADED_H
#define KALVIX_MANYLINUX_SINGLE_THREADED_H

#ifdef __cplusplus
extern "C" {
#endif

extern char __libc_single_threaded;

#ifdef __cplusplus
}
#endif

#endif
