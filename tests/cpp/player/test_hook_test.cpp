// Clearing the test hook while a device thread is inside it: what the hook
// captured dies right after the clear in every test that stalls a thread, so
// the clear must not return before the thread has left the hook.
#include "devicelib/core/test_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/observer.h"

namespace {

using kalvix::devlib::HookPoint;

TEST(TestHook, ClearingWaitsForACallUnderWay) {
    std::promise<void> entered;
    std::promise<void> leave;
    std::shared_future<void> may_leave = leave.get_future().share();
    kalvix::devlib::SetTestHook([&](HookPoint, const kalvix::ILidarDevice*) {
        entered.set_value();
        may_leave.wait();
    });
    std::thread device([] { kalvix::devlib::ReachHookPoint(HookPoint::PlayerTurn, nullptr); });
    entered.get_future().wait();

    auto cleared = std::async(std::launch::async, [] { kalvix::devlib::SetTestHook(nullptr); });
    EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the hook was cleared while a thread was still inside it";
    leave.set_value();
    EXPECT_EQ(cleared.wait_for(support::kTimeout), std::future_status::ready);
    device.join();

    // Cleared: a point reached now calls nothing.
    kalvix::devlib::ReachHookPoint(HookPoint::PlayerTurn, nullptr);
}

}  // namespace
