// LidarDevice against the scripted fake library: what it calls, in which
// order, with which arguments, and how its queue behaves.
#include "control/lidar_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/live_address.h"
#include "device/seek_epoch.h"
#include "fake_device.h"

using KalvixPython::LidarDevice;
using Calls = std::vector<std::string>;

namespace {

// Resets the process-wide fake around each test, so device ids start at dev1 and no script setting
// leaks into the next test. Deliver and Finish call the observer methods directly, on whichever
// thread runs them, naming the newest fake device as the sender.
class LidarDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Library::Get().Reset(); }
    void TearDown() override { fake::Library::Get().Reset(); }

    static fake::Library& lib() { return fake::Library::Get(); }

    // The library's side of a delivery, chosen after every seek made so far
    // unless an epoch is given.
    static void Deliver(LidarDevice& dev, uint64_t stamp, int64_t epoch = -1) {
        kalvix::RawPointCloud cloud = fake::MakeCloud(stamp);
        // A negative epoch means "current": the number of Seek calls the newest device has
        // received. That reads through latest, so a successful create must come first and its
        // device must still exist.
        kalvix::SetSeekEpoch(cloud, epoch < 0 ? lib().latest->seeks() : static_cast<uint32_t>(epoch));
        dev.OnPointCloud(lib().latest, cloud);
    }

    static void Finish(LidarDevice& dev, int64_t epoch = -1) {
        kalvix::RawExceptionInfo info;
        info.code = kalvix::kExceptionEndOfRecording;
        info.epoch = epoch < 0 ? lib().latest->seeks() : static_cast<uint32_t>(epoch);
        dev.OnException(lib().latest, info);
    }

    // Stamps of every queued frame, oldest first, draining the queue.
    static std::vector<uint64_t> Drain(LidarDevice& dev) {
        // Frames from MakeCloud have one point by default, so the first empty cloud means the
        // queue has run out. On a recording that has not ended, that last poll also logs a
        // SetPlaying(true), which matters to a test that reads the log afterwards.
        std::vector<uint64_t> stamps;
        for (;;) {
            auto cloud = dev.capture();
            if (cloud.is_empty()) {
                return stamps;
            }
            stamps.push_back(cloud.stamp());
        }
    }
};

TEST_F(LidarDeviceTest, CreatePassesItsArgumentsAndTheConstants) {
    LidarDevice dev;
    dev.create("/data/run.pcap", "192.168.1.201", 47100, 47101, 2);
    // The two ports differ so that a swap would show. The closing false and 0 are not arguments of
    // this create call; LidarDevice supplies them itself.
    EXPECT_EQ(lib().Calls(), (Calls{"Create(/data/run.pcap,192.168.1.201,47100,47101,observer,2,false,0)"}));
    EXPECT_EQ(lib().observer, &dev);
}

