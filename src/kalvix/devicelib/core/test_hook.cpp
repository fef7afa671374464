#include "devicelib/core/test_hook.h"

#include <memory>
#include <mutex>
#include <utility>

namespace kalvix::devlib {

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const TestHook> g_hook;

}  // namespace

namespace detail {

std::atomic<bool> g_test_hook_set{false};

void RunTestHook(HookPoint point, const ILidarDevice* device) {
    std::shared_ptr<const TestHook> hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) {
        (*hook)(point, device);
    }
}

}  // namespace detail

void SetTestHook(TestHook hook) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    const bool set = static_cast<bool>(hook);
    g_hook = set ? std::make_shared<const TestHook>(std::move(hook)) : nullptr;
    detail::g_test_hook_set.store(set);
}

}  // namespace kalvix::devlib
