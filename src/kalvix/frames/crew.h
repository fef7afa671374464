// A few threads that share out the work on one large frame: its deep copy
// on intake and its conversion into an array. One thread moving tens of
// megabytes through memory gets about half of what the memory carries with
// three, and the copy is made on the library's delivering thread, which
// hands out one frame at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace KalvixPython {

// The CPUs this process may run on (its affinity), at least 1.
std::size_t UsableCpus() noexcept;

class Crew {
public:
    // `helpers` threads besides the caller's, started by the first run that
    // is split; none for 0. Throws std::bad_alloc.
    explicit Crew(std::size_t helpers);
    ~Crew();  // joins the helpers
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs `work(begin, end)` over pieces of [0, n), each at least `grain`
    // long, on the calling thread and the helpers, and returns once every
    // piece is done. A run too small to split, one made while another
    // caller has the crew, and one in a forked child (which has none of the
    // helpers) runs as `work(0, n)` on the calling thread alone. `work` must
    // not throw.
    template <typename Work>
    void Run(std::size_t n, std::size_t grain, const Work& work) noexcept {
        static_assert(std::is_nothrow_invocable_v<const Work&, std::size_t, std::size_t>);
        RunPieces(n, grain, &work, [](const void* context, std::size_t begin, std::size_t end) noexcept {
            (*static_cast<const Work*>(context))(begin, end);
        });
    }

    std::size_t helpers() const noexcept { return helpers_; }

    // The crew of this process: one fewer helper than the CPUs it may run
    // on, at most 3 (so 1 on two cores). Made again when every user of the
    // previous one has let go.
    static std::shared_ptr<Crew> Shared();

private:
    using Call = void (*)(const void*, std::size_t, std::size_t) noexcept;

    // Everything the helpers share, on the heap: a forked child cannot end
    // the locks and condition variables that the parent's threads were
    // waiting on, so there it is let go of without being destroyed.
    struct State {
        std::mutex caller;   // one run at a time; others run alone
        long owner_pid = 0;  // the process the helpers were started in

        std::mutex control;
        std::condition_variable work_ready;
        std::condition_variable helpers_done;
        std::vector<std::thread> threads;
        bool started = false;
        bool stopping = false;
        bool open = false;        // a run takes helpers
        unsigned long run = 0;    // runs so far, so a helper joins each only once
        std::size_t working = 0;  // helpers inside the current run

        // The current run, written before it opens and read by whoever joins it.
        Call call = nullptr;
        const void* context = nullptr;
        std::size_t n = 0;
        std::size_t piece = 0;
        std::size_t pieces = 0;
        std::atomic<std::size_t> next{0};

        void TakePieces() noexcept;
        void Help();
    };

    void RunPieces(std::size_t n, std::size_t grain, const void* context, Call call) noexcept;
    bool StartHelpers() noexcept;  // with control held

    const std::size_t helpers_;
    std::unique_ptr<State> state_;
};

}  // namespace KalvixPython