TEST_F(LidarDeviceTest, SourceKindFollowsTheAddressRule) {
    struct Case {
        const char* source;
        bool live;
    };
    // Entries with a part that is 0 or starts with 0 are expected not to be live, like those with
    // a part above 255, the wrong number of parts, or stray characters around the address.
    const std::vector<Case> cases = {
        {"192.168.111.204", true},
        {"1.2.3.4", true},
        {"255.255.255.255", true},
        {"127.1.1.1", true},
        {"192.168.0.10", false},
        {"10.0.0.1", false},
        {"01.2.3.4", false},
        {"256.1.1.1", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"/tmp/1.2.3.4", false},
        {"run.pcapng", false},
        {"1.2.3.4\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kalvix::IsLiveAddress(c.source), c.live) << '"' << c.source << '"';
        // The mode chosen shows in the queue policy: live drops, pcap pauses.
        lib().Reset();
        LidarDevice dev;
        dev.create(c.source, "", 0, 0, 0);
        for (uint64_t i = 1; i <= 7; ++i) {
            Deliver(dev, i);
        }
        // Seven deliveries tell the two modes apart: a live source keeps 3 of them, a recording
        // keeps all 7.
        EXPECT_EQ(Drain(dev).size(), c.live ? 3U : 7U) << '"' << c.source << '"';
    }
}

TEST_F(LidarDeviceTest, SecondCreateInstallsTheNewDeviceBeforeDestroyingTheOld) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    Deliver(dev, 1);
    lib().Take();
    dev.create("b.pcap", "", 0, 0, 0);
    EXPECT_EQ(lib().Take(), (Calls{"Create(b.pcap,,0,0,observer,0,false,0)", "dev1.~"}));
    Deliver(dev, 2);
    // Frames of the first source come out first; the queue survived.
    EXPECT_EQ(Drain(dev), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(dev.start());
    // Only the last entry is compared, because the empty poll that ended Drain has already logged
    // a SetPlaying(true) on dev2.
    EXPECT_EQ(lib().Take().back(), "dev2.Start(true)");
}

TEST_F(LidarDeviceTest, FailedCreateChangesNothing) {
    LidarDevice dev;
    dev.create("1.2.3.4", "", 0, 0, 3);
    lib().script.total_frames = 9;
    dev.OnNotify(lib().latest, kalvix::kNotifyFrameCountReady);
    // The count of 9 is stored before the failure, so a create that cleared its state before
    // calling the library would be caught below.
    lib().script.create_throws = true;
    EXPECT_THROW(dev.create("missing.pcap", "", 0, 0, 0), std::runtime_error);
    // Still the live device of the first create, with its count.
    EXPECT_EQ(dev.get_total_frames(), 9);
    EXPECT_FALSE(dev.eof());
    lib().Take();
    dev.start();
    EXPECT_EQ(lib().Take(), (Calls{"dev1.Start(true)"}));
}

// A null result is handled unlike an exception: it replaces the old device with none, so dev1 is
// destroyed, the count and the end are cleared, and later calls throw as if create had never run.
// The count of 4 and the end are set first so that the clearing is visible.
TEST_F(LidarDeviceTest, CreateReturningNoDeviceDropsThePreviousAndResetsState) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    lib().script.total_frames = 4;
    dev.OnNotify(lib().latest, kalvix::kNotifyFrameCountReady);
    Finish(dev);
    lib().script.create_returns_null = true;
    dev.create("b.pcap", "", 0, 0, 0);
    EXPECT_EQ(lib().Calls().back(), "dev1.~");
    EXPECT_EQ(dev.get_total_frames(), 0);
    EXPECT_FALSE(dev.eof());
    EXPECT_THROW(dev.start(), std::runtime_error);
}

TEST_F(LidarDeviceTest, NothingReachesANeverCreatedDevice) {
    LidarDevice dev;
    const std::vector<std::function<void()>> needDevice = {
        [&] { dev.start(); },
        [&] { dev.stop(); },
        [&] { dev.parse_pcap(); },
        [&] { dev.seek(3); },
        [&] { dev.set_distance_range(1, 2); },
        [&] { dev.set_angle_range(1, 2); },
        [&] { dev.set_echo_num(1); },
        [&] { dev.set_mirror_vertical_angle_offset(1, 2, 3); },
        [&] { dev.set_play_rate(2); },
    };
    for (const auto& call : needDevice) {
        try {
            call();
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error& error) {
            // The message has to name create(), so that the user learns which call is needed
            // first.
            EXPECT_NE(std::string(error.what()).find("create()"), std::string::npos) << error.what();
        }
    }
    // A poll without a device answers with the empty cloud.
    EXPECT_TRUE(dev.capture().is_empty());
    EXPECT_FALSE(dev.eof());
    EXPECT_EQ(dev.get_total_frames(), 0);
    EXPECT_EQ(dev.device_info().header(), 0U);
    // Neither the refused calls nor the polls may leave a trace; in particular the empty capture
    // must not try to resume playback.
    EXPECT_TRUE(lib().Calls().empty());
}

TEST_F(LidarDeviceTest, MethodsPassTheirValuesThrough) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    lib().Take();
    EXPECT_TRUE(dev.start());
    dev.stop();
    lib().script.parse_result = false;
    EXPECT_FALSE(dev.parse_pcap());
    dev.set_distance_range(1, 100);
    // A minimum above the maximum, like the negative echo number and play rate below, shows that
    // LidarDevice neither reorders nor clamps what it is given.
    dev.set_angle_range(30.5, -10);
    dev.set_echo_num(-2);
    dev.set_mirror_vertical_angle_offset(0.5F, -1.25F, 2);
    dev.set_play_rate(-1);
    EXPECT_EQ(lib().Take(),
              (Calls{"dev1.Start(true)", "dev1.Stop()", "dev1.ParsePcap()", "dev1.SetDistanceRange(1,100)",
                     "dev1.SetAngleRange(30.5,-10)", "dev1.SetEchoNum(-2)",
                     "dev1.SetMirrorVerticalAngleOffset(0.5,-1.25,2)", "dev1.SetPlayRate(-1)"}));
    lib().script.start_result = false;
    EXPECT_FALSE(dev.start());
}

