// ILidarDevice::Create's checks and errors, and the settings a recording
// device applies to its frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "support/recordings.h"

namespace {

using namespace support;
using kalvix::ILidarDevice;
using kalvix::LidarType;

// Checks how devices are created from recordings and how their settings act, using small capture
// files written into a scratch directory. Create is run over a table of bad arguments and must
// throw the listed exception kind with the listed text, after which the accepted limits are tried.
// The settings tests play a recording to its end and compare the point count of each cloud the
// observer collected. In all playbacks the wait for the end-of-recording exception comes before
// the clouds are read, so the counts cover the whole file.
enum class Throws { Runtime, InvalidArgument };

TEST(Create, RefusesWhatItCannotOpenWithAClearMessage) {
    ScratchDir dir;
    const std::string good = dir.File("good.pcap");
    // A readable recording, so that the port, type and observer cases below can fail only through
    // the one argument they get wrong.
    WriteSimple(good, 2, 5, kMs);
    const std::string empty = dir.File("empty.pcap");
    std::ofstream(empty).close();
    const std::string text = dir.File("notes.pcap");
    // The temporary stream is destroyed at the end of this statement, which flushes the text to
    // disk before Create reads the file.
    std::ofstream(text) << "these are notes, not a capture of anything at all\n";
    Observer observer;

    struct Case {
        const char* name;
        std::string source;
        int point_port;
        int info_port;
        int type;
        bool null_observer;
        Throws kind;
        // Each part must occur somewhere in the message, in no particular order; the text around
        // the parts is free to change.
        std::vector<std::string> message_parts;
    };
    // Types are plain integers so that values outside the enumeration, 5 and -1, can be listed. In
    // the non-UTF-8 name, the raw byte FF must appear in the message as the four characters \xff.
    const std::vector<Case> cases = {
        {"missing file", dir.File("none.pcap"), 0, 0, 0, false, Throws::Runtime, {dir.File("none.pcap")}},
        {"missing file whose name is not UTF-8",
         dir.File("r\xFFn.pcap"),
         0,
         0,
         0,
         false,
         Throws::Runtime,
         {dir.File("r\\xffn.pcap") + ": no such file"}},
        {"empty file", empty, 0, 0, 0, false, Throws::Runtime, {empty}},
        {"not a capture", text, 0, 0, 0, false, Throws::Runtime, {text}},
        {"address with a 0 octet",
         "192.168.0.10",
         0,
         0,
         0,
         false,
         Throws::Runtime,
         {"192.168.0.10: no such recording", "0 octet", "recording path"}},
        {"address with a leading zero", "10.1.1.01", 0, 0, 0, false, Throws::Runtime, {"10.1.1.01: no such recording"}},
        {"live sensor without a host address",
         "10.1.1.1",
         0,
         0,
         0,
         false,
         Throws::InvalidArgument,
         {"10.1.1.1", "live"}},
        {"negative port", good, -1, 0, 0, false, Throws::InvalidArgument, {"-1"}},
        {"port too large", good, 0, 65536, 0, false, Throws::InvalidArgument, {"65536"}},
        {"unknown type", good, 0, 0, 5, false, Throws::InvalidArgument, {"unknown sensor type 5"}},
        {"negative type", good, 0, 0, -1, false, Throws::InvalidArgument, {"unknown sensor type -1"}},
        {"no observer", good, 0, 0, 0, true, Throws::InvalidArgument, {"observer"}},
    };
    for (const Case& c : cases) {
        try {
            ILidarDevice::Create(c.source, "", c.point_port, c.info_port, c.null_observer ? nullptr : &observer,
                                 static_cast<LidarType>(c.type), false, 0);
            // Reached only when Create returned. The failure is non-fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& e) {
            // invalid_argument derives from logic_error, not runtime_error, so the two handlers
            // never overlap and the kind check shows which family was thrown. An exception of
            // another type leaves the loop and fails the test.
            EXPECT_EQ(c.kind, Throws::InvalidArgument) << c.name << ": " << e.what();
            for (const std::string& part : c.message_parts) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.name << ": " << e.what();
            }
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.kind, Throws::Runtime) << c.name << ": " << e.what();
            for (const std::string& part : c.message_parts) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.name << ": " << e.what();
            }
        }
    }

    // The edges that are accepted: every port up to 65535, every model.
    for (int type = 0; type <= 4; ++type) {
        EXPECT_NO_THROW(ILidarDevice::Create(good, "", 65535, 0, &observer, static_cast<LidarType>(type), true, 7));
    }
    // A file named like a refused address opens as the recording it is.
    const std::string cwd_named = "192.168.0.10";
    std::filesystem::copy_file(good, dir.File(cwd_named));
    EXPECT_NO_THROW(ILidarDevice::Create(dir.File(cwd_named), "", 0, 0, &observer, LidarType::Any, false, 0));
    // Neither the refused calls nor the devices created without being started may have called the
    // observer.
    EXPECT_EQ(observer.Callbacks(), 0U);
}

TEST(Create, ParsePcapFailsOnARecordingWithoutFramesOfOurs) {
    ScratchDir dir;
    const std::string path = dir.File("foreign.pcap");
    {
        RecordingWriter w(path);
        w.DeviceInfo(1, kStart);
        // A packet of 80 equal bytes that must not be counted as a frame; with the device
        // information before it, the file is a valid capture holding zero frames.
        w.Raw(kStart + kMs, std::vector<uint8_t>(80, 0x42));
        w.Close();
    }
    Observer observer;
    auto device = Open(path, &observer);
    EXPECT_FALSE(device->ParsePcap());
    EXPECT_EQ(device->QueryTotalFrames(), 0);
    EXPECT_TRUE(observer.Notifies().empty());
    // Playing it still hands out the device information and reports the end.
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    EXPECT_EQ(observer.DeviceInfoNumbers(), std::vector<uint32_t>{1});
    EXPECT_TRUE(observer.Clouds().empty());
}

