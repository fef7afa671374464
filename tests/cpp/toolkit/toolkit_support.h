// A recording with every kind of trouble the player handles, and a full
// playback of a file through the factory, shared by the survey and slice tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/observer.h"
#include "support/recordings.h"

namespace toolkit_test {

using namespace support;

// Frames by counter: 1 whole; 2 misses packet 1; 3 whole, with a corrupt
// datagram and a foreign sender's datagram inside it; a straggler of 2 and a
// repeat of 3's packet 0 (both late); 4 ends without its last flag; 5 whole,
// preceded by device information 7; 6 whole, of another model; 200 (a
// restarted counter far ahead, a new frame) whole; device information 8; 9
// is the last and lacks its last flag (flushed at the end).
inline void WriteTroubled(const std::string& path) {
    RecordingWriter w(path);
    uint64_t t = kStart;
    auto frame = [&](uint32_t counter, int points, std::vector<int> drop = {}, bool last = true,
                     uint16_t model = static_cast<uint16_t>(kalvix::LidarType::KL32)) {
        FrameSpec f;
        f.counter = counter;
        f.points = points;
        f.time_ns = t;
        f.drop_packets = std::move(drop);
        f.last_flag = last;
        f.model = model;
        w.Frame(f);
        t += 100 * kMs;
    };
    w.DeviceInfo(6, t - kMs);
    frame(1, 200);
    frame(2, 300, {1});
    // Frame 3 by hand, with trouble between its datagrams.
    w.Packet(3, 0, 89, t, false);
    w.Packet(3, 1, 89, t + 10000, false, SensorEndpoints(), static_cast<uint16_t>(kalvix::LidarType::KL32), true);
    UdpEndpoints foreign = SensorEndpoints();
    foreign.src_ip = kalvix::devlib::ParseIpv4("10.20.30.99");
    w.Packet(77, 0, 89, t + 15000, true, foreign);
    w.Packet(3, 1, 89, t + 20000, false);
    w.Packet(3, 2, 10, t + 30000, true);
    w.Packet(2, 2, 89, t + 40000, false);  // straggler of a delivered frame
    w.Packet(3, 0, 89, t + 50000, false);  // repeat of a delivered frame
    t += 100 * kMs;
    frame(4, 250, {}, false);
    w.DeviceInfo(7, t - kMs);
    frame(5, 180);
    frame(6, 90, {}, true, static_cast<uint16_t>(kalvix::LidarType::KL64));
    frame(200, 120);
    w.DeviceInfo(8, t - kMs);
    frame(9, 100, {}, false);
    w.Close();
}

// Plays `path` at full speed through the factory to the end; the observer
// holds every callback.
inline void PlayAll(const std::string& path, Observer& observer, const std::string& sender = "",
                    kalvix::LidarType type = kalvix::LidarType::Any) {
    auto device = Open(path, &observer, sender, 0, 0, type);
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    ASSERT_TRUE(observer.WaitUntil([&] { return !observer.statistics_.empty(); }));
}

}  // namespace toolkit_test
