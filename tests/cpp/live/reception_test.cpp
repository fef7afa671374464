// What a live device makes of the datagrams that reach it: frames in order,
// device information, what it drops and counts, incomplete frames, the
// counter's wrap, pausing, and the settings and algorithm it applies.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/live_sensor.h"

namespace {

using namespace support;
using kalvix::DeviceStatistics;
using kalvix::LidarType;
using kalvix::devlib::LiveDevice;

// SetUp picks ports only; each test creates its own device, through Open or directly, because the
// configuration and the play state at Start differ from test to test.
class Reception : public ::testing::Test {
protected:
    // The device gets the fixture's observer by address, so observer_ has to outlive it. A setting
    // that belongs in the configuration, such as the receive mode, must be filled in before this
    // call.
    void Open(const kalvix::devlib::LiveConfig& config) {
        device_ = std::make_unique<LiveDevice>(config, &observer_);
        ASSERT_TRUE(device_->Start(true));
    }
    void SetUp() override {
        // Both ports come from one call because FreePorts promises distinct ports only within a
        // call. Two calls could return the same one, and the device would then serve both kinds of
        // datagram on a single port.
        const std::vector<uint16_t> ports = FreePorts(2);
        point_port_ = ports[0];
        info_port_ = ports[1];
    }
    void TearDown() override {
        // The order matters: the device goes while observer_ is still there to take a last
        // callback, and DeviceGone marks the moment from which any further callback counts as
        // late.
        device_.reset();
        observer_.DeviceGone();
    }

    uint16_t point_port_ = 0;
    uint16_t info_port_ = 0;
    Observer observer_;
    Sender sensor_;
    // Declared after observer_, so that it is also destroyed before it if TearDown has not
    // released it. The concrete type is kept because the tests ask for BatchedReceive and
    // CoalescedReceive.
    std::unique_ptr<LiveDevice> device_;
};

// Batched receive and the one-datagram-per-call fallback, with the kernel
// coalescing datagrams or not, must agree exactly.
class ReceiveModes : public Reception, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ReceiveModes, DeliversCompleteFramesInOrderAndDeviceInformation) {
    kalvix::devlib::LiveConfig config = Config(point_port_, info_port_);
    config.batched_receive = std::get<0>(GetParam());
    config.coalesced_receive = std::get<1>(GetParam());
    Open(config);
    // Without this check a silent fallback to the other receive path would pass unnoticed, since
    // both paths must give the same results.
    EXPECT_EQ(device_->BatchedReceive(), config.batched_receive);

    sensor_.Send(info_port_, DeviceInfoDatagram(7));
    constexpr uint32_t kFirst = 40;
    constexpr int kFrames = 6;
    for (uint32_t f = kFirst; f < kFirst + kFrames; ++f) {
        sensor_.Frame(point_port_, f, 3);
    }
    ASSERT_TRUE(observer_.WaitForClouds(kFrames));
    // Device information travels on its own port, so the clouds having arrived does not show that
    // it has; it needs a wait of its own.
    ASSERT_TRUE(observer_.WaitUntil([&] { return !observer_.infos_.empty(); }));

