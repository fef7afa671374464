// Work on worker threads, handed back in the order it was handed in: the
// player decodes several frames at once this way and still delivers them in
// file order. One thread submits and takes; the workers only run the work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kalvix::devlib {

namespace detail {
// The index of the pool worker this thread is, if it is one.
inline thread_local std::size_t t_pool_worker = static_cast<std::size_t>(-1);
}  // namespace detail

template <typename Job>
class OrderedPool {
public:
    static constexpr std::size_t kNotAWorker = static_cast<std::size_t>(-1);

    // On a worker of any pool, its index (0 to workers() - 1), so work can
    // keep state of its own per worker; kNotAWorker on any other thread.
    static std::size_t CurrentWorker() noexcept { return detail::t_pool_worker; }

    using Work = std::function<void(Job&)>;
    // Called on a worker after a job's work is done (outside the pool's lock,
    // possibly after Take has returned that job), so the taking thread can
    // wake up; every call has returned once the pool is destroyed.
    using Done = std::function<void()>;

    // `workers` 0 runs the work on the submitting thread, inside Submit.
    // Throws std::system_error when a thread cannot be started.
    OrderedPool(std::size_t workers, Work work, Done done = nullptr) : work_(std::move(work)), done_(std::move(done)) {
        threads_.reserve(workers);
        try {
            for (std::size_t i = 0; i < workers; ++i) {
                threads_.emplace_back([this, i] {
                    detail::t_pool_worker = i;
                    RunWorker();
                });
            }
        } catch (...) {
            Shutdown();
            throw;
        }
    }

    // Waits for the work in progress; what was not taken is dropped.
    ~OrderedPool() { Shutdown(); }

    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    std::size_t workers() const { return threads_.size(); }

    // Hands a job in; never waits for a worker. A job whose work throws comes
    // back with the exception, rethrown by the Take that returns it.
    void Submit(Job job) {
        if (threads_.empty()) {
            Slot slot{std::move(job), State::Done, nullptr};
            RunWork(slot);
            std::lock_guard<std::mutex> lock(mutex_);
            slots_.push_back(std::move(slot));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_.push_back(Slot{std::move(job), State::Queued, nullptr});
            ++queued_;
        }
        work_ready_.notify_one();
    }

    // Jobs handed in and not yet taken.
    std::size_t in_flight() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_.size();
    }

    // True when the oldest job is done, so Take will not wait.
    bool ready() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return !slots_.empty() && slots_.front().state == State::Done;
    }

    // The oldest job, once its work is done; false when none is in flight.
    bool Take(Job& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (slots_.empty()) {
            return false;
        }
        job_done_.wait(lock, [this] { return slots_.front().state == State::Done; });
        Slot slot = std::move(slots_.front());
        slots_.pop_front();
        lock.unlock();
        out = std::move(slot.job);
        if (slot.failure) {
            std::rethrow_exception(slot.failure);
        }
        return true;
    }

    // Takes every job back, done or not, in order, without their results
    // mattering (a seek): waits only for the work already running, so the
    // jobs' storage can be used again.
    void Clear(std::vector<Job>& dropped) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (Slot& slot : slots_) {
            if (slot.state == State::Queued) {
                slot.state = State::Done;  // never started: a worker will not pick it up
                --queued_;
            }
        }
        job_done_.wait(lock, [this] {
            for (const Slot& slot : slots_) {
                if (slot.state != State::Done) {
                    return false;
                }
            }
            return true;
        });
        for (Slot& slot : slots_) {
            dropped.push_back(std::move(slot.job));
        }
        slots_.clear();
    }

private:
    enum class State { Queued, Running, Done };

    struct Slot {
        Job job;
        State state = State::Queued;
        std::exception_ptr failure;
    };

    void RunWork(Slot& slot) {
        try {
            work_(slot.job);
        } catch (...) {
            slot.failure = std::current_exception();
        }
    }

    void RunWorker() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [this] { return stopping_ || queued_ > 0; });
            if (stopping_) {
                return;
            }
            // The oldest job not yet started. A deque keeps references to its
            // elements while others are added at the back or taken from the
            // front, and a running job is neither taken nor cleared.
            Slot* slot = nullptr;
            for (Slot& s : slots_) {
                if (s.state == State::Queued) {
                    slot = &s;
                    break;
                }
            }
            slot->state = State::Running;
            --queued_;
            lock.unlock();
            RunWork(*slot);
            lock.lock();
            slot->state = State::Done;
            job_done_.notify_all();
            if (done_) {
                lock.unlock();
                done_();
                lock.lock();
            }
        }
    }

    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads_.clear();
    }

    const Work work_;
    const Done done_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<Slot> slots_;
    std::size_t queued_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kalvix::devlib
