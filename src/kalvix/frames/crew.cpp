#include "frames/crew.h"

#include <algorithm>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace KalvixPython {

namespace {

long ThisProcess() noexcept {
#if defined(__linux__)
    return static_cast<long>(::getpid());
#else
    return 0;
#endif
}

// Pieces per thread of a run: a helper that wakes late, or loses its CPU,
// leaves its pieces to the others instead of holding the run up.
constexpr std::size_t kPiecesPerThread = 4;

}  // namespace

std::size_t UsableCpus() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(CPU_COUNT(&set)));
    }
#endif
    return std::max(1U, std::thread::hardware_concurrency());
}

Crew::Crew(std::size_t helpers) : helpers_(helpers), state_(std::make_unique<State>()) {}

Crew::~Crew() {
    State& s = *state_;
    if (!s.started) {
        return;
    }
    if (s.owner_pid != ThisProcess()) {
        // A forked child: the helpers exist only in the parent, which may
        // have held a lock at the fork, and the condition variables still
        // count it as waiting. Ending them would wait for it forever.
        for (std::thread& t : s.threads) {
            t.detach();
        }
        static_cast<void>(state_.release());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.control);
        s.stopping = true;
    }
    s.work_ready.notify_all();
    for (std::thread& t : s.threads) {
        t.join();
    }
}

std::shared_ptr<Crew> Crew::Shared() {
    static std::mutex mutex;
    static std::weak_ptr<Crew> shared;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<Crew> crew = shared.lock();
    if (!crew) {
        crew = std::make_shared<Crew>(std::min<std::size_t>(UsableCpus() - 1, 3));
        shared = crew;
    }
    return crew;
}

bool Crew::StartHelpers() noexcept {
    State& s = *state_;
    if (s.started) {
        return !s.threads.empty();
    }
    s.started = true;
    s.owner_pid = ThisProcess();
    try {
        s.threads.reserve(helpers_);
        for (std::size_t i = 0; i < helpers_; ++i) {
            s.threads.emplace_back([&s] { s.Help(); });
        }
    } catch (const std::exception&) {
        // Fewer helpers than asked for (none, if none could start): the
        // runs share out over those there are.
    }
    return !s.threads.empty();
}

void Crew::RunPieces(std::size_t n, std::size_t grain, const void* context, Call call) noexcept {
    State& s = *state_;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t most = (helpers_ + 1) * kPiecesPerThread;
    const std::size_t pieces = std::min(most, n / grain);
    std::unique_lock<std::mutex> turn(s.caller, std::defer_lock);
    // started and owner_pid change only under the caller lock, so are read after it.
    if (helpers_ == 0 || pieces < 2 || !turn.try_lock() || (s.started && s.owner_pid != ThisProcess())) {
        call(context, 0, n);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.control);
        if (!StartHelpers()) {
            call(context, 0, n);
            return;
        }
        s.call = call;
        s.context = context;
        s.n = n;
        s.piece = (n + pieces - 1) / pieces;
        s.pieces = (n + s.piece - 1) / s.piece;
        s.next.store(0, std::memory_order_relaxed);
        s.open = true;
        ++s.run;
    }
    s.work_ready.notify_all();
    s.TakePieces();
    std::unique_lock<std::mutex> lock(s.control);
    // Helpers that have not joined by now find the run closed; those in it
    // are waited for, and their stores are ordered before the return by
    // the lock each takes on leaving.
    s.open = false;
    s.helpers_done.wait(lock, [&s] { return s.working == 0; });
}

void Crew::State::TakePieces() noexcept {
    for (;;) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= pieces) {
            return;
        }
        const std::size_t begin = i * piece;
        call(context, begin, std::min(n, begin + piece));
    }
}

void Crew::State::Help() {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(control);
    for (;;) {
        work_ready.wait(lock, [&] { return stopping || (open && run != seen); });
        if (stopping) {
            return;
        }
        seen = run;
        ++working;
        lock.unlock();
        TakePieces();
        lock.lock();
        if (--working == 0 && !open) {
            helpers_done.notify_one();
        }
    }
}

}  // namespace KalvixPython