// The end of a recording is reported only once it has been signalled and the queue is empty, so a
// reader polling eof does not miss the last frame. Stopping leaves the signal in place; starting
// clears it.
TEST_F(LidarDeviceTest, StartClearsTheEndOfTheRecordingAndStopKeepsIt) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    Deliver(dev, 1);
    Finish(dev);
    dev.stop();
    EXPECT_FALSE(dev.eof());  // a frame still waits
    EXPECT_EQ(Drain(dev).size(), 1U);
    EXPECT_TRUE(dev.eof());
    dev.start();
    EXPECT_FALSE(dev.eof());
}

TEST_F(LidarDeviceTest, TeardownDestroysTheDeviceAndCallsNothingElse) {
    {
        LidarDevice dev;
        dev.create("a.pcap", "", 0, 0, 0);
        Deliver(dev, 1);
        lib().Take();
    }
    // The frame still queued makes no difference: destroying the device is enough, with no Stop or
    // SetPlaying before it.
    EXPECT_EQ(lib().Take(), (Calls{"dev1.~"}));
    { LidarDevice never; }
    EXPECT_TRUE(lib().Take().empty());
}

// Queue policies: what a delivery does with n frames already waiting.
TEST_F(LidarDeviceTest, QueuePolicyPerSourceKind) {
    // One delivery is measured with `waiting` frames delivered beforehand: `calls` is what that
    // delivery alone makes the device log, and `queued_after` is the number of frames then
    // drained.
    struct Case {
        const char* source;
        int waiting;
        std::size_t queued_after;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"1.2.3.4", 2, 3, {}},
        {"1.2.3.4", 3, 3, {}},
        {"1.2.3.4", 5, 3, {}},  // already capped at 3 while they arrived
        {"a.pcap", 5, 6, {}},
        {"a.pcap", 6, 7, {"dev1.SetPlaying(false)"}},
        {"a.pcap", 7, 8, {"dev1.SetPlaying(false)"}},
    };
    for (const auto& c : cases) {
        lib().Reset();
        LidarDevice dev;
        dev.create(c.source, "", 0, 0, 0);
        for (int i = 1; i <= c.waiting; ++i) {
            Deliver(dev, static_cast<uint64_t>(i));
        }
        // Discards what the setup logged. With seven frames waiting, the seventh has already
        // paused playback, and the eighth pauses it again. The pause starts when a delivery brings
        // the queue to 7; the frame that triggers it is kept, so a recording loses nothing.
        lib().Take();
        Deliver(dev, 100);
        EXPECT_EQ(lib().Take(), c.calls) << c.source << " " << c.waiting;
        auto stamps = Drain(dev);
        EXPECT_EQ(stamps.size(), c.queued_after) << c.source << " " << c.waiting;
        // Stamp 100 marks the measured frame; finding it at the back shows that a full live queue
        // drops its oldest frame and not the arriving one.
        EXPECT_EQ(stamps.back(), 100U);
    }
}

TEST_F(LidarDeviceTest, LiveKeepsTheNewestThree) {
    LidarDevice dev;
    dev.create("1.2.3.4", "", 0, 0, 0);
    for (uint64_t i = 1; i <= 5; ++i) {
        Deliver(dev, i);
    }
    lib().Take();
    // Frame 4 pushes out 1 and frame 5 pushes out 2.
    EXPECT_EQ(Drain(dev), (std::vector<uint64_t>{3, 4, 5}));
    auto empty = dev.capture();
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(empty.height(), 0U);
    EXPECT_EQ(empty.width(), 0U);
    EXPECT_EQ(empty.stamp(), 0U);
    EXPECT_EQ(empty.value().label, "KalvixTP");
    EXPECT_TRUE(lib().Take().empty());  // live polls never reach the device
}

