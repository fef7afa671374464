// Playing recordings through ILidarDevice as the module drives it: delivery,
// pacing, pause and resume from inside and outside callbacks, seeking, the
// frame index, start/stop/restart, teardown and the end-of-recording events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "devicelib/core/test_hook.h"
#include "devicelib/protocol/frame_boundary.h"
#include "support/recordings.h"

namespace {

using namespace support;
using kalvix::ILidarDevice;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A value one thread sets and another waits for.
class Signal {
public:
    void Set(std::size_t value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ = value;
        }
        changed_.notify_all();
    }
    // Waits until the value differs from `seen`; returns it (or `seen` on timeout).
    std::size_t WaitPast(std::size_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so a Set made before this call is not missed.
        // Just the latest value is kept: two quick Sets are seen as one change.
        changed_.wait_for(lock, Observer::kTimeout, [&] { return value_ != seen; });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t value_ = 0;
};

// The observer outlives the devices that report to it: a device local to a test body ends before
// the fixture, and the device member of Seeking is destroyed before these base members. Callbacks
// made during teardown therefore still find it.
class Playback : public ::testing::Test {
protected:
    ScratchDir dir;
    Observer observer;
};

TEST_F(Playback, DeliversEveryFrameOnceInOrderThenReportsTheEnd) {
    const std::string path = dir.File("frames.pcap");
    // A full datagram holds 89 points, as the truncation test below shows. The sizes thus cover
    // exact fits (89, 178), one point over (90), a frame of three datagrams (250), a single point
    // and an empty frame.
    const std::vector<int> sizes = {10, 89, 90, 250, 0, 1, 178, 33};
    constexpr int kFrames = 24;
    std::vector<uint32_t> infos;
    uint64_t datagrams = 0;
    {
        RecordingWriter w(path);
        for (int i = 0; i < kFrames; ++i) {
            // Frames 0, 5, 10, 15 and 20 get a device information datagram just before them with
            // the same time. These count as packets too, so they go into the datagram total
            // compared with the statistics.
            if (i % 5 == 0) {
                w.DeviceInfo(static_cast<uint32_t>(i), kStart + static_cast<uint64_t>(i) * 50 * kMs);
                infos.push_back(static_cast<uint32_t>(i));
                ++datagrams;
            }
            FrameSpec f;
            f.counter = static_cast<uint32_t>(i + 1);
            f.points = sizes[static_cast<std::size_t>(i) % sizes.size()];
            f.time_ns = kStart + static_cast<uint64_t>(i) * 50 * kMs;
            datagrams += static_cast<uint64_t>(w.Frame(f));
        }
        w.Close();
    }
    auto device = Open(path, &observer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(observer.Callbacks(), 0U) << "nothing may start before Start";
    EXPECT_FALSE(device->IsLive());

    // Rate 0 turns pacing off; as recorded, the 23 gaps of 50 ms would take 1.15 s.
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    // The statistics callback may arrive after the end-of-recording event, so it is waited for
    // before its calls are counted.
    ASSERT_TRUE(observer.WaitUntil([&] { return !observer.statistics_.empty(); }));

    const std::vector<CloudSeen> clouds = observer.Clouds();
    ASSERT_EQ(clouds.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const CloudSeen& c = clouds[static_cast<std::size_t>(i)];
        const auto counter = static_cast<uint32_t>(i + 1);
        EXPECT_EQ(c.stamp, StampOf(counter)) << "frame " << i;
        EXPECT_EQ(c.points, static_cast<std::size_t>(sizes[static_cast<std::size_t>(i) % sizes.size()])) << i;
        // For an empty frame just the stamp, the size and the label are compared.
        if (c.points > 0) {
            EXPECT_EQ(c.apd_temp, static_cast<double>(TempOf(counter))) << "frame " << i;
            EXPECT_EQ(c.counter, counter);
        }
        EXPECT_EQ(c.label, "KL32");
    }
    EXPECT_EQ(observer.DeviceInfoNumbers(), infos);
    EXPECT_EQ(observer.ExceptionCodes(), std::vector<int32_t>{kalvix::kExceptionEndOfRecording});
    EXPECT_EQ(observer.StatisticsCalls(), 1U);
    // After the end the current frame is one past the last index, which equals the number of
    // frames.
    EXPECT_EQ(device->QueryCurrentFrame(), kFrames);

    const kalvix::DeviceStatistics s = device->QueryStatistics();
    EXPECT_EQ(s.frames_delivered, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(s.frames_incomplete, 0U);
    EXPECT_EQ(s.device_infos_delivered, infos.size());
    EXPECT_EQ(s.packets_seen, datagrams);
    EXPECT_EQ(s.packets_accepted, datagrams);
    EXPECT_EQ(s.skipped_late + s.skipped_crc + s.skipped_bad_datagram + s.capture_errors, 0U);
}

TEST_F(Playback, PacesFramesAsRecorded) {
    const std::string path = dir.File("paced.pcap");
    // 21 frames have 20 gaps of 25 ms between them.
    WriteSimple(path, 21, 20, 25 * kMs);  // 0.5 s of recording
    auto device = Open(path, &observer);
    EXPECT_EQ(device->QueryPlayRate(), 1.0F);
    const auto start = Clock::now();
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    const double elapsed = SecondsSince(start);
    // The lower bound is 0.35 s, which a play without pacing would miss. The upper one is wide so
    // that a loaded machine does not fail the test.
    EXPECT_GE(elapsed, 0.7 * 0.5);
    EXPECT_LT(elapsed, 8.0);
    EXPECT_EQ(observer.Clouds().size(), 21U);
}

TEST_F(Playback, AnHourGapInTheRecordingCostsAtMostASecond) {
    const std::string path = dir.File("gap.pcap");
    {
        RecordingWriter w(path);
        const uint64_t hour = 3600ULL * 1000 * kMs;
        // The expected waits are 1 s for the hour, 20 ms for the next gap and none for the step
        // back in time, about 1.02 s together.
        const uint64_t times[] = {kStart, kStart + hour, kStart + hour + 20 * kMs, kStart + 10 * kMs};
        for (uint32_t i = 0; i < 4; ++i) {
            FrameSpec f;
            f.counter = i + 1;
            f.time_ns = times[i];  // the last one goes back in time
            w.Frame(f);
        }
        w.Close();
    }
    auto device = Open(path, &observer);
    const auto start = Clock::now();
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    const double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 0.7);  // the gap still counts as one second
    EXPECT_LT(elapsed, 8.0);
    // Frame 4 carries an earlier time than frames 2 and 3 but still comes last: delivery follows
    // the order in the file, not the times.
    EXPECT_EQ(Counters(observer.Clouds()), Range(1, 4));
}

// As the module does: pause from inside OnPointCloud while holding its lock,
// resume from another thread while holding the same lock.
TEST_F(Playback, PauseFromTheCallbackAndResumeFromAnotherThread) {
    const std::string path = dir.File("pause.pcap");
    constexpr std::size_t kFrames = 30;
    WriteSimple(path, kFrames, 40, 10 * kMs);
    std::mutex module_lock;
    // The callback is set before the device exists, so it reaches the device through this pointer,
    // which is filled in before Start can cause a first call.
    std::atomic<ILidarDevice*> target{nullptr};
    Signal paused;
    observer.on_cloud = [&](const ILidarDevice*, std::size_t count) {
        std::lock_guard<std::mutex> hold(module_lock);
        // Pauses after frames 3, 6 and so on up to 30, ten times in all. The count passed in is
        // the number of clouds delivered so far, which lets the test thread compare it with what
        // the observer holds.
        if (count % 3 == 0) {
            target.load()->SetPlaying(false);
            paused.Set(count);
        }
    };
    auto device = Open(path, &observer);
    target.store(device.get());
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->Start(true));

    std::size_t seen = 0;
    // The frame count is a multiple of 3, so the last pause falls on the last frame and the loop
    // ends right after resuming from it. With another count the final wait would time out, as no
    // pause would follow the last frames.
    while (seen < kFrames) {
        const std::size_t at = paused.WaitPast(seen);
        ASSERT_NE(at, seen) << "no pause after frame " << seen;
        // Without pacing the next frame would follow almost at once, so this is ample time for one
        // delivered in spite of the pause to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(observer.Clouds().size(), at) << "delivered while paused";
        EXPECT_FALSE(device->IsPlaying());
        {
            // While this lock is held, the next callback has to wait at its own lock_guard.
            // SetPlaying(true) must therefore return without waiting for a delivery, or both
            // threads would stand still.
            std::lock_guard<std::mutex> hold(module_lock);
            device->SetPlaying(true);
        }
        seen = at;
    }
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    EXPECT_EQ(Counters(observer.Clouds()), Range(1, kFrames));
}

// Each test starts with an opened, unpaced device that has not been started. Counters in the file
// begin at 1, so the frame at index i has counter i + 1.
class Seeking : public Playback {
protected:
    static constexpr int kFrames = 12;
    void SetUp() override {
        path = dir.File("seek.pcap");
        WriteSimple(path, kFrames, 30, 20 * kMs);
        device = Open(path, &observer);
        device->SetPlayRate(0.0F);
    }
    std::string path;
    std::unique_ptr<ILidarDevice> device;
};

TEST_F(Seeking, NextFrameIsTheOneSoughtAndBeyondTheEndIsTheEnd) {
    EXPECT_EQ(device->QueryTotalFrames(), 0);
    // The total stays 0 until the file is indexed. ParsePcap has finished that work when it
    // returns, since the total is read straight after it.
    ASSERT_TRUE(device->ParsePcap());
    EXPECT_EQ(device->QueryTotalFrames(), kFrames);
    EXPECT_EQ(observer.Notifies(), std::vector<int32_t>{kalvix::kNotifyFrameCountReady});
    ASSERT_TRUE(device->Start(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(observer.Clouds().empty()) << "Start(false) must not deliver";

    struct Case {
        int target;
        int first;  // frame index expected first, kFrames for none
    };
    // In order: the first seek is made while paused at the start, the
    // others after the end of the recording was reached.
    const std::vector<Case> cases = {{7, 7},          {0, 0}, {kFrames - 1, kFrames - 1}, {-3, 0}, {kFrames, kFrames},
                                     {1000, kFrames}, {4, 4}};
    for (const Case& c : cases) {
        // Clearing has to come before the seek: the end event of the previous case would otherwise
        // satisfy the wait below at once. Nothing is being delivered at this point, so no new
        // event is lost.
        observer.Clear();
        device->SetPlaying(false);
        device->Seek(c.target);
        device->SetPlaying(true);
        ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording)) << "seek to " << c.target;
        EXPECT_EQ(Counters(observer.Clouds()),
                  c.first < kFrames ? Range(static_cast<uint32_t>(c.first + 1), kFrames) : std::vector<uint32_t>{})
            << "seek to " << c.target;
        // This holds for the seeks beyond the end as well, although they deliver nothing.
        EXPECT_EQ(device->QueryCurrentFrame(), kFrames);
    }
}

TEST_F(Seeking, SeekBeforeStartIndexesTheFileAndAppliesAtStart) {
    device->Seek(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(observer.Callbacks(), 0U);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    // Index 5 is counter 6, so the first five frames are skipped although playback had not begun
    // when the seek was made.
    EXPECT_EQ(Counters(observer.Clouds()), Range(6, kFrames));
    // The seek brings about the indexing without a call to ParsePcap, and the result is announced
    // once.
    EXPECT_EQ(observer.Notifies(), std::vector<int32_t>{kalvix::kNotifyFrameCountReady});
    EXPECT_EQ(device->QueryTotalFrames(), kFrames);
}

// Frame 1 is decoded and waiting for its time when the seek comes: it must
// be dropped, and the frame sought follows at once.
TEST_F(Seeking, AFrameDecodedBeforeTheSeekIsNotDelivered) {
    {
        RecordingWriter w(path);  // rewritten: one second between frames
        for (uint32_t i = 0; i < 8; ++i) {
            FrameSpec f;
            f.counter = i + 1;
            f.time_ns = kStart + uint64_t{i} * 1000 * kMs;
            w.Frame(f);
        }
        w.Close();
    }
    // Replaces the device that SetUp opened on the old contents. The rate belongs to the device,
    // so it has to be set again.
    device = Open(path, &observer);
    device->SetPlayRate(0.01F);  // 100 s between frames
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForClouds(1));
    device->Seek(5);
    // The frame at index 1 is not due for 100 s. The second cloud must be the one sought, which
    // also requires that the pacing starts afresh at the seek instead of keeping the old schedule.
    ASSERT_TRUE(observer.WaitForClouds(2));
    EXPECT_EQ(Counters(observer.Clouds()), (std::vector<uint32_t>{1, 6}));
}

// Missing packets, stragglers of delivered frames, repeats, a corrupt
// datagram, other senders and ports, a frame counter that restarts, and a
// datagram that ends two frames at once: the index must count and place
// frames exactly as playback assembles them.
TEST_F(Playback, FrameIndexAgreesWithPlaybackOnAMessyRecording) {
    const std::string path = dir.File("messy.pcapng");
    UdpEndpoints stranger = SensorEndpoints();
    // This sender uses the right ports but another address, while other_port has the right address
    // and another port. Each is counted under its own reason.
    stranger.src_ip = kalvix::devlib::ParseIpv4("10.20.30.99");
    const UdpEndpoints other_port = SensorEndpoints(52999);
    {
        CaptureWriterOptions options;
        options.format = CaptureWriterOptions::Format::PcapNg;
        RecordingWriter w(path, options);
        uint64_t t = kStart;
        // Each call moves the time on by 5 ms, so no two datagrams share a capture time.
        auto next = [&] { return t += 5 * kMs; };
        w.DeviceInfo(1, next());
        // The arguments are the frame counter, the packet index within the frame, the points, the
        // time and whether this is the frame's last datagram.
        w.Packet(10, 0, 30, next(), false);
        w.Packet(10, 1, 30, next(), true);
        w.Packet(11, 0, 30, next(), false);  // packet 1 missing
        // The last flag ends frame 11 at once, without waiting for packet 1. The frame is handed
        // out incomplete, and the packet that turns up two datagrams later cannot be added to it.
        w.Packet(11, 2, 30, next(), true);
        w.Packet(12, 0, 30, next(), false);
        w.Packet(11, 1, 30, next(), false);                              // straggler of frame 11: late
        w.Packet(12, 1, 30, next(), false, SensorEndpoints(), 2, true);  // corrupt
        w.Packet(50, 0, 30, next(), true, stranger);
        // This good copy must be accepted. If the corrupt one had advanced the frame's state, it
        // would be taken for a repeat, and skipped_late would be 4 instead of 3.
        w.Packet(12, 1, 30, next(), false);
        w.Packet(60, 0, 30, next(), true, other_port);
        w.Packet(12, 1, 30, next(), false);             // repeat: late
        w.Raw(next(), std::vector<uint8_t>(60, 0x11));  // not IPv4
        w.Packet(12, 2, 30, next(), true);
        w.Packet(13, 0, 30, next(), false);  // no last flag
        // The first datagram of frame 14 is what ends frame 13, so 13 is delivered as incomplete.
        w.Packet(14, 0, 30, next(), false);
        w.Packet(13, 1, 30, next(), false);  // straggler while 14 is open: late
        w.Packet(14, 1, 30, next(), true);
        w.DeviceInfo(2, next());
        w.Packet(5000, 0, 30, next(), true);  // counter jumps ahead
        // Falling from 5000 to 3 is too far for a straggler, so it starts a new frame. The step
        // from 14 back to 13 above is small and is treated as late.
        w.Packet(3, 0, 30, next(), false);    // sensor restarted its counter
        w.Packet(3, 1, 30, next(), false);
        // A seek to frame 4 must begin at this datagram without handing out frame 3 again. The
        // seek loop below covers that case at index 7.
        w.Packet(4, 0, 30, next(), true);  // ends frame 3 and itself
        w.Packet(50, 1, 30, next(), true, stranger);
        w.Packet(60, 1, 30, next(), true, other_port);
        // Four ordinary frames of two datagrams each, to show that counting is back in step after
        // the disturbances.
        for (uint32_t c = 5; c < 9; ++c) {
            w.Packet(c, 0, 30, next(), false);
            w.Packet(c, 1, 30, next(), true);
        }
        w.Close();
    }
    auto device = Open(path, &observer, "10.20.30.40", kPointPort, kInfoPort);
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->ParsePcap());
    // In file order, not counter order. Counters 50 and 60 are absent because their datagrams come
    // from the other sender and the other port.
    const std::vector<uint32_t> expected = {10, 11, 12, 13, 14, 5000, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(device->QueryTotalFrames(), static_cast<int>(expected.size()));

    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    const std::vector<CloudSeen> full = observer.Clouds();
    EXPECT_EQ(Counters(full), expected);
    const kalvix::DeviceStatistics s = device->QueryStatistics();
    // The late ones are the straggler of 11, the repeat in 12 and the straggler of 13. Frame 12 is
    // complete in spite of its corrupt datagram, because a good copy followed.
    EXPECT_EQ(s.skipped_late, 3U);
    EXPECT_EQ(s.skipped_crc, 1U);
    EXPECT_EQ(s.skipped_address, 2U);
    EXPECT_EQ(s.skipped_port, 2U);
    EXPECT_EQ(s.skipped_not_udp, 1U);
    EXPECT_EQ(s.frames_incomplete, 3U);  // 11 (gap), 13 (no last datagram), 3 (no last datagram)
    EXPECT_EQ(observer.DeviceInfoNumbers(), (std::vector<uint32_t>{1, 2}));

    // Seeking to each index must give what the full play gave from there on, including the point
    // counts. Index 7, for example, must yield the five frames 4, 5, 6, 7 and 8. A wrong file
    // position or a wrong frame state in one index entry would show up here.
    for (std::size_t i = 0; i < full.size(); ++i) {
        observer.Clear();
        // No SetPlaying is needed: once the end has been reached, a seek by itself makes playback
        // go on.
        device->Seek(static_cast<int>(i));
        ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
        const std::vector<CloudSeen> tail = observer.Clouds();
        ASSERT_EQ(tail.size(), full.size() - i) << "seek to " << i;
        for (std::size_t k = 0; k < tail.size(); ++k) {
            EXPECT_EQ(tail[k].counter, full[i + k].counter) << "seek to " << i;
            EXPECT_EQ(tail[k].points, full[i + k].points) << "seek to " << i << ", frame " << i + k;
            EXPECT_EQ(tail[k].stamp, full[i + k].stamp);
        }
    }
}

// A frame of more datagrams than a frame takes in is handed out with the
// datagrams that fit, incomplete, and the rest are counted; the frames after
// it, and the index, are as if it had been whole.
TEST_F(Playback, AFrameBeyondTheDatagramBoundIsCutAndCounted) {
    const std::string path = dir.File("huge.pcap");
    constexpr int kBeyond = 4;
    const int huge = static_cast<int>(kalvix::devlib::kMaxFrameDatagrams) + kBeyond;
    {
        RecordingWriter w(path);
        for (uint32_t counter = 1; counter <= 3; ++counter) {
            FrameSpec f;
            f.counter = counter;
            f.time_ns = kStart + uint64_t{counter} * 10 * kMs;
            // One point per datagram makes points and datagrams the same number, so the size of
            // the delivered cloud tells how many datagrams were taken in. Frames 1 and 3 keep the
            // default size, which is the 10 expected below.
            if (counter == 2) {
                f.points = huge;
                f.per_packet = 1;
            }
            w.Frame(f);
        }
        w.Close();
    }
    auto device = Open(path, &observer);
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->ParsePcap());
    EXPECT_EQ(device->QueryTotalFrames(), 3);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    std::vector<std::size_t> points;
    for (const CloudSeen& c : observer.Clouds()) {
        points.push_back(c.points);
    }
    EXPECT_EQ(points, (std::vector<std::size_t>{10, kalvix::devlib::kMaxFrameDatagrams, 10}));
    const kalvix::DeviceStatistics s = device->QueryStatistics();
    EXPECT_EQ(s.skipped_frame_bound, static_cast<uint64_t>(kBeyond));
    EXPECT_EQ(s.frames_incomplete, 1U);
    // The bound is the one reason for skipping in this file, so the two counts must add up to all
    // datagrams.
    EXPECT_EQ(s.packets_accepted + s.skipped_frame_bound, s.packets_seen);

