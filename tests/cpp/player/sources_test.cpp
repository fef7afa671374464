// What a recording device keeps of a capture: the sender, port and model
// filters, the capture formats, and recordings of the simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "support/recordings.h"

namespace {

using namespace support;
using kalvix::LidarType;

// One-datagram frames from the sensor, from another sender, to another port,
// of another model, and one sent to the device-information port.
TEST(SourceFilters, KeepOnlyTheChosenSenderPortsAndModelAndCountTheRest) {
    // Each datagram below is a whole frame of its own, flagged as last, so a frame is either kept
    // or lost entirely and its counter alone tells which datagram got through.
    ScratchDir dir;
    const std::string path = dir.File("mixed.pcap");
    UdpEndpoints stranger = SensorEndpoints();
    stranger.src_ip = kalvix::devlib::ParseIpv4("10.20.30.41");
    const UdpEndpoints other_port = SensorEndpoints(52999);
    const auto kl32 = static_cast<uint16_t>(LidarType::KL32);
    const auto kl64 = static_cast<uint16_t>(LidarType::KL64);
    {
        RecordingWriter w(path);
        // The time is advanced inside each call, so the first record lies 1 ms after kStart and
        // the records stay in time order.
        uint64_t t = kStart;
        w.Packet(1, 0, 5, t += kMs, true);
        w.Packet(101, 0, 5, t += kMs, true, stranger);
        w.Packet(201, 0, 5, t += kMs, true, other_port);
        w.Packet(301, 0, 5, t += kMs, true, SensorEndpoints(), kl64);
        w.Packet(2, 0, 5, t += kMs, true);
        w.DeviceInfo(7, t += kMs);
        w.Packet(102, 0, 5, t += kMs, true, stranger);
        w.Packet(202, 0, 5, t += kMs, true, other_port);
        w.Packet(302, 0, 5, t += kMs, true, SensorEndpoints(), kl64);
        w.Packet(3, 0, 5, t += kMs, true);
        // This points datagram goes to the information port. Port filters look at the destination,
        // not the content, so frame 401 survives when only the information port is chosen, and is
        // lost when only the point port is.
        w.Packet(401, 0, 5, t += kMs, true, SensorEndpoints(kInfoPort), kl32);
        w.Close();
    }
    struct Case {
        const char* name;
        std::string sender;
        int point_port;
        int info_port;
        LidarType type;
        std::vector<uint32_t> frames;
        std::size_t infos;
        uint64_t address, port, bad;
    };
    // The three skip counts and the accepted datagrams add up to the 11 written, each datagram
    // counted once. In "all", 101 and 102 fail the address, 201 and 202 the port, 301 and 302 the
    // model; four frames and one information datagram remain, 6 + 5 = 11. In "model", the
    // information datagram is among the 9 refused. A sender text that is no address filters
    // nothing.
    const std::vector<Case> cases = {
        {"none", "", 0, 0, LidarType::Any, {1, 101, 201, 301, 2, 102, 202, 302, 3, 401}, 1, 0, 0, 0},
        {"not an address", "sensor-7", 0, 0, LidarType::Any, {1, 101, 201, 301, 2, 102, 202, 302, 3, 401}, 1, 0, 0, 0},
        {"sender", "10.20.30.40", 0, 0, LidarType::Any, {1, 201, 301, 2, 202, 302, 3, 401}, 1, 2, 0, 0},
        {"point port", "", kPointPort, 0, LidarType::Any, {1, 101, 301, 2, 102, 302, 3}, 0, 0, 4, 0},
        {"both ports", "", kPointPort, kInfoPort, LidarType::Any, {1, 101, 301, 2, 102, 302, 3, 401}, 1, 0, 2, 0},
        {"information port", "", 0, kInfoPort, LidarType::Any, {401}, 1, 0, 9, 0},
        {"model", "", 0, 0, LidarType::KL64, {301, 302}, 0, 0, 0, 9},
        {"all", "10.20.30.40", kPointPort, kInfoPort, LidarType::KL32, {1, 2, 3, 401}, 1, 2, 2, 2},
    };
    for (const Case& c : cases) {
        Observer observer;
        auto device = Open(path, &observer, c.sender, c.point_port, c.info_port, c.type);
        EXPECT_EQ(device->QueryLidarType(), c.type) << c.name;
        device->SetPlayRate(0.0F);
        ASSERT_TRUE(device->ParsePcap()) << c.name;
        // The frame total is known before playback starts and already leaves out what the filters
        // refuse.
        EXPECT_EQ(device->QueryTotalFrames(), static_cast<int>(c.frames.size())) << c.name;
        ASSERT_TRUE(device->Start(true));
        // The clouds may be read only once the end was reported; earlier the list could still be
        // growing.
        ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording)) << c.name;
        EXPECT_EQ(Counters(observer.Clouds()), c.frames) << c.name;
        EXPECT_EQ(observer.DeviceInfoNumbers().size(), c.infos) << c.name;
        const kalvix::DeviceStatistics s = device->QueryStatistics();
        // Datagrams are counted as seen before any filter, so this stays 11 in every case.
        EXPECT_EQ(s.packets_seen, 11U) << c.name;
        EXPECT_EQ(s.packets_accepted, c.frames.size() + c.infos) << c.name;
        EXPECT_EQ(s.skipped_address, c.address) << c.name;
        EXPECT_EQ(s.skipped_port, c.port) << c.name;
        EXPECT_EQ(s.skipped_bad_datagram, c.bad) << c.name;
    }
}

