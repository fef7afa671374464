// Re-opening a live sensor on one LidarDevice, as a user does to start over:
// create with the same host address and ports must succeed while the
// previous device still holds them, and a create that fails must leave the
// previous device receiving.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "control/lidar_device.h"
#include "support/live_sensor.h"

namespace {

using namespace support;
using KalvixPython::LidarDevice;

// Sends frame `counter` until a capture returns it; its counter, or 0.
uint32_t SendAndCapture(LidarDevice& dev, Sender& sensor, uint16_t port, uint32_t counter) {
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < until) {
        sensor.Frame(port, counter, 1);
        for (int poll = 0; poll < 200; ++poll) {
            KalvixPython::ReleasablePointCloud cloud = dev.capture();
            if (!cloud.is_empty()) {
                return CounterOf(cloud.stamp());
            }
        }
    }
    return 0;
}

class LiveRecreate : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<uint16_t> ports = FreePorts(3);
        point_port_ = ports[0];
        info_port_ = ports[1];
        taken_port_ = ports[2];
    }

    uint16_t point_port_ = 0;
    uint16_t info_port_ = 0;
    uint16_t taken_port_ = 0;
    Sender sensor_;
    LidarDevice dev_;
};

TEST_F(LiveRecreate, TheSameSensorOpensAgainWhileThePreviousDeviceHoldsItsPorts) {
    dev_.create(kSensor, kHost, point_port_, info_port_, 2);
    ASSERT_TRUE(dev_.start());
    ASSERT_EQ(SendAndCapture(dev_, sensor_, point_port_, 1), 1U);

    for (uint32_t round = 2; round <= 4; ++round) {
        ASSERT_NO_THROW(dev_.create(kSensor, kHost, point_port_, info_port_, 2)) << "round " << round;
        ASSERT_TRUE(dev_.start());
        ASSERT_EQ(SendAndCapture(dev_, sensor_, point_port_, round * 10), round * 10) << "round " << round;
    }
    // The ports stay the device's alone: another program cannot take them.
    EXPECT_THROW(Occupy(point_port_), std::runtime_error);
    EXPECT_THROW(Occupy(info_port_), std::runtime_error);
}

TEST_F(LiveRecreate, ACreateThatFailsLeavesThePreviousDeviceReceiving) {
    dev_.create(kSensor, kHost, point_port_, info_port_, 2);
    ASSERT_TRUE(dev_.start());
    ASSERT_EQ(SendAndCapture(dev_, sensor_, point_port_, 1), 1U);

    const kalvix::devlib::UniqueFd holder = Occupy(taken_port_);
    EXPECT_THROW(dev_.create(kSensor, kHost, point_port_, taken_port_, 2), std::runtime_error);
    EXPECT_THROW(dev_.create(kSensor, "not an address", point_port_, info_port_, 2), std::invalid_argument);
    EXPECT_THROW(dev_.create(kSensor, kHost, point_port_, info_port_, 9), std::invalid_argument);
    EXPECT_EQ(SendAndCapture(dev_, sensor_, point_port_, 2), 2U);
}

}  // namespace