    observer.Clear();
    // The four surplus datagrams must not open a frame of their own in the index, or index 2 would
    // not be counter 3.
    device->Seek(2);
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    EXPECT_EQ(Counters(observer.Clouds()), std::vector<uint32_t>{3});
}

// A failure on the player thread drops what was in progress and reports the
// reason and the end; the thread goes on, and a seek plays again.
TEST_F(Playback, AFailureOnThePlayerThreadIsReportedAndPlaybackGoesOn) {
    const std::string path = dir.File("fails.pcap");
    WriteSimple(path, 4, 20, 10 * kMs);
    auto device = Open(path, &observer);
    device->SetPlayRate(0.0F);
    std::atomic<bool> armed{true};
    kalvix::devlib::SetTestHook([&](kalvix::devlib::HookPoint point, const ILidarDevice* owner) {
        // The exchange comes last in the condition, so a turn of another device or another hook
        // point does not use up the single failure. Later turns find the flag cleared and run
        // normally.
        if (point == kalvix::devlib::HookPoint::PlayerTurn && owner == device.get() && armed.exchange(false)) {
            throw std::bad_alloc();
        }
    });
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    // The hook holds references to armed and device, so it has to be removed before they go out of
    // scope.
    kalvix::devlib::SetTestHook(nullptr);
    const auto exceptions = observer.Exceptions();
    ASSERT_EQ(exceptions.size(), 2U);
    EXPECT_EQ(exceptions[0].code, kalvix::kExceptionSourceError);
    EXPECT_EQ(exceptions[0].message, path + ": playback failed: std::bad_alloc");
    // The failure comes on the player's first turn, before a frame has been handed out.
    EXPECT_TRUE(observer.Clouds().empty());
    device->Seek(0);
    // The observer was not cleared, so the end event from the failed run still counts and the
    // second one is awaited.
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording, 2));
    EXPECT_EQ(Counters(observer.Clouds()), Range(1, 4));
}

