/* What GCC's libstdc++ (archive and headers, built on the build machine's
   newer glibc) calls and glibc 2.28 does not have. Linked, hidden, into every
   program and module of the manylinux toolchain; each one behaves as on the
   newer glibc, or as libstdc++ itself does on an older one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

/* glibc 2.32. 0 means other threads may exist: always true enough. */
char __libc_single_threaded = 0;

/* glibc 2.36, used by std::random_device. The same source as glibc's own:
   the kernel's generator; like glibc's, it never returns a failure. */
uint32_t arc4random(void) {
    uint32_t value = 0;
    unsigned char* out = (unsigned char*)&value;
    size_t left = sizeof value;
    while (left > 0) {
        ssize_t got = getrandom(out, left, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            abort();
        }
        out += got;
        left -= (size_t)got;
    }
    return value;
}

/* glibc 2.30, used by std::condition_variable's waits on steady_clock. Where
   the running glibc has it, it is that one; on 2.28 and 2.29 the deadline is
   carried over to the system clock, as libstdc++ does there: its callers
   recheck their own clock after every wake. */
typedef int (*cond_clockwait_fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
static cond_clockwait_fn system_cond_clockwait;
static pthread_once_t cond_clockwait_once = PTHREAD_ONCE_INIT;

_Static_assert(sizeof(void*) == sizeof(cond_clockwait_fn), "dlvsym's result holds a function's address");

static void find_cond_clockwait(void) {
    void* found = dlvsym(RTLD_DEFAULT, "pthread_cond_clockwait", "GLIBC_2.30");
    memcpy(&system_cond_clockwait, &found, sizeof found);
}

/* The system clock's reading for `deadline` on another clock, both clocks
   read at about the same instant (`now_clock`, `now_real`). */
static struct timespec realtime_deadline(struct timespec deadline, struct timespec now_clock,
                                         struct timespec now_real) {
    long long nanos = (long long)(deadline.tv_sec - now_clock.tv_sec) * 1000000000LL +
                      (deadline.tv_nsec - now_clock.tv_nsec) + now_real.tv_nsec;
    struct timespec real;
    real.tv_sec = now_real.tv_sec + (time_t)(nanos / 1000000000LL);
    real.tv_nsec = (long)(nanos % 1000000000LL);
    if (real.tv_nsec < 0) {
        real.tv_nsec += 1000000000L;
        real.tv_sec -= 1;
    }
    return real;
}

static int cond_clockwait_by_realtime(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* abstime) {
    if (clock == CLOCK_REALTIME) {
        return pthread_cond_timedwait(cond, mutex, abstime);
    }
    if (clock != CLOCK_MONOTONIC) {
        return EINVAL;
    }
    struct timespec now_clock;
    struct timespec now_real;
    clock_gettime(CLOCK_MONOTONIC, &now_clock);
    clock_gettime(CLOCK_REALTIME, &now_real);
    struct timespec real = realtime_deadline(*abstime, now_clock, now_real);
    return pthread_cond_timedwait(cond, mutex, &real);
}

int pthread_cond_clockwait(pthread_cond_t* restrict cond, pthread_mutex_t* restrict mutex, clockid_t clock,
                           const struct timespec* restrict abstime) {
    pthread_once(&cond_clockwait_once, find_cond_clockwait);
    if (system_cond_clockwait != NULL) {
        return system_cond_clockwait(cond, mutex, clock, abstime);
    }
    return cond_clockwait_by_realtime(cond, mutex, clock, abstime);
}
