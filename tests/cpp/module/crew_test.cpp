// The crew that shares out work on a large frame: every piece done once,
// by whichever thread takes it, with callers that overlap, and in a forked
// child that has none of the helpers.
#include "frames/crew.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

using namespace KalvixPython;

namespace {

// How often each index of [0, n) was covered by one run.
std::vector<int> Coverage(Crew& crew, std::size_t n, std::size_t grain) {
    std::vector<std::atomic<int>> hits(n);
    crew.Run(n, grain, [&hits](std::size_t begin, std::size_t end) noexcept {
        for (std::size_t i = begin; i < end; ++i) {
            hits[i].fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::vector<int> counts;
    counts.reserve(n);
    for (const std::atomic<int>& h : hits) {
        counts.push_back(h.load());
    }
    return counts;
}

TEST(Crew, EveryIndexIsCoveredExactlyOnce) {
    // (helpers, n, grain): too small to split, an uneven split, more pieces
    // than the crew takes at once, a grain of 0, nothing at all.
    const struct {
        std::size_t helpers;
        std::size_t n;
        std::size_t grain;
    } cases[] = {{0, 1000, 10}, {3, 1, 10}, {3, 19, 10}, {1, 1001, 10}, {3, 100003, 7}, {2, 64, 0}, {3, 0, 10}};
    for (const auto& c : cases) {
        Crew crew(c.helpers);
        for (int round = 0; round < 3; ++round) {  // the helpers stay for later runs
            const std::vector<int> counts = Coverage(crew, c.n, c.grain);
            std::size_t wrong = 0;
            for (int count : counts) {
                wrong += count != 1;
            }
            EXPECT_EQ(wrong, 0U) << c.helpers << " helpers, n " << c.n << ", grain " << c.grain;
        }
    }
}

// The caller's first piece, if the helpers leave it any, waits for another
// thread to finish a piece: only a helper can, the caller being inside its
// own. Without helpers that work, the caller does all twelve and none is
// done elsewhere.
TEST(Crew, HelpersTakePiecesWhileTheCallerWorks) {
    Crew crew(2);
    std::atomic<int> done_elsewhere{0};
    std::atomic<bool> caller_started{false};
    const std::thread::id caller = std::this_thread::get_id();
    crew.Run(12, 1, [&](std::size_t, std::size_t) noexcept {
        if (std::this_thread::get_id() != caller) {
            done_elsewhere.fetch_add(1);
            return;
        }
        if (!caller_started.exchange(true)) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (done_elsewhere.load() == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
    });
    EXPECT_GT(done_elsewhere.load(), 0);
}

TEST(Crew, OverlappingCallersEachGetTheirWholeRun) {
    Crew crew(3);
    std::atomic<std::size_t> wrong{0};
    const auto caller = [&] {
        for (int round = 0; round < 200; ++round) {
            for (int count : Coverage(crew, 5000 + static_cast<std::size_t>(round), 64)) {
                wrong.fetch_add(count != 1 ? 1 : 0);
            }
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(wrong.load(), 0U);
}

// multiprocessing forks Python programs with frames in hand: the child has
// no helpers, so its runs are its own and its crew goes without a join.
TEST(Crew, AForkedChildRunsAloneAndLetsGo) {
    auto crew = std::make_unique<Crew>(2);
    ASSERT_EQ(Coverage(*crew, 1000, 10), std::vector<int>(1000, 1));  // helpers started
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool whole = Coverage(*crew, 1000, 10) == std::vector<int>(1000, 1);
        crew.reset();
        ::_exit(whole ? 0 : 1);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the forked child hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Crew, SharedIsOneCrewWhileUsed) {
    const std::shared_ptr<Crew> a = Crew::Shared();
    const std::shared_ptr<Crew> b = Crew::Shared();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_LE(a->helpers(), 3U);
}

}  // namespace
