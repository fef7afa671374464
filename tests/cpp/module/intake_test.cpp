// The deep copy of a delivered frame is made outside the device's mutex:
// capture, eof and device_info (which Python calls holding the interpreter
// lock) never wait for a copy in progress. The allocator of this binary can
// hold one allocation of a chosen size until the test lets it go, which
// holds the copy in the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "control/lidar_device.h"
#include "fake_device.h"

namespace {

constexpr std::size_t kHeldPoints = 4099;
constexpr std::size_t kHeldBytes = kHeldPoints * sizeof(kalvix::RawPoint);

struct Hold {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool let_go = false;

    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return let_go; });
    }
};

Hold& TheHold() {
    static Hold hold;
    return hold;
}

}  // namespace

// The replaceable allocation functions are malloc and free underneath.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
void* operator new(std::size_t size) {
    if (size == kHeldBytes && TheHold().armed.exchange(false)) {
        TheHold().Wait();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

namespace {

TEST(Intake, CaptureDoesNotWaitForTheDeepCopy) {
    fake::Library::Get().Reset();
    KalvixPython::LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    const kalvix::RawPointCloud record = fake::MakeCloud(7, kHeldPoints);
    Hold& hold = TheHold();

    hold.armed.store(true);
    std::thread library([&] { dev.OnPointCloud(fake::Library::Get().latest, record); });
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        ASSERT_TRUE(hold.changed.wait_for(lock, std::chrono::seconds(10), [&] { return hold.entered; }));
    }
    // The copy is held in its allocation. Python's calls must all go through;
    // on a device that copies under the mutex they would wait for the copy.
    std::atomic<bool> done{false};
    std::thread python([&] {
        EXPECT_TRUE(dev.capture().is_empty());  // not queued yet
        EXPECT_FALSE(dev.eof());
        dev.device_info();
        done.store(true);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool went_through = done.load();
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.let_go = true;
    }
    hold.changed.notify_all();
    library.join();
    python.join();
    EXPECT_TRUE(went_through);

    const KalvixPython::ReleasablePointCloud cloud = dev.capture();
    EXPECT_EQ(cloud.stamp(), 7U);
    EXPECT_EQ(cloud.value().points.size(), kHeldPoints);
    fake::Library::Get().Reset();
}

}  // namespace