TEST_F(LidarDeviceTest, CaptureResumesARecordingOnlyBeforeItsEnd) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    lib().Take();
    EXPECT_TRUE(dev.capture().is_empty());
    EXPECT_TRUE(dev.capture().is_empty());
    // Each empty poll resumes again; LidarDevice does not remember having already asked.
    EXPECT_EQ(lib().Take(), (Calls{"dev1.SetPlaying(true)", "dev1.SetPlaying(true)"}));
    Deliver(dev, 1);
    EXPECT_EQ(dev.capture().stamp(), 1U);
    EXPECT_TRUE(lib().Take().empty());  // a frame was there: no resume
    Finish(dev);
    EXPECT_TRUE(dev.capture().is_empty());
    EXPECT_TRUE(lib().Take().empty());
    EXPECT_TRUE(dev.eof());
}

TEST_F(LidarDeviceTest, SwitchFromRecordingToLiveKeepsLengthUntilDrained) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    for (uint64_t i = 1; i <= 7; ++i) {
        Deliver(dev, i);
    }
    dev.create("1.2.3.4", "", 0, 0, 0);
    lib().Take();
    // A live delivery removes at most one old frame, so the seven left by the recording are not
    // cut to three at once: 8 pushes out 1 and 9 pushes out 2, leaving 3 to 9.
    Deliver(dev, 8);
    Deliver(dev, 9);
    EXPECT_TRUE(lib().Take().empty());
    // One out, one in: still 7, the oldest gone.
    EXPECT_EQ(dev.capture().stamp(), 3U);
    EXPECT_EQ(dev.capture().stamp(), 4U);
    EXPECT_EQ(dev.capture().stamp(), 5U);
    EXPECT_EQ(dev.capture().stamp(), 6U);  // 3 left: 7, 8, 9
    // With three waiting, the usual live limit applies again: 10 pushes out 7 and 11 pushes out 8.
    Deliver(dev, 10);
    Deliver(dev, 11);
    EXPECT_EQ(Drain(dev), (std::vector<uint64_t>{9, 10, 11}));
}

TEST_F(LidarDeviceTest, EventsOtherThanTheirCodesChangeNothing) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    lib().script.total_frames = 12;
    lib().Take();
    // Each code goes through both callbacks, and none may mark the end or fetch the count. The
    // script already holds 12, so the 0 expected below shows that the count is read when the
    // notification comes, not when get_total_frames is called.
    for (int32_t code : {0, 82, 84, 99, 101, -100}) {
        kalvix::RawExceptionInfo info;
        info.code = code;
        dev.OnException(lib().latest, info);
        dev.OnNotify(lib().latest, code);
    }
    EXPECT_FALSE(dev.eof());
    EXPECT_EQ(dev.get_total_frames(), 0);
    EXPECT_TRUE(lib().Take().empty());
    dev.OnNotify(lib().latest, kalvix::kNotifyFrameCountReady);
    EXPECT_EQ(lib().Take(), (Calls{"dev1.QueryTotalFrames()"}));
    EXPECT_EQ(dev.get_total_frames(), 12);
    lib().script.total_frames = -1;
    dev.OnNotify(lib().latest, kalvix::kNotifyFrameCountReady);
    // A negative count is passed on as it is.
    EXPECT_EQ(dev.get_total_frames(), -1);
    // A new source starts from no count and no end.
    Finish(dev);
    dev.create("b.pcap", "", 0, 0, 0);
    EXPECT_EQ(dev.get_total_frames(), 0);
    EXPECT_FALSE(dev.eof());
}

TEST_F(LidarDeviceTest, SeekPausesEmptiesAndSeeksInPcapModeOnly) {
    LidarDevice live;
    live.create("1.2.3.4", "", 0, 0, 0);
    Deliver(live, 1);
    Finish(live);
    lib().Take();
    // In live mode seek returns without touching the device or the queue, so the waiting frame is
    // still there afterwards.
    live.seek(4);
    EXPECT_TRUE(lib().Take().empty());
    EXPECT_EQ(Drain(live).size(), 1U);
    EXPECT_FALSE(live.eof());  // never true for a live source

    // The live device still exists here; resetting the counters is what makes the next one dev1
    // again.
    lib().Reset();
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    Deliver(dev, 1);
    Deliver(dev, 2);
    Finish(dev);
    lib().Take();
    dev.seek(-7);
    // Playback is paused before the device moves, and the index goes through unchecked, even when
    // negative. The seek also clears the queue and the end, and leaves playback paused until the
    // next empty capture resumes it.
    EXPECT_EQ(lib().Take(), (Calls{"dev1.SetPlaying(false)", "dev1.Seek(-7)"}));
    EXPECT_FALSE(dev.eof());
    EXPECT_TRUE(dev.capture().is_empty());
    EXPECT_EQ(lib().Take(), (Calls{"dev1.SetPlaying(true)"}));
}