    const std::vector<CloudSeen> clouds = observer_.Clouds();
    ASSERT_EQ(clouds.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clouds[i].counter, kFirst + static_cast<uint32_t>(i));
        EXPECT_EQ(clouds[i].points, 3U * 89U);
        EXPECT_EQ(clouds[i].label, "KL32");
        EXPECT_EQ(clouds[i].incomplete_so_far, 0U);
    }
    EXPECT_EQ(observer_.DeviceInfoNumbers(), std::vector<uint32_t>{7});

    // 19 is one device information datagram plus 6 frames of 3 packets. Waiting for the total
    // first means the counters compared below already cover everything that was sent.
    ASSERT_TRUE(WaitForStats(*device_, [](const DeviceStatistics& s) { return s.packets_seen == 19; }));
    const DeviceStatistics s = device_->QueryStatistics();
    EXPECT_EQ(s.packets_accepted, 19U);
    EXPECT_EQ(s.frames_delivered, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(s.frames_incomplete, 0U);
    EXPECT_EQ(s.device_infos_delivered, 1U);
    // The counters are unsigned, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(s.skipped_address + s.skipped_bad_datagram + s.skipped_crc + s.skipped_late + s.datagrams_truncated +
                  s.ring_overflows + s.kernel_drops,
              0U);
    EXPECT_GT(s.receive_buffer_bytes, 0U);

    // What a live source makes of the recording controls.
    EXPECT_TRUE(device_->IsLive());
    EXPECT_TRUE(device_->IsPlaying());
    EXPECT_FALSE(device_->ParsePcap());
    EXPECT_EQ(device_->QueryTotalFrames(), 0);
    // The current frame is the number of frames delivered, 6, and not the sensor's counter, which
    // has reached 45 by now. The total stays 0.
    EXPECT_EQ(device_->QueryCurrentFrame(), kFrames);
    device_->SetPlayRate(2.5F);
    EXPECT_EQ(device_->QueryPlayRate(), 2.5F);
    // Frame 46, the next in sequence, must still come through after the seek and the changed play
    // rate.
    device_->Seek(1);
    sensor_.Frame(point_port_, kFirst + kFrames, 1);
    ASSERT_TRUE(observer_.WaitForClouds(kFrames + 1));
    EXPECT_EQ(observer_.Clouds().back().counter, kFirst + kFrames) << "a seek changes nothing live";
    EXPECT_EQ(device_->QueryLidarType(), LidarType::KL32);
}

// Combine yields four instances, from BatchedCoalesced to OneByOneSingle. The instantiation covers
// each TEST_P of ReceiveModes, including the one defined below it.
INSTANTIATE_TEST_SUITE_P(Live, ReceiveModes, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "Batched" : "OneByOne") +
                                    (std::get<1>(info.param) ? "Coalesced" : "Single");
                         });

// A slot keeps less than a receive buffer takes: a datagram longer than a
// slot but within a receive buffer is refused whole as too long, one beyond
// a receive buffer as truncated, and neither touches the slots of the
// datagrams around it (the frame they are sent into arrives intact).
TEST_P(ReceiveModes, DatagramsLongerThanASlotAreRefusedAndTouchNoOther) {
    kalvix::devlib::LiveConfig config = Config(point_port_, 0);
    config.batched_receive = std::get<0>(GetParam());
    config.coalesced_receive = std::get<1>(GetParam());
    Open(config);
    // The sizes meet at the limit of a receive buffer: 2048 bytes is still read whole and refused
    // for its length, while 2049 is already cut and counted as truncated.
    const std::vector<std::size_t> too_long = {1473, 1537, 2000, 2048};
    const std::vector<std::size_t> truncated = {2049, 4000};
    std::vector<std::size_t> sizes = too_long;
    sizes.insert(sizes.end(), truncated.begin(), truncated.end());
    // All sent before the device reads any, so that they share its batches.
    constexpr uint32_t kCounter = 3;
    // Six long datagrams need seven valid ones around them, so that each long one has a valid
    // neighbour on both sides and the frame still ends with a valid, flagged packet.
    const int packets = static_cast<int>(sizes.size()) + 1;
    for (int k = 0; k < packets; ++k) {
        PacketSpec spec;
        spec.counter = kCounter;
        spec.index = static_cast<uint16_t>(k);
        spec.last = k == packets - 1;
        const std::vector<uint8_t> valid = PointsDatagram(spec);
        sensor_.Send(point_port_, valid);
        if (k < static_cast<int>(sizes.size())) {
            std::vector<uint8_t> longer = valid;
            // The long datagram repeats the counter and index of the valid one just sent, and
            // Reseal gives it a matching CRC. Its length is therefore the only ground for refusing
            // it, and skipped_crc has to stay 0.
            longer.resize(sizes[static_cast<std::size_t>(k)], 0xA5);
            Reseal(longer);
            sensor_.Send(point_port_, longer);
        }
    }
    ASSERT_TRUE(observer_.WaitForClouds(1));
    ASSERT_TRUE(WaitForStats(*device_, [&](const DeviceStatistics& s) {
        // 7 valid and 6 long datagrams make 13; refused and truncated ones count as seen too.
        return s.packets_seen == static_cast<uint64_t>(packets) + sizes.size();
    }));
    const DeviceStatistics s = device_->QueryStatistics();
    EXPECT_EQ(observer_.Clouds().back().counter, kCounter);
    // 7 packets of 89 points make 623. A long datagram that spilled into a neighbour's slot would
    // show here as missing points or below as a CRC failure.
    EXPECT_EQ(observer_.Clouds().back().points, static_cast<std::size_t>(packets) * 89U);
    EXPECT_EQ(s.packets_accepted, static_cast<uint64_t>(packets));
    EXPECT_EQ(s.frames_incomplete, 0U);
    EXPECT_EQ(s.skipped_bad_datagram, too_long.size());
    EXPECT_EQ(s.datagrams_truncated, truncated.size());
    EXPECT_EQ(s.skipped_crc + s.ring_overflows + s.kernel_drops, 0U);
}