TEST_F(Playback, StartAfterStopContinuesWithTheNextFrame) {
    const std::string path = dir.File("stop.pcap");
    constexpr uint32_t kFrames = 15;
    WriteSimple(path, kFrames, 20, 10 * kMs);
    // Atomic because the player thread reads it in the callback while this thread changes it.
    std::atomic<bool> stop_at_five{true};
    observer.on_cloud = [&](const ILidarDevice* device, std::size_t count) {
        if (count == 5 && stop_at_five.load()) {
            const_cast<ILidarDevice*>(device)->Stop();  // from the player thread: must not join itself
        }
    };
    auto device = Open(path, &observer);
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForClouds(5));
    // At rate 0 the ten remaining frames would arrive well within this time if Stop had not taken
    // effect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(observer.Clouds().size(), 5U);
    EXPECT_FALSE(device->IsPlaying());
    stop_at_five.store(false);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    // An unbroken run from 1 to 15 means that frame 5 was not delivered again and frame 6 was not
    // lost over the stop.
    EXPECT_EQ(Counters(observer.Clouds()), Range(1, kFrames));

    // Stop from another thread while the next frame waits for its time.
    Observer slow;
    const std::string spaced = dir.File("spaced.pcap");
    WriteSimple(spaced, 4, 20, 1000 * kMs);
    auto paced = Open(spaced, &slow);
    // One second at this rate becomes 100 s, so the player is waiting for frame 2 when Stop is
    // called. Stop has to wake it to return within the 5 s allowed below.
    paced->SetPlayRate(0.01F);
    ASSERT_TRUE(paced->Start(true));
    ASSERT_TRUE(slow.WaitForClouds(1));
    const auto before_stop = Clock::now();
    paced->Stop();
    EXPECT_LT(SecondsSince(before_stop), 5.0) << "Stop waited for the pacing";
    paced->SetPlayRate(0.0F);
    ASSERT_TRUE(paced->Start(true));
    ASSERT_TRUE(slow.WaitForException(kalvix::kExceptionEndOfRecording));
    // Frame 2, whose wait was cut short by Stop, must still be delivered after the new Start.
    EXPECT_EQ(Counters(slow.Clouds()), Range(1, 4));

    // A Start made inside a callback must not undo a Stop from another
    // thread, which would then wait for ever.
    Observer eager;
    eager.on_cloud = [](const ILidarDevice* device, std::size_t) { const_cast<ILidarDevice*>(device)->Start(true); };
    auto restarting = Open(path, &eager);
    restarting->SetPlayRate(0.0F);
    ASSERT_TRUE(restarting->Start(true));
    ASSERT_TRUE(eager.WaitForClouds(3));
    restarting->Stop();
    // Stop came from outside the player thread, so once it has returned no callback may be running
    // or follow. The count read here must stay as it is.
    const std::size_t after_stop = eager.Callbacks();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(eager.Callbacks(), after_stop);
}

