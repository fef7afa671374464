// What compat_under_test.c opens of the wheels' glibc compat definitions.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

extern char kalvix_compat_single_threaded;
uint32_t kalvix_compat_arc4random(void);
int kalvix_compat_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                 const struct timespec* abstime);
struct timespec kalvix_compat_realtime_deadline(struct timespec deadline, struct timespec now_clock,
                                                struct timespec now_real);
int kalvix_compat_cond_clockwait_by_realtime(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                             const struct timespec* abstime);
// True once a wait has found the running glibc's own pthread_cond_clockwait.
int kalvix_compat_uses_system_clockwait(void);

#ifdef __cplusplus
}
#endif