// Runs of datagrams sent at once reach the device in one piece where the
// kernel coalesces them; each datagram of a run is still checked, counted
// and placed on its own, exactly as when the kernel hands them over one by
// one: the last shorter, a bad one inside a run, runs of another sender,
// and datagrams longer than a slot.
class Runs : public Reception, public ::testing::WithParamInterface<bool> {};

TEST_P(Runs, EachDatagramOfARunIsTakenOnItsOwn) {
    kalvix::devlib::LiveConfig config = Config(point_port_, info_port_);
    config.coalesced_receive = GetParam();
    Open(config);
    // Builds one frame of full + 1 datagrams: `full` of them with 89 points, then the flagged last
    // one with last_points. run(1, 5, 30) gives indexes 0 to 5 and 5 * 89 + 30 = 475 points. The
    // last may be shorter than the rest, but not longer, if the run is to be sent segmented.
    auto run = [](uint32_t counter, int full, int last_points) {
        std::vector<std::vector<uint8_t>> out;
        for (int k = 0; k <= full; ++k) {
            PacketSpec spec;
            spec.counter = counter;
            spec.index = static_cast<uint16_t>(k);
            spec.last = k == full;
            spec.points = k == full ? last_points : 89;
            out.push_back(PointsDatagram(spec));
        }
        return out;
    };
    // The first run doubles as a probe for segmented sending. Once it has gone out, the later runs
    // are asserted instead of skipped.
    if (!sensor_.SendRun(point_port_, run(1, 5, 30))) {
        GTEST_SKIP() << "this kernel cannot send segmented";
    }
    std::vector<std::vector<uint8_t>> second = run(2, 6, 89);
    // The byte is flipped after PointsDatagram computed the CRC, and there is no Reseal. Only
    // index 3 of the seven is lost, so frame 2 still comes out, incomplete, with 6 * 89 = 534
    // points.
    second[3][wire::kHeaderSize + 5] ^= 0x40;  // its CRC no longer matches
    ASSERT_TRUE(sensor_.SendRun(point_port_, second));
    Sender stranger(kStranger);
    // These ten datagrams are valid in all but their source address. If one were let through,
    // counter 3 would turn up among the clouds.
    ASSERT_TRUE(stranger.SendRun(point_port_, run(3, 9, 89)));
    // At 3000 bytes each of the three exceeds a receive buffer, so they count as truncated and not
    // as bad datagrams.
    const std::vector<std::vector<uint8_t>> oversized(3, std::vector<uint8_t>(3000, 0x5A));
    ASSERT_TRUE(sensor_.SendRun(point_port_, oversized));
    // A good run after the oversized ones shows that they left nothing behind that disturbs later
    // datagrams.
    ASSERT_TRUE(sensor_.SendRun(point_port_, run(4, 2, 1)));

    ASSERT_TRUE(observer_.WaitForClouds(3));
    // The terms follow the order of sending, 29 in all. They are accounted for below as 15
    // accepted, 1 with a bad CRC, 10 from the other address and 3 truncated.
    ASSERT_TRUE(WaitForStats(*device_, [](const DeviceStatistics& s) { return s.packets_seen == 6 + 7 + 10 + 3 + 3; }));
    const std::vector<CloudSeen> clouds = observer_.Clouds();
    ASSERT_EQ(clouds.size(), 3U);
    EXPECT_EQ(clouds[0].counter, 1U);
    EXPECT_EQ(clouds[0].points, 5U * 89U + 30U);
    EXPECT_EQ(clouds[1].counter, 2U);
    EXPECT_EQ(clouds[1].points, 6U * 89U) << "the datagram with the bad CRC, and only it, is missing";
    EXPECT_EQ(clouds[2].counter, 4U);
    EXPECT_EQ(clouds[2].points, 2U * 89U + 1U);
    const DeviceStatistics s = device_->QueryStatistics();
    EXPECT_EQ(s.packets_accepted, 6U + 6U + 3U);
    EXPECT_EQ(s.skipped_crc, 1U);
    EXPECT_EQ(s.skipped_address, 10U);
    EXPECT_EQ(s.datagrams_truncated, 3U);
    // The one incomplete frame is frame 2, which lost a packet to its CRC. The stranger's
    // datagrams must not open a frame of their own.
    EXPECT_EQ(s.frames_incomplete, 1U);
    EXPECT_EQ(s.skipped_bad_datagram + s.skipped_late + s.ring_overflows + s.kernel_drops, 0U);
    // The counts above are the same in both modes, so only this shows that the device ran in the
    // mode the parameter asked for.
    if (GetParam()) {
        EXPECT_TRUE(device_->CoalescedReceive()) << "UDP GRO is on Linux since 5.0";
    } else {
        EXPECT_FALSE(device_->CoalescedReceive());
    }
}