// Cuts a cloud to at most its first n_ points and sets the width to the resulting count: 50 points
// with a limit of 3 become 3, while 2 points stay 2. Processing leaves the object unchanged, so
// one instance can serve several frames.
class KeepFirstPoints final : public kalvix::ILidarAlgo {
public:
    explicit KeepFirstPoints(std::size_t n) : n_(n) {}
    LidarType QueryLidarType() const override { return LidarType::Any; }
    std::string Describe() const override { return "keeps the first points"; }
    void Process(kalvix::RawPointCloud& cloud) const override {
        if (cloud.points.size() > n_) {
            cloud.points.resize(n_);
        }
        cloud.width = static_cast<uint32_t>(cloud.points.size());
    }

private:
    std::size_t n_;
};

// Settings stored and read back, applied to the points of frames read after
// them; frames whose points are all filtered out still arrive, empty.
TEST(Settings, ApplyToTheFramesThatFollowAndReadBack) {
    ScratchDir dir;
    const std::string path = dir.File("settings.pcap");
    WriteSimple(path, 6, 50, 10 * kMs);  // ranges from 1 m, azimuths spread, echo 1

    struct Case {
        const char* name;
        std::function<void(ILidarDevice&)> apply;
        std::size_t points;  // per frame
    };
    // Handed to the device by address, so it is declared outside the loop and outlives every
    // device that uses it.
    KeepFirstPoints algo(3);
    const std::vector<Case> cases = {
        {"defaults", [](ILidarDevice&) {}, 50},
        {"distance excludes all", [](ILidarDevice& d) { d.SetDistanceRange(100.0, 200.0); }, 0},
        {"distance includes all", [](ILidarDevice& d) { d.SetDistanceRange(0.5, 2.0); }, 50},
        {"angle excludes all", [](ILidarDevice& d) { d.SetAngleRange(359.0, 359.5); }, 0},
        {"echo 2 only", [](ILidarDevice& d) { d.SetEchoNum(2); }, 0},
        {"echo 1 only", [](ILidarDevice& d) { d.SetEchoNum(1); }, 50},
        {"algorithm", [&](ILidarDevice& d) { d.SetAlgo(&algo); }, 3},
    };
    for (const Case& c : cases) {
        // A new observer and device for each case, so that no setting or cloud carries over from
        // the one before.
        Observer observer;
        auto device = Open(path, &observer);
        device->SetPlayRate(0.0F);
        c.apply(*device);
        ASSERT_TRUE(device->Start(true));
        ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording)) << c.name;
        const auto clouds = observer.Clouds();
        // Without this check a playback that dropped its empty frames would pass the zero-point
        // cases, as the loop below would have nothing to compare.
        ASSERT_EQ(clouds.size(), 6U) << c.name;
        for (const CloudSeen& cloud : clouds) {
            EXPECT_EQ(cloud.points, c.points) << c.name;
        }
    }

    Observer observer;
    auto device = Open(path, &observer);
    device->SetDistanceRange(1.5, 80.0);
    // The lower bound is above the upper one; the pair must read back in the order given, not
    // sorted.
    device->SetAngleRange(300.0, 60.0);
    device->SetEchoNum(2);
    device->SetMirrorVerticalAngleOffset(0.5F, -0.25F, 1.0F);
    device->SetFrameTimeout(250);
    // Both queries reuse these variables. The expected pairs differ from each other and from zero,
    // so a query that writes nothing is caught.
    double lo = 0;
    double hi = 0;
    device->QueryDistanceRange(lo, hi);
    EXPECT_EQ(lo, 1.5);
    EXPECT_EQ(hi, 80.0);
    device->QueryAngleRange(lo, hi);
    EXPECT_EQ(lo, 300.0);
    EXPECT_EQ(hi, 60.0);
    EXPECT_EQ(device->QueryEchoNum(), 2);
    float a = 0;
    float b = 0;
    float c = 0;
    device->QueryMirrorVerticalAngleOffset(a, b, c);
    EXPECT_EQ(a, 0.5F);
    EXPECT_EQ(b, -0.25F);
    EXPECT_EQ(c, 1.0F);
    device->SetPlayRate(2.5F);
    EXPECT_EQ(device->QueryPlayRate(), 2.5F);
    EXPECT_FALSE(device->IsPlaying());
}

// A change made while paused inside a callback applies from the next frame read.
TEST(Settings, AChangeWhilePausedAppliesToTheNextFrame) {
    ScratchDir dir;
    const std::string path = dir.File("change.pcap");
    WriteSimple(path, 6, 50, 10 * kMs);
    Observer observer;
    observer.on_cloud = [](const ILidarDevice* device, std::size_t count) {
        // The count includes the current cloud, so playback pauses during the third callback.
        if (count == 3) {
            const_cast<ILidarDevice*>(device)->SetPlaying(false);
        }
    };
    auto device = Open(path, &observer);
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForClouds(3));
    // The third cloud may be counted before its callback has paused the player, so the pause
    // itself is awaited.
    ASSERT_TRUE(Eventually([&] { return !device->IsPlaying(); }));
    // Must come before playback resumes; otherwise the fourth frame could go out with its 50
    // points.
    device->SetDistanceRange(100.0, 200.0);
    device->SetPlaying(true);
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    std::vector<std::size_t> points;
    for (const CloudSeen& cloud : observer.Clouds()) {
        points.push_back(cloud.points);
    }
    // Three frames handed out before the change keep 50 points; the other three arrive empty.
    EXPECT_EQ(points, (std::vector<std::size_t>{50, 50, 50, 0, 0, 0}));
}

}  // namespace