// What one playthrough of a capture delivered, with the frame total its scan found, so that two
// captures can be compared.
struct Played {
    std::vector<CloudSeen> clouds;
    std::vector<uint32_t> infos;
    int total = 0;
};

// Plays a capture without filters. It returns a value, so it has to use EXPECT, as the ASSERT
// macros work only in functions returning void; after a failure it still returns what it gathered.
Played PlayAll(const std::string& path) {
    Observer observer;
    auto device = Open(path, &observer);
    device->SetPlayRate(0.0F);
    Played p;
    EXPECT_TRUE(device->ParsePcap()) << path;
    p.total = device->QueryTotalFrames();
    EXPECT_TRUE(device->Start(true));
    EXPECT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording)) << path;
    // Comparing the whole list makes any further exception, not just a missing end, a failure.
    EXPECT_EQ(observer.ExceptionCodes(), std::vector<int32_t>{kalvix::kExceptionEndOfRecording}) << path;
    p.clouds = observer.Clouds();
    p.infos = observer.DeviceInfoNumbers();
    return p;
}

// Runs editcap and reports whether it succeeded. A missing tool makes the shell return a nonzero
// status, so the caller sees it as a failed conversion. The arguments stay unquoted because "-F
// pcapng" must split into two words.
bool Convert(const std::string& args, const std::string& from, const std::string& to) {
    const std::string command = "editcap " + args + " '" + from + "' '" + to + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(CaptureFormats, PcapMicroAndNanosecondsAndPcapngGiveTheSameFrames) {
    ScratchDir dir;
    const std::string base = dir.File("base.pcap");
    // Writes the same nine frames with whichever options are given, so any difference in playback
    // comes from the format. Frames 0, 4 and 8 follow an information datagram with the same
    // capture time. Point counts grow from 20 to 316, which takes one to four datagrams at 89
    // points each.
    auto write = [](const std::string& path, CaptureWriterOptions options) {
        RecordingWriter w(path, options);
        for (uint32_t i = 0; i < 9; ++i) {
            if (i % 4 == 0) {
                w.DeviceInfo(i, kStart + uint64_t{i} * 40 * kMs);
            }
            FrameSpec f;
            f.counter = 70 + i;
            f.points = static_cast<int>(20 + i * 37);
            f.time_ns = kStart + uint64_t{i} * 40 * kMs;
            // Frame 5 has 205 points in datagrams of 89, 89 and 27. Leaving out index 1 makes a
            // gap inside it that every format has to reproduce.
            f.drop_packets = i == 5 ? std::vector<int>{1} : std::vector<int>{};
            w.Frame(f);
        }
        w.Close();
    };
    write(base, {});
    struct Variant {
        std::string name;
        std::string editcap;  // conversion of base, when the tool is there
        CaptureWriterOptions fallback;
    };
    CaptureWriterOptions nano;
    nano.nanosecond = true;
    CaptureWriterOptions ng;
    ng.format = CaptureWriterOptions::Format::PcapNg;
    // Copied after the format was set, so this variant is pcapng too and differs by its time
    // resolution and link header.
    CaptureWriterOptions ng_nano = ng;
    ng_nano.nanosecond = true;
    ng_nano.link = CaptureWriterOptions::Link::LinuxSll2;
    const std::vector<Variant> variants = {
        {"ns.pcap", "-F nsecpcap", nano},
        {"converted.pcapng", "-F pcapng", ng},
        {"written.pcapng", "", ng_nano},
    };
    const Played expected = PlayAll(base);
    // Without this check, two playthroughs that delivered nothing would compare as equal.
    ASSERT_EQ(expected.clouds.size(), 9U);
    EXPECT_EQ(expected.total, 9);
    for (const Variant& v : variants) {
        const std::string path = dir.File(v.name);
        // A variant without arguments, or one whose conversion failed, is written directly, so the
        // test also runs where editcap is not installed.
        if (v.editcap.empty() || !Convert(v.editcap, base, path)) {
            write(path, v.fallback);
        }
        const Played got = PlayAll(path);
        EXPECT_EQ(got.total, expected.total) << v.name;
        EXPECT_TRUE(got.clouds == expected.clouds) << v.name;
        EXPECT_EQ(got.infos, expected.infos) << v.name;
    }
}

// The simulator's recording, described frame by frame in its manifest.
TEST(SimulatorRecording, PlaysAsTheManifestDescribes) {
    // A variable that is unset or names no existing file skips the test instead of failing it.
    const char* sim = std::getenv("KALVIX_SIM");
    struct stat st {};
    if (sim == nullptr || ::stat(sim, &st) != 0) {
        GTEST_SKIP() << "KALVIX_SIM does not name the simulator";
    }
    ScratchDir dir;
    const std::string path = dir.File("sim.pcapng");
    const std::string manifest = dir.File("sim.json");
    // The first counter is 2^32 - 11, so 25 frames counted up one by one pass through the 32-bit
    // wrap.
    const std::string command = std::string("'") + sim + "' record --output '" + path +
                                "' --frames 25 --points 700 --rate 20 --format pcapng --link sll2"
                                " --first-counter 4294967285 --no-return-every 9 --manifest '" +
                                manifest + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(manifest);
    std::stringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    // The pattern relies on the order and spacing of the manifest's keys; a change there leaves no
    // matches and fails the count below. Group 2 is the stamp and group 3 the number of returns.
    const std::regex frame_pattern(
        "\\{\"index\": \\d+, \"counter\": (\\d+), \"stamp\": (\\d+), "
        "\"points\": \\d+, \"returns\": (\\d+)");
    std::vector<uint64_t> stamps;
    std::vector<std::size_t> returns;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), frame_pattern); it != std::sregex_iterator(); ++it) {
        stamps.push_back(std::stoull((*it)[2].str()));
        returns.push_back(std::stoul((*it)[3].str()));
    }
    ASSERT_EQ(stamps.size(), 25U) << json.substr(0, 2000);

    Observer observer;
    auto device = Open(path, &observer, "192.168.1.201", 0, 0, LidarType::KL32);
    device->SetPlayRate(0.0F);
    ASSERT_TRUE(device->ParsePcap());
    EXPECT_EQ(device->QueryTotalFrames(), 25);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    const std::vector<CloudSeen> clouds = observer.Clouds();
    ASSERT_EQ(clouds.size(), 25U);
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        EXPECT_EQ(clouds[i].stamp, stamps[i]) << "frame " << i;
        // The cloud is compared with the returns, not the points, because points that measured
        // nothing are not delivered.
        EXPECT_EQ(clouds[i].points, returns[i]) << "frame " << i;
    }
    EXPECT_FALSE(observer.DeviceInfoNumbers().empty());
    EXPECT_EQ(device->QueryStatistics().frames_incomplete, 0U);
}

}  // namespace