TEST_F(Playback, StartAfterTheEndRestartsAndStartWhileRunningChangesNothing) {
    const std::string path = dir.File("again.pcap");
    WriteSimple(path, 5, 20, 10 * kMs);
    auto device = Open(path, &observer);
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    // Gives a second run, if the extra Start had caused one, time to show up as repeated counters.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(Counters(observer.Clouds()), Range(1, 5));

    ASSERT_TRUE(device->Start(true));
    // Events add up over the whole test, so the second and later the third end event is awaited by
    // number.
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording, 2));
    std::vector<uint32_t> twice = Range(1, 5);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(Counters(observer.Clouds()), twice);

    // Stopped after the end, then started: again from the first frame.
    device->Stop();
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording, 3));
    // Three runs of five frames.
    EXPECT_EQ(observer.Clouds().size(), 15U);
}

TEST_F(Playback, DestructionStopsEveryCallbackPromptly) {
    const std::string fast = dir.File("long.pcap");
    // Long enough that at rate 0 the player is likely to be still delivering when the device is
    // destroyed.
    WriteSimple(fast, 3000, 5, 10 * kMs);
    struct Case {
        const char* name;
        float rate;
        bool pause;
    };
    // At rate 0.001 a gap of 10 ms becomes 10 s. A destructor that sat out the wait would break
    // the 5 s limit below.
    const std::vector<Case> cases = {
        {"as fast as taken", 0.0F, false}, {"waiting for the next frame", 0.001F, false}, {"paused", 0.0F, true}};
    for (const Case& c : cases) {
        // The observer and the two atomics are declared before the device, so they outlive it even
        // when a failed assertion leaves the loop body early.
        Observer watcher;
        std::atomic<bool> destroyed{false};
        std::atomic<int> late_callbacks{0};
        watcher.on_cloud = [&](const ILidarDevice* device, std::size_t) {
            if (destroyed.load()) {
                ++late_callbacks;
            }
            if (c.pause) {
                const_cast<ILidarDevice*>(device)->SetPlaying(false);
            }
        };
        auto device = Open(fast, &watcher);
        device->SetPlayRate(c.rate);
        ASSERT_TRUE(device->Start(true));
        ASSERT_TRUE(watcher.WaitForClouds(1)) << c.name;
        const auto before = Clock::now();
        device.reset();
        // Set after the destructor has returned, so a callback that sees it true began too late.
        // The unchanged callback count below also catches events other than clouds.
        destroyed.store(true);
        EXPECT_LT(SecondsSince(before), 5.0) << c.name;
        const std::size_t callbacks = watcher.Callbacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(watcher.Callbacks(), callbacks) << c.name;
        EXPECT_EQ(late_callbacks.load(), 0) << c.name;
    }
}

