/* The wheels' glibc compat definitions under names of their own, so that
   this test binary keeps the system's pthread_cond_clockwait and arc4random
   (and the sanitizers' hooks on them), with its helpers reachable. */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier) */
#define pthread_cond_clockwait kalvix_compat_cond_clockwait
#define arc4random kalvix_compat_arc4random
#define __libc_single_threaded kalvix_compat_single_threaded /* NOLINT(bugprone-reserved-identifier) */
#include "compat_under_test.h"

#include "../../../cmake/manylinux/compat.c" /* NOLINT(bugprone-suspicious-include): its static helpers too */

struct timespec kalvix_compat_realtime_deadline(struct timespec deadline, struct timespec now_clock,
                                                struct timespec now_real) {
    return realtime_deadline(deadline, now_clock, now_real);
}

int kalvix_compat_cond_clockwait_by_realtime(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                             const struct timespec* abstime) {
    return cond_clockwait_by_realtime(cond, mutex, clock, abstime);
}

int kalvix_compat_uses_system_clockwait(void) { return system_cond_clockwait != NULL; }