INSTANTIATE_TEST_SUITE_P(Live, Runs, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Coalesced" : "Single";
});

TEST_F(Reception, DropsAndCountsWhatItCannotUse) {
    Open(Config(point_port_, info_port_));
    PacketSpec good;
    // A whole frame in one packet, the base for most of the bad datagrams below. It is also sent
    // unchanged from the foreign address, where the sender is all that is wrong with it.
    good.counter = 1;
    good.last = true;
    const std::vector<uint8_t> valid = PointsDatagram(good);

    std::vector<uint8_t> extra_byte = valid;
    extra_byte.push_back(0);
    // Resealed so that the CRC matches and the surplus byte is the only defect; otherwise the case
    // could end up in skipped_crc. The same goes for too_long and long_text.
    Reseal(extra_byte);
    std::vector<uint8_t> corrupt = valid;
    // Deliberately not resealed: the stale CRC is what this case is about.
    corrupt[100] ^= 0x40;
    std::vector<uint8_t> too_long = valid;  // fits a receive buffer, beyond the largest datagram
    too_long.resize(1500, 0);
    Reseal(too_long);
    PacketSpec other_model = good;
    other_model.model = static_cast<uint16_t>(LidarType::KL64);
    std::vector<uint8_t> long_text = DeviceInfoDatagram(3);
    long_text[40 + 14] = 65;  // PS version text length beyond its 64 bytes
    Reseal(long_text);

    using Counter = uint64_t DeviceStatistics::*;
    // `counter` points to the one member of DeviceStatistics that the datagram must raise, which
    // lets a single loop check all the cases.
    struct Case {
        const char* name;
        const char* from;
        std::vector<uint8_t> datagram;
        uint16_t port;
        Counter counter;
    };
    // The 20-byte and 4000-byte datagrams are not resealed, yet they are expected under their
    // length and not under skipped_crc. A new case needs exactly one counter that grows by one.
    const std::vector<Case> cases = {
        {"foreign sender", kStranger, valid, point_port_, &DeviceStatistics::skipped_address},
        {"shorter than a header", kSensor, std::vector<uint8_t>(valid.begin(), valid.begin() + 20), point_port_,
         &DeviceStatistics::skipped_bad_datagram},
        {"one byte more than its points", kSensor, extra_byte, point_port_, &DeviceStatistics::skipped_bad_datagram},
        {"longer than any datagram", kSensor, too_long, point_port_, &DeviceStatistics::skipped_bad_datagram},
        {"longer than a receive buffer", kSensor, std::vector<uint8_t>(4000, 0x5A), point_port_,
         &DeviceStatistics::datagrams_truncated},
        {"corrupt", kSensor, corrupt, point_port_, &DeviceStatistics::skipped_crc},
        {"another model", kSensor, PointsDatagram(other_model), point_port_, &DeviceStatistics::skipped_bad_datagram},
        {"device information text too long", kSensor, long_text, info_port_, &DeviceStatistics::skipped_bad_datagram},
    };
    // All of these are compared in each case, so a drop that is counted twice or under the wrong
    // reason fails. A counter used in the table has to be listed here too.
    const std::vector<Counter> skips = {&DeviceStatistics::skipped_address, &DeviceStatistics::skipped_bad_datagram,
                                        &DeviceStatistics::skipped_crc, &DeviceStatistics::skipped_late,
                                        &DeviceStatistics::datagrams_truncated};
    // The good frames run from 100 to 107 over the eight cases, well ahead of the counter 1 in the
    // bad points datagrams, so none of them can look late.
    uint32_t counter = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This snapshot is settled, because the previous round ended only after both of its
        // datagrams had been counted.
        const DeviceStatistics before = device_->QueryStatistics();
        const std::size_t clouds = observer_.Clouds().size();
        Sender(c.from).Send(c.port, c.datagram);
        sensor_.Frame(point_port_, counter++, 1);  // a good frame after it: reception goes on
        ASSERT_TRUE(observer_.WaitForClouds(clouds + 1));
        // The cloud alone is not enough to wait for: the bad datagram may go to the other port and
        // be read after the good one. Both have to be counted before the differences are taken.
        ASSERT_TRUE(WaitForStats(*device_,
                                 [&](const DeviceStatistics& s) { return s.packets_seen == before.packets_seen + 2; }));
        const DeviceStatistics after = device_->QueryStatistics();
        for (const Counter skip : skips) {
            EXPECT_EQ(after.*skip - before.*skip, skip == c.counter ? 1U : 0U);
        }
        EXPECT_EQ(after.packets_accepted - before.packets_accepted, 1U);
        EXPECT_EQ(observer_.Clouds().back().points, 89U);
    }
    EXPECT_TRUE(observer_.DeviceInfoNumbers().empty());
}