TEST_F(Playback, TruncatedRecordingPlaysWhatIsWholeThenReportsIt) {
    for (const auto format : {CaptureWriterOptions::Format::Pcap, CaptureWriterOptions::Format::PcapNg}) {
        const std::string path = dir.File(format == CaptureWriterOptions::Format::Pcap ? "cut.pcap" : "cut.pcapng");
        CaptureWriterOptions options;
        options.format = format;
        WriteSimple(path, 5, 150, 10 * kMs, options);  // two datagrams per frame
        // Each frame has 150 points in two datagrams, 89 and 61. Cutting 30 bytes breaks the last
        // record, the second datagram of frame 5, and leaves everything before it whole.
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - 30);

        Observer watcher;
        auto device = Open(path, &watcher);
        device->SetPlayRate(0.0F);
        ASSERT_TRUE(device->ParsePcap());
        // Frame 5 still counts, because its first datagram is intact.
        EXPECT_EQ(device->QueryTotalFrames(), 5);
        ASSERT_TRUE(device->Start(true));
        ASSERT_TRUE(watcher.WaitForException(kalvix::kExceptionEndOfRecording));
        const std::vector<CloudSeen> clouds = watcher.Clouds();
        ASSERT_EQ(Counters(clouds), Range(1, 5));
        EXPECT_EQ(clouds[3].points, 150U);
        EXPECT_EQ(clouds[4].points, 89U);  // its second datagram was cut off
        const auto exceptions = watcher.Exceptions();
        // The order matters: the reason comes first and the end of the recording after it, so a
        // listener that stops at the end event has already been told of the cut.
        ASSERT_EQ(exceptions.size(), 2U);
        EXPECT_EQ(exceptions[0].code, kalvix::kExceptionTruncated);
        EXPECT_NE(exceptions[0].message.find(path), std::string::npos) << exceptions[0].message;
        EXPECT_NE(exceptions[0].message.find("ends inside"), std::string::npos) << exceptions[0].message;
        EXPECT_EQ(exceptions[1].code, kalvix::kExceptionEndOfRecording);
        const kalvix::DeviceStatistics s = device->QueryStatistics();
        EXPECT_EQ(s.frames_incomplete, 1U);
        EXPECT_GE(s.capture_errors, 1U);
    }
}

}  // namespace