TEST_F(LidarDeviceTest, SeekUnlocksWhenTheDeviceThrows) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    Deliver(dev, 1);
    lib().script.on_seek = [](int) { throw std::runtime_error("seek failed"); };
    // The frame is removed before the device's Seek runs, so the exception does not bring it back.
    // The fake counts the call before it runs the hook, so the delivery below carries epoch 1.
    EXPECT_THROW(dev.seek(1), std::runtime_error);
    lib().script.on_seek = nullptr;
    // The mutex is free again and the removed frame stays removed.
    EXPECT_TRUE(dev.capture().is_empty());
    Deliver(dev, 2);
    EXPECT_EQ(dev.capture().stamp(), 2U);
}

// A frame or an end of the recording that our library chose before a seek
// and handed over after it is stale: the frame is dropped, the end ignored.
TEST_F(LidarDeviceTest, WhatWasChosenBeforeTheLatestSeekIsDropped) {
    if (!kalvix::kDeliveriesCarrySeekEpoch) {
        GTEST_SKIP() << "built for a device library whose records carry no epoch";
    }
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    Deliver(dev, 1);
    dev.seek(5);
    dev.seek(6);
    // Two seeks make the current epoch 2. Epochs 0 and 1 are both behind it, so these two frames
    // and the end that follows are ignored.
    Deliver(dev, 2, 0);  // chosen before both seeks
    Deliver(dev, 3, 1);  // between them
    Finish(dev, 1);
    EXPECT_FALSE(dev.eof());
    lib().Take();
    EXPECT_TRUE(dev.capture().is_empty());
    EXPECT_EQ(lib().Take(), (Calls{"dev1.SetPlaying(true)"})) << "a stale end stopped playback from resuming";
    Deliver(dev, 6);
    // With no epoch given, this end and frame 6 carry the current 2 and are accepted.
    Finish(dev);
    EXPECT_EQ(Drain(dev), (std::vector<uint64_t>{6}));
    EXPECT_TRUE(dev.eof());

    // A device that create is replacing delivers as before, unchecked, until
    // it is gone; the new device starts from no seeks.
    lib().script.on_destroy = [&dev](fake::FakeDevice& old) {
        kalvix::RawPointCloud late = fake::MakeCloud(7);
        kalvix::SetSeekEpoch(late, 0);
        dev.OnPointCloud(&old, late);
    };
    dev.create("b.pcap", "", 0, 0, 0);
    // The hook refers to dev and would otherwise run again when dev itself is destroyed at the end
    // of the test, delivering into an object being torn down.
    lib().script.on_destroy = nullptr;
    Deliver(dev, 8, 0);
    EXPECT_EQ(Drain(dev), (std::vector<uint64_t>{7, 8}));
}

