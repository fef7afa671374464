// The glibc compat definitions linked into the wheels (cmake/manylinux/):
// the system clock's deadline for a steady one, the wait that glibc 2.28 and
// 2.29 fall back to, and that newer glibc keeps its own wait.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "compat_under_test.h"

namespace {

timespec Ts(time_t sec, long nsec) {
    timespec t{};
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

timespec MonotonicIn(std::chrono::nanoseconds delay) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long nanos = static_cast<long long>(now.tv_nsec) + delay.count();
    return Ts(now.tv_sec + static_cast<time_t>(nanos / 1000000000LL), static_cast<long>(nanos % 1000000000LL));
}

struct DeadlineCase {
    const char* name;
    timespec deadline;
    timespec now_clock;
    timespec now_real;
    timespec expected;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) { *out << c.name; }

class RealtimeDeadline : public testing::TestWithParam<DeadlineCase> {};

TEST_P(RealtimeDeadline, KeepsTheDistanceToTheDeadline) {
    const DeadlineCase& c = GetParam();
    const timespec got = kalvix_compat_realtime_deadline(c.deadline, c.now_clock, c.now_real);
    EXPECT_EQ(got.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealtimeDeadline,
    testing::Values(DeadlineCase{"Carry", Ts(10, 500), Ts(9, 0), Ts(100, 999999999), Ts(102, 499)},
                    DeadlineCase{"Borrow", Ts(10, 0), Ts(9, 600000000), Ts(100, 500000000), Ts(100, 900000000)},
                    DeadlineCase{"Passed", Ts(5, 0), Ts(9, 0), Ts(100, 0), Ts(96, 0)},
                    DeadlineCase{"JustPassed", Ts(9, 100), Ts(9, 200), Ts(100, 50), Ts(99, 999999950)}),
    [](const testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });

struct Waiter {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool ready = false;

    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
};

TEST(CondClockwaitByRealtime, TimesOutAtTheSteadyDeadline) {
    Waiter w;
    const auto delay = std::chrono::milliseconds(50);
    const timespec deadline = MonotonicIn(delay);
    const auto started = std::chrono::steady_clock::now();
    pthread_mutex_lock(&w.mutex);
    int result = 0;
    while (result == 0) {  // a wait may wake spuriously
        result = kalvix_compat_cond_clockwait_by_realtime(&w.cond, &w.mutex, CLOCK_MONOTONIC, &deadline);
    }
    pthread_mutex_unlock(&w.mutex);
    EXPECT_EQ(result, ETIMEDOUT);
    // The two clocks are read a few nanoseconds apart; a slewing system clock
    // may run a little fast, so allow a millisecond.
    EXPECT_GE(std::chrono::steady_clock::now() - started, delay - std::chrono::milliseconds(1));
}

TEST(CondClockwaitByRealtime, WakesWhenSignalled) {
    Waiter w;
    const timespec deadline = MonotonicIn(std::chrono::seconds(60));
    pthread_mutex_lock(&w.mutex);
    // Started with the mutex held: it can only signal while the wait is on.
    std::thread signaller([&w] {
        pthread_mutex_lock(&w.mutex);
        w.ready = true;
        pthread_cond_signal(&w.cond);
        pthread_mutex_unlock(&w.mutex);
    });
    int result = 0;
    while (!w.ready && result == 0) {
        result = kalvix_compat_cond_clockwait_by_realtime(&w.cond, &w.mutex, CLOCK_MONOTONIC, &deadline);
    }
    pthread_mutex_unlock(&w.mutex);
    signaller.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(w.ready);
}

TEST(CondClockwaitByRealtime, RefusesOtherClocks) {
    Waiter w;
    const timespec deadline = Ts(0, 0);
    pthread_mutex_lock(&w.mutex);
    EXPECT_EQ(kalvix_compat_cond_clockwait_by_realtime(&w.cond, &w.mutex, CLOCK_PROCESS_CPUTIME_ID, &deadline), EINVAL);
    EXPECT_EQ(kalvix_compat_cond_clockwait_by_realtime(&w.cond, &w.mutex, CLOCK_REALTIME, &deadline), ETIMEDOUT);
    pthread_mutex_unlock(&w.mutex);
}

// This machine's glibc (2.30 or newer) has its own wait: it must be found
// under its name and version, or every wheel would fall back for nothing.
TEST(CondClockwait, UsesTheSystemsOwnWhereThereIsOne) {
    Waiter w;
    const timespec passed = MonotonicIn(std::chrono::nanoseconds(0));
    pthread_mutex_lock(&w.mutex);
    EXPECT_EQ(kalvix_compat_cond_clockwait(&w.cond, &w.mutex, CLOCK_MONOTONIC, &passed), ETIMEDOUT);
    pthread_mutex_unlock(&w.mutex);
    EXPECT_TRUE(kalvix_compat_uses_system_clockwait());
}

TEST(Compat, RandomWordsAndNoSingleThreadClaim) {
    std::set<uint32_t> words;
    for (int i = 0; i < 8; ++i) {
        words.insert(kalvix_compat_arc4random());
    }
    EXPECT_GT(words.size(), 1U);
    EXPECT_EQ(kalvix_compat_single_threaded, 0);
}

}  // namespace