TEST_F(Reception, MissingPacketsGiveIncompleteFramesOnTheNextFrameOrTheTimeout) {
    Open(Config(point_port_, 0));
    device_->SetFrameTimeout(50);
    EXPECT_EQ(device_->QueryFrameTimeout(), 50);

    // Packets 0 and 2 arrive, 178 points, and nothing marks the end of the frame.
    sensor_.Frame(point_port_, 1, 3, {1}, false);  // a gap and no last packet
    sensor_.Frame(point_port_, 2, 3);              // hands frame 1 out
    ASSERT_TRUE(observer_.WaitForClouds(2));

    // Taken before sending, so the measured time includes the device's whole wait and cannot come
    // out shorter than the timeout.
    const auto sent = std::chrono::steady_clock::now();
    sensor_.Frame(point_port_, 3, 2, {}, false);  // the rest never comes
    ASSERT_TRUE(observer_.WaitForClouds(3));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(50)) << "before its timeout";

    // The packet that frame 3 was waiting for, sent after the frame has been handed out. It must
    // count as late, and neither extend that cloud nor produce a second one for counter 3.
    PacketSpec straggler;
    straggler.counter = 3;
    straggler.index = 2;
    straggler.last = true;
    sensor_.Send(point_port_, PointsDatagram(straggler));
    ASSERT_TRUE(WaitForStats(*device_, [](const DeviceStatistics& s) { return s.skipped_late == 1; }));

    // With the timeout off, a frame waits for the next one however long it takes.
    device_->SetFrameTimeout(0);
    sensor_.Frame(point_port_, 4, 2, {}, false);
    // 9 is 2 + 3 + 2 + 2 packets of frames 1 to 4; the late one is not accepted. Waiting for it
    // ensures that frame 4 is already in the device when the pause begins, which lasts four times
    // the former timeout.
    ASSERT_TRUE(WaitForStats(*device_, [](const DeviceStatistics& s) { return s.packets_accepted == 9; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(observer_.Clouds().size(), 3U);
    sensor_.Frame(point_port_, 5, 1);
    // Frame 5 brings two clouds: it pushes out the unfinished frame 4 and is complete itself with
    // its single packet.
    ASSERT_TRUE(observer_.WaitForClouds(5));

    const std::vector<CloudSeen> clouds = observer_.Clouds();
    const std::vector<uint32_t> counters = {clouds[0].counter, clouds[1].counter, clouds[2].counter, clouds[3].counter,
                                            clouds[4].counter};
    EXPECT_EQ(counters, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(clouds[0].points, 2U * 89U);
    EXPECT_EQ(clouds[2].points, 2U * 89U);
    const std::vector<uint64_t> incomplete = {clouds[0].incomplete_so_far, clouds[1].incomplete_so_far,
                                              clouds[2].incomplete_so_far, clouds[3].incomplete_so_far,
                                              clouds[4].incomplete_so_far};
    // Frames 1, 3 and 4 are incomplete, and each is already counted when its own cloud is handed
    // over: 1 after frame 1, still 1 after frame 2, then 2, 3 and 3.
    EXPECT_EQ(incomplete, (std::vector<uint64_t>{1, 1, 2, 3, 3}));
}

TEST_F(Reception, FrameCounterWrapsAround) {
    Open(Config(point_port_, 0));
    // Read as plain numbers, 0 is older than 0xFFFFFFFF; modulo 2^32 it is one step ahead. A plain
    // comparison would drop the last two frames as late, which the check on skipped_late rules
    // out.
    const std::vector<uint32_t> counters = {0xFFFFFFFEU, 0xFFFFFFFFU, 0U, 1U};
    for (const uint32_t c : counters) {
        sensor_.Frame(point_port_, c, 2);
    }
    ASSERT_TRUE(observer_.WaitForClouds(counters.size()));
    std::vector<uint32_t> seen;
    for (const CloudSeen& c : observer_.Clouds()) {
        seen.push_back(c.counter);
        EXPECT_EQ(c.points, 2U * 89U);
    }
    EXPECT_EQ(seen, counters);
    const DeviceStatistics s = device_->QueryStatistics();
    EXPECT_EQ(s.frames_incomplete, 0U);
    EXPECT_EQ(s.skipped_late, 0U);
}

TEST_F(Reception, PausedDeviceKeepsReceivingAndDeliversNothing) {
    // Open is not used here because it starts the device playing, and this test needs
    // Start(false).
    device_ = std::make_unique<LiveDevice>(Config(point_port_, point_port_), &observer_);
    ASSERT_TRUE(device_->Start(false));
    EXPECT_FALSE(device_->IsPlaying());
    sensor_.Send(point_port_, DeviceInfoDatagram(1));  // the one port serves both kinds
    sensor_.Frame(point_port_, 1, 2);
    sensor_.Frame(point_port_, 2, 2);
    // Withheld frames are assembled and counted first, so this wait shows that reception ran on
    // while paused. The 5 accepted are one device information datagram and two frames of two
    // packets.
    ASSERT_TRUE(WaitForStats(*device_, [](const DeviceStatistics& s) { return s.frames_withheld == 2; }));
    EXPECT_EQ(device_->QueryStatistics().packets_accepted, 5U);
    EXPECT_TRUE(observer_.Clouds().empty());
    EXPECT_TRUE(observer_.DeviceInfoNumbers().empty());

    device_->SetPlaying(true);
    EXPECT_TRUE(device_->IsPlaying());
    sensor_.Send(point_port_, DeviceInfoDatagram(2));
    sensor_.Frame(point_port_, 3, 2);
    ASSERT_TRUE(observer_.WaitForClouds(1));
    // What was withheld is gone, not queued: the first cloud after resuming is frame 3, and device
    // information 1 never appears.
    EXPECT_EQ(observer_.Clouds().front().counter, 3U);
    EXPECT_EQ(observer_.DeviceInfoNumbers(), std::vector<uint32_t>{2});
}

// Keeps the first point of each frame and names the frame after itself.
class FirstPointAlgo final : public kalvix::ILidarAlgo {
public:
    LidarType QueryLidarType() const override { return LidarType::KL32; }
    std::string Describe() const override { return "first point"; }
    void Process(kalvix::RawPointCloud& cloud) const override {
        // The minimum keeps an empty cloud empty, where a plain resize to 1 would invent a point.
        // The width is then set to match the points that are left.
        cloud.points.resize(std::min<std::size_t>(cloud.points.size(), 1));
        cloud.width = static_cast<uint32_t>(cloud.points.size());
        cloud.label = "first";
    }
};

TEST_F(Reception, PointSettingsAndTheAlgorithmApplyToLiveFrames) {
    Open(Config(point_port_, 0));
    uint32_t counter = 1;
    // Sends a one-packet frame of 89 points and returns its cloud, so a setting changed before the
    // call shows in the result. It uses EXPECT_TRUE because the fatal ASSERT form cannot be used
    // in a function that returns a value.
    auto next_cloud = [&] {
        const std::size_t before = observer_.Clouds().size();
        sensor_.Frame(point_port_, counter++, 1);
        EXPECT_TRUE(observer_.WaitForClouds(before + 1));
        return observer_.Clouds().back();
    };

    // Ranges 1.0000 m to 1.0088 m; echoes alternate 1, 2; facets cycle 0, 1, 2.
    device_->SetDistanceRange(1.0, 1.00495);
    EXPECT_EQ(next_cloud().points, 50U);
    // The distance range still applies, so this halves the 50: echo 2 belongs to the odd points 1
    // to 49, which are 25.
    device_->SetEchoNum(2);
    EXPECT_EQ(next_cloud().points, 25U);
    // Echo 0 lifts the filter, and the wide range lets all points through again, so the next count
    // depends on the angle alone.
    device_->SetEchoNum(0);
    device_->SetDistanceRange(0.0, 100.0);
    device_->SetAngleRange(0.0, 5.0);  // azimuths 0, 0.11, ... 9.68 degrees
    // Point 45 lies at 4.95 degrees and point 46 at 5.06, which leaves points 0 to 45.
    EXPECT_EQ(next_cloud().points, 46U);
    device_->SetAngleRange(0.0, 360.0);
    // Only facet 0 is shifted, and the first point of a packet is on facet 0, so its elevation
    // moves from -5.0 to -3.5.
    device_->SetMirrorVerticalAngleOffset(1.5F, 0.0F, 0.0F);
    EXPECT_DOUBLE_EQ(next_cloud().first_elevation, -5.0 + 1.5);

    double min = 0;
    double max = 0;
    device_->QueryDistanceRange(min, max);
    EXPECT_EQ(max, 100.0);
    device_->QueryAngleRange(min, max);
    EXPECT_EQ(max, 360.0);
    float a = 0;
    float b = 0;
    float c = 0;
    device_->QueryMirrorVerticalAngleOffset(a, b, c);
    EXPECT_EQ(a, 1.5F);
    EXPECT_EQ(device_->QueryEchoNum(), 0);

    FirstPointAlgo algo;
    device_->SetAlgo(&algo);
    const CloudSeen processed = next_cloud();
    EXPECT_EQ(processed.points, 1U);
    EXPECT_EQ(processed.label, "first");
    // algo is local to this test, while the device lives on until TearDown, so it is taken out
    // before the function returns. The full 89 points afterwards also show that no earlier filter
    // is still active.
    device_->SetAlgo(nullptr);
    EXPECT_EQ(next_cloud().points, 89U);
}

}  // namespace
