#include "devicelib/core/test_hook.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace kalvix::devlib {

namespace {

// A hook with the number of its calls under way on device threads.
struct Installed {
    explicit Installed(TestHook f) : fn(std::move(f)) {}
    const TestHook fn;
    std::size_t running = 0;  // under g_hook_mutex
};

std::mutex g_hook_mutex;
std::condition_variable g_hook_returned;
std::shared_ptr<Installed> g_hook;

// Ends one call of `hook`, also when the hook throws.
class Call {
public:
    explicit Call(std::shared_ptr<Installed> hook) : hook_(std::move(hook)) {}
    ~Call() {
        {
            std::lock_guard<std::mutex> lock(g_hook_mutex);
            --hook_->running;
        }
        g_hook_returned.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    std::shared_ptr<Installed> hook_;
};

}  // namespace

namespace detail {

std::atomic<bool> g_test_hook_set{false};

void RunTestHook(HookPoint point, const ILidarDevice* device) {
    std::shared_ptr<Installed> hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        if (!g_hook) {
            return;
        }
        hook = g_hook;
        ++hook->running;
    }
    const Call call(hook);
    hook->fn(point, device);
}

}  // namespace detail

void SetTestHook(TestHook hook) {
    std::unique_lock<std::mutex> lock(g_hook_mutex);
    const bool set = static_cast<bool>(hook);
    std::shared_ptr<Installed> old = std::move(g_hook);
    g_hook = set ? std::make_shared<Installed>(std::move(hook)) : nullptr;
    detail::g_test_hook_set.store(set);
    // What the old hook captured usually dies right after this returns: a
    // device thread still inside it must have left it first.
    g_hook_returned.wait(lock, [&] { return !old || old->running == 0; });
}

}  // namespace kalvix::devlib
