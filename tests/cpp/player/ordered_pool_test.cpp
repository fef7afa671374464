// The player's decode pool: work runs on several threads and comes back in
// the order it went in, whatever order it finishes in.
#include "devicelib/player/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using kalvix::devlib::OrderedPool;

// The tests hand out ids in rising order of submission, so the id that Take gives back tells a
// job's place in the queue.
struct Job {
    int id = 0;
    int result = 0;
    std::vector<int> storage;  // what a frame's buffers are: kept across reuse
};

// Later jobs finish first: an earlier id sleeps longer.
void SlowFirst(Job& job) {
    // Within a group of eight, id 0 sleeps 1600 microseconds and id 7 sleeps 200, so with four
    // workers later jobs tend to be ready before earlier ones.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (8 - job.id % 8)));
    job.result = job.id * 10;
}

TEST(OrderedPool, JobsComeBackInTheOrderTheyWentIn) {
    for (const std::size_t workers : {0U, 1U, 4U}) {
        std::atomic<int> done_calls{0};
        std::vector<int> order;
        {
            // The counter lives outside this scope because a worker may still be making its
            // completion call after Take has returned the job. The pool has to be gone before the
            // count is read.
            OrderedPool<Job> pool(workers, SlowFirst, [&] { done_calls.fetch_add(1); });
            EXPECT_EQ(pool.workers(), workers);
            int next = 0;
            for (int round = 0; round < 10; ++round) {
                for (int k = 0; k < 8; ++k) {
                    pool.Submit(Job{next++, 0, {}});
                }
                // Jobs count as in flight until they are taken, finished or not, so this is 8
                // however fast the workers are.
                EXPECT_EQ(pool.in_flight(), 8U);
                Job out;
                // Take has to wait for the oldest job while it is still running. If it returned
                // false then, the round would end early and the next in_flight check would see
                // more than 8.
                while (pool.Take(out)) {
                    EXPECT_EQ(out.result, out.id * 10);
                    order.push_back(out.id);
                }
            }
        }
        ASSERT_EQ(order.size(), 80U);
        for (int i = 0; i < 80; ++i) {
            EXPECT_EQ(order[i], i) << workers << " workers";
        }
        // Each worker's call follows its job's completion; all have returned
        // once the pool is gone.
        EXPECT_EQ(done_calls.load(), workers == 0 ? 0 : 80);
    }
}

TEST(OrderedPool, SeveralJobsRunAtOnce) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<bool> go{false};
    OrderedPool<Job> pool(3, [&](Job&) {
        const int now = running.fetch_add(1) + 1;
        int seen = most.load();
        // Raises the maximum unless another worker has stored a higher one. A failed exchange
        // reloads seen, so the loop ends once seen is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Each job holds its worker until three have been counted, so the maximum reaches 3 only
        // if they overlap. The time limit turns a pool that runs them one by one into a failed
        // check instead of a hang.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!go.load() && most.load() < 3 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        running.fetch_sub(1);
    });
    for (int i = 0; i < 3; ++i) {
        pool.Submit(Job{i, 0, {}});
    }
    Job out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Take(out));
    }
    go.store(true);
    EXPECT_EQ(most.load(), 3);
}

TEST(OrderedPool, ClearHandsBackEveryJobOnceTheRunningOnesFinish) {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    OrderedPool<Job> pool(2, [&](Job& job) {
        started.fetch_add(1);
        while (!release.load()) {
            std::this_thread::yield();
        }
        job.storage.assign(1000, job.id);
    });
    for (int i = 0; i < 6; ++i) {
        pool.Submit(Job{i, 0, {}});
    }
    // Both workers must hold a job before the clear: 0 and 1 are then running and 2 to 5 queued,
    // which the counts below rely on.
    while (started.load() < 2) {
        std::this_thread::yield();
    }
    // Clear blocks this thread, so the release comes from another. The delay lets Clear empty the
    // queue first; otherwise a freed worker could start job 2.
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.store(true);
    });
    std::vector<Job> dropped;
    pool.Clear(dropped);  // returns only after the two running jobs ended
    letGo.join();
    ASSERT_EQ(dropped.size(), 6U);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(dropped[i].id, i);
    }
    EXPECT_EQ(dropped[0].storage.size() + dropped[1].storage.size(), 2000U);
    EXPECT_EQ(started.load(), 2);  // the queued ones never ran
    EXPECT_EQ(pool.in_flight(), 0U);
    Job out;
    EXPECT_FALSE(pool.Take(out));
    // The pool goes on after a clear.
    pool.Submit(Job{9, 0, {}});
    ASSERT_TRUE(pool.Take(out));
    EXPECT_EQ(out.id, 9);
}

TEST(OrderedPool, AFailedJobRethrowsWhereItIsTakenAndTheRestGoOn) {
    for (const std::size_t workers : {0U, 2U}) {
        OrderedPool<Job> pool(workers, [](Job& job) {
            if (job.id == 1) {
                throw std::runtime_error("bad frame");
            }
            job.result = 1;
        });
        for (int i = 0; i < 3; ++i) {
            pool.Submit(Job{i, 0, {}});
        }
        Job out;
        ASSERT_TRUE(pool.Take(out));
        EXPECT_EQ(out.id, 0);
        // The throw uses up job 1's place, so the next Take gives job 2.
        EXPECT_THROW(pool.Take(out), std::runtime_error);
        ASSERT_TRUE(pool.Take(out));
        EXPECT_EQ(out.id, 2);
        EXPECT_EQ(out.result, 1);
    }
}

TEST(OrderedPool, DestructionWithJobsInFlightWaitsOnlyForTheRunningWork) {
    std::atomic<int> ran{0};
    std::atomic<bool> release{false};
    // Declared outside the pool's scope because it must still run while the pool's destructor
    // waits for the two jobs it releases.
    std::thread letGo;
    {
        OrderedPool<Job> pool(2, [&](Job&) {
            ran.fetch_add(1);
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
        for (int i = 0; i < 50; ++i) {
            pool.Submit(Job{i, 0, {}});
        }
        while (ran.load() < 2) {
            std::this_thread::yield();
        }
        letGo = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release.store(true);
        });
    }
    letGo.join();
    // The other 48 jobs were still queued and are dropped without running.
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