// Built against the maker's library, `reserved` means something else and no
// epoch follows the code; a frame that waited for the mutex while a seek ran
// is dropped instead.
TEST_F(LidarDeviceTest, WithoutEpochsAFrameWaitingDuringSeekIsDropped) {
    if (kalvix::kDeliveriesCarrySeekEpoch) {
        GTEST_SKIP() << "built for our device library, whose records carry the epoch";
    }
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    dev.seek(1);
    // The arbitrary epochs here and in Finish must have no effect, even though a seek has taken
    // place.
    Deliver(dev, 1, 12345);
    Finish(dev, 99);
    EXPECT_EQ(Drain(dev), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(dev.eof());

    std::thread stale;
    lib().script.on_seek = [&](int) {
        // Called with the mutex held: the delivery starts and blocks on it.
        stale = std::thread([&] { Deliver(dev, 666); });
        // Gives the new thread time to reach the mutex before the seek releases it; a delivery
        // that came later would count as an ordinary frame and be queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    dev.seek(5);
    // The join has to wait until seek has returned: inside the hook the mutex is still held, and
    // the thread could not finish.
    stale.join();
    lib().script.on_seek = nullptr;
    EXPECT_TRUE(dev.capture().is_empty());
    // Frames after the seek are queued as usual.
    Deliver(dev, 5);
    EXPECT_EQ(dev.capture().stamp(), 5U);
}

TEST_F(LidarDeviceTest, DeviceInfoIsASnapshot) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    kalvix::RawDeviceInfo info;
    info.header = 7;
    info.ps_version = "a version text longer than fifteen characters";
    info.private_data[1023] = 0xAB;
    dev.OnDeviceInfo(lib().latest, info);
    auto first = dev.device_info();
    info.header = 8;
    dev.OnDeviceInfo(lib().latest, info);
    // The second report replaces what the device holds but not the object already handed out, and
    // releasing that object leaves the device's own record intact.
    EXPECT_EQ(first.header(), 7U);
    EXPECT_EQ(first.ps_version(), "a version text longer than fifteen characters");
    EXPECT_EQ(first.private_data(1023), 0xAB);
    EXPECT_EQ(dev.device_info().header(), 8U);
    first.release();
    EXPECT_EQ(dev.device_info().header(), 8U);
    // create does not reset what the sensor reported.
    dev.create("b.pcap", "", 0, 0, 0);
    EXPECT_EQ(dev.device_info().header(), 8U);
}

TEST_F(LidarDeviceTest, QueuedCopyIsIndependentOfTheLibrarysRecord) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    auto record = fake::MakeCloud(1, 3);
    record.label = "a label well beyond fifteen characters";
    dev.OnPointCloud(lib().latest, record);
    // The library may reuse or change its record as soon as the callback returns, so these edits
    // must not show in the queued frame. Its first x stays 1, the stamp that MakeCloud wrote
    // there.
    record.points[0].x = -1;
    record.points.clear();
    auto cloud = dev.capture();
    ASSERT_EQ(cloud.value().points.size(), 3U);
    EXPECT_EQ(cloud.value().points[0].x, 1.0);
    EXPECT_EQ(cloud.value().label, "a label well beyond fifteen characters");
}

}  // namespace

namespace {

TEST_F(LidarDeviceTest, AlgorithmReplacementOrderAndTeardown) {
    {
        LidarDevice dev;
        EXPECT_THROW(dev.parse_algo_config("a"), std::runtime_error);  // no device yet
        EXPECT_TRUE(lib().Calls().empty());
        dev.create("a.pcap", "", 0, 0, 4);
        lib().Take();
        // The 4 in the log is the lidar type given to create, which parse_algo_config passes on
        // with the text. The new algorithm is made first, then handed to the device, and only then
        // is the old one destroyed, so the device never points at a destroyed algorithm.
        EXPECT_TRUE(dev.parse_algo_config("first"));
        EXPECT_TRUE(dev.parse_algo_config("second"));
        // The device holds the second before the first goes.
        EXPECT_EQ(lib().Take(), (Calls{"AlgoCreate(4,first)", "dev1.SetAlgo(algo1)", "AlgoCreate(4,second)",
                                       "dev1.SetAlgo(algo2)", "algo1.~"}));
        lib().script.algo_throws = true;
        EXPECT_THROW(dev.parse_algo_config("bad"), std::invalid_argument);
        EXPECT_EQ(lib().Take(), (Calls{"AlgoCreate(4,bad)"}));  // device and algo untouched
        lib().script.algo_throws = false;
        // A second create does not hand the algorithm to the new device.
        dev.create("b.pcap", "", 0, 0, 2);
        EXPECT_EQ(lib().Take(), (Calls{"Create(b.pcap,,0,0,observer,2,false,0)", "dev1.~"}));
    }
    // The device goes before the algorithm it used.
    EXPECT_EQ(lib().Take(), (Calls{"dev2.~", "algo2.~"}));
}

// A null algorithm, unlike an exception, does replace the previous one: the device is given null
// before algo1 is destroyed, and the caller learns of it only through the false result.
TEST_F(LidarDeviceTest, NoAlgorithmObjectIsReportedAsFailure) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    EXPECT_TRUE(dev.parse_algo_config("first"));
    lib().Take();
    lib().script.algo_returns_null = true;
    EXPECT_FALSE(dev.parse_algo_config("unusable"));
    EXPECT_EQ(lib().Take(), (Calls{"AlgoCreate(0,unusable)", "dev1.SetAlgo(null)", "algo1.~"}));
}

}  // namespace
