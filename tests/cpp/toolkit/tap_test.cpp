// The datagram tap against senders of the test's own on loopback: what it
// writes is read back with the capture reader and replayed by the survey.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/capture/capture_reader.h"
#include "devicelib/capture/udp.h"
#include "support/live_sensor.h"
#include "support/size_limit.h"
#include "toolkit/datagram_tap.h"
#include "toolkit/recording_survey.h"
#include "toolkit/toolkit_support.h"

namespace {

using namespace toolkit_test;
using kalvix::devlib::CaptureWriterOptions;
using kalvix::toolkit::DatagramTap;
using kalvix::toolkit::TapConfig;
using kalvix::toolkit::TapCounters;
using kalvix::toolkit::TapEnd;
using kalvix::toolkit::TapResult;
using Format = CaptureWriterOptions::Format;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

int64_t WallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A record of a written file, as the capture reader and the UDP extraction see it.
struct Written {
    uint64_t time_ns = 0;
    uint32_t src_ip = 0;
    uint32_t dst_ip = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint32_t caplen = 0;
    uint32_t origlen = 0;
    Bytes payload;  // empty for a datagram written cut short (its record does not hold it whole)
};

struct WrittenFile {
    std::vector<Written> records;
    kalvix::devlib::CaptureEnd end = kalvix::devlib::CaptureEnd::None;
};

WrittenFile ReadWritten(const std::string& path) {
    WrittenFile out;
    kalvix::devlib::CaptureReader reader(path);
    kalvix::devlib::CaptureRecord record;
    while (reader.Next(record)) {
        Written w;
        w.time_ns = record.time_ns;
        w.caplen = record.caplen;
        w.origlen = record.origlen;
        kalvix::devlib::UdpDatagram udp;
        if (kalvix::devlib::ExtractUdp(record.link_type, record.data, record.caplen, udp) ==
            kalvix::devlib::UdpExtract::Ok) {
            w.src_ip = udp.src_ip;
            w.dst_ip = udp.dst_ip;
            w.src_port = udp.src_port;
            w.dst_port = udp.dst_port;
            w.payload.assign(udp.payload, udp.payload + udp.length);
        }
        out.records.push_back(std::move(w));
    }
    out.end = reader.end();
    return out;
}

TapConfig Config(const std::vector<uint16_t>& ports, const std::string& output) {
    TapConfig c;
    c.sensor_address = kSensor;
    c.host_address = kHost;
    c.point_port = ports[0];
    c.info_port = ports[1];
    c.output = output;
    c.seconds = 60.0;  // ended by Stop unless a test bounds it otherwise
    c.ring_slots = 1024;
    return c;
}

bool WaitFor(const DatagramTap& tap, const std::function<bool(const TapCounters&)>& done, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(tap.Counters())) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

Bytes Points(uint32_t counter, uint16_t index, bool last, int points = 89) {
    PacketSpec s;
    s.counter = counter;
    s.index = index;
    s.last = last;
    s.points = points;
    return PointsDatagram(s);
}

// Every datagram of the sensor on both ports goes into the file as it came,
// with its arrival time and its addresses and ports; other senders' stay
// out and are counted. Bound to one address and to every address (which
// one the datagrams were sent to is then the kernel's to say), in both
// formats, one datagram per send and in a run the kernel hands over whole.
TEST(DatagramTap, RecordsTheSensorAsItArrived) {
    struct Case {
        Format format;
        const char* host;
    };
    for (const Case& c : {Case{Format::Pcap, kHost}, Case{Format::PcapNg, "0.0.0.0"}}) {
        SCOPED_TRACE(c.host);
        ScratchDir dir;
        const std::string out = dir.File("live.cap");
        const std::vector<uint16_t> ports = FreePorts(2);
        TapConfig config = Config(ports, out);
        config.format = c.format;
        config.host_address = c.host;

        std::vector<std::pair<uint16_t, Bytes>> sent;  // port, bytes: what the file must hold, in order
        Bytes bad_crc = Points(5, 1, false);
        bad_crc[60] ^= 0x40;
        const Bytes too_long(1800, 0x33);  // longer than any datagram of the format
        const std::vector<Bytes> run = {Points(6, 0, false), Points(6, 1, false), Points(6, 2, true, 40)};

        const int64_t before = WallNs();
        DatagramTap tap(config);
        Sender sensor;
        Sender stranger(kStranger);
        auto send = [&](uint16_t port, const Bytes& b) {
            sensor.Send(port, b);
            sent.emplace_back(port, b);
        };
        send(ports[1], DeviceInfoDatagram(41));
        send(ports[0], Points(5, 0, false));
        stranger.Send(ports[0], Points(5, 1, false));
        send(ports[0], bad_crc);
        send(ports[0], Points(5, 1, false));
        send(ports[0], too_long);
        send(ports[0], Points(5, 2, true));
        const bool coalesced = sensor.SendRun(ports[0], run);
        if (coalesced) {
            for (const Bytes& b : run) {
                sent.emplace_back(ports[0], b);
            }
        }
        ASSERT_TRUE(WaitFor(tap, [&](const TapCounters& k) {
            return k.datagrams == sent.size() && k.other_senders == 1;
        })) << tap.Counters().datagrams;
        tap.Stop();
        const TapResult r = tap.Finish();
        const int64_t after = WallNs();

        EXPECT_EQ(r.counters.end, TapEnd::Stopped);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.datagrams_in_file, sent.size());
        EXPECT_EQ(r.counters.frames, coalesced ? 2U : 1U);
        EXPECT_EQ(r.counters.gaps, 0U);
        EXPECT_EQ(r.counters.cut, 1U);
        EXPECT_EQ(r.counters.other_senders, 1U);
        EXPECT_EQ(r.counters.kernel_drops + r.counters.ring_overflows, 0U);
        uint64_t bytes = 0;
        for (const auto& s : sent) {
            bytes += s.second.size();
        }
        EXPECT_EQ(r.counters.bytes, bytes);

        // In the order they arrived at the host: each port's as they were
        // sent (the kernel's arrival times order the two ports' datagrams
        // among each other, within microseconds for the first ones after
        // the start, before the kernel stamps every datagram on arrival).
        const WrittenFile file = ReadWritten(out);
        EXPECT_EQ(file.end, kalvix::devlib::CaptureEnd::EndOfFile);
        ASSERT_EQ(file.records.size(), sent.size());
        uint64_t previous = 0;
        for (const uint16_t port : ports) {
            std::vector<const Bytes*> expected;
            for (const auto& s : sent) {
                if (s.first == port) {
                    expected.push_back(&s.second);
                }
            }
            std::size_t n = 0;
            for (const Written& w : file.records) {
                if (w.caplen == 14U + 28U + 1536U) {
                    // The datagram too long for a slot: cut to what it keeps, with its length in the record.
                    EXPECT_EQ(w.origlen, 14U + 28U + 1800U);
                    n += port == ports[0] ? 1 : 0;
                    continue;
                }
                EXPECT_EQ(w.src_ip, kalvix::devlib::ParseIpv4(kSensor));
                EXPECT_EQ(w.dst_ip, kalvix::devlib::ParseIpv4(kHost));
                EXPECT_NE(w.src_port, 0);
                if (w.dst_port != port) {
                    continue;
                }
                ASSERT_LT(n, expected.size());
                EXPECT_TRUE(w.payload == *expected[n]) << "datagram " << n << " to " << port;
                ++n;
            }
            EXPECT_EQ(n, expected.size());
        }
        for (const Written& w : file.records) {
            EXPECT_GE(static_cast<int64_t>(w.time_ns), before - 1000);  // the time a record has is the arrival's
            EXPECT_LE(static_cast<int64_t>(w.time_ns), after);
            EXPECT_GE(w.time_ns, previous);
            previous = w.time_ns;
        }

        // Replayed, the file is the frames and the device information that were sent.
        kalvix::toolkit::RecordingSurvey survey;
        ASSERT_TRUE(
            kalvix::toolkit::SurveyRecording(out, kalvix::toolkit::MakeSourceFilter("", 0, 0, 0), nullptr, survey));
        ASSERT_EQ(survey.frames.size(), coalesced ? 2U : 1U);
        EXPECT_EQ(survey.frames[0].counter, 5U);
        EXPECT_TRUE(survey.frames[0].complete);
        EXPECT_EQ(survey.frames[0].datagrams, 3U);
        EXPECT_EQ(survey.device_infos, 1U);
        EXPECT_EQ(survey.stats.skipped_crc, 1U);
    }
}

// A recording of N frames holds the device information that came first and
// then N whole frames: the rest of the frame that was in progress when it
// started is left out (and counted), and it ends with the last datagram of
// the N-th frame, or where that never comes, at the next frame.
TEST(DatagramTap, FramesBoundGivesWholeFrames) {
    struct Case {
        const char* name;
        bool last_of_second;  // frame 11 ends with its last flag
    };
    for (const Case& c : {Case{"last flag", true}, Case{"no last flag", false}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string out = dir.File("frames.pcap");
        const std::vector<uint16_t> ports = FreePorts(2);
        TapConfig config = Config(ports, out);
        config.seconds = 0.0;
        config.frames = 2;
        DatagramTap tap(config);
        Sender sensor;
        sensor.Send(ports[0], Points(9, 1, false));  // the frame in progress
        sensor.Send(ports[0], Points(9, 2, true));
        sensor.Send(ports[1], DeviceInfoDatagram(3));
        for (uint32_t counter = 10; counter <= 12; ++counter) {
            for (uint16_t i = 0; i < 3; ++i) {
                if (counter == 11 && i == 2 && !c.last_of_second) {
                    continue;
                }
                sensor.Send(ports[0], Points(counter, i, i == 2));
            }
        }
        ASSERT_TRUE(tap.Wait(std::chrono::seconds(10)));
        const TapResult r = tap.Finish();
        EXPECT_EQ(r.counters.end, TapEnd::Frames);
        EXPECT_EQ(r.counters.frames, 2U);
        EXPECT_EQ(r.counters.before_first_frame, 2U);
        const uint64_t datagrams = 1 + 3 + (c.last_of_second ? 3 : 2);
        EXPECT_EQ(r.counters.datagrams, datagrams);
        EXPECT_EQ(r.datagrams_in_file, datagrams);

        kalvix::toolkit::RecordingSurvey survey;
        ASSERT_TRUE(
            kalvix::toolkit::SurveyRecording(out, kalvix::toolkit::MakeSourceFilter("", 0, 0, 0), nullptr, survey));
        ASSERT_EQ(survey.frames.size(), 2U);
        EXPECT_EQ(survey.frames[0].counter, 10U);
        EXPECT_EQ(survey.frames[1].counter, 11U);
        EXPECT_TRUE(survey.frames[0].complete);
        EXPECT_EQ(survey.device_infos, 1U);
        EXPECT_EQ(survey.stats.packets_seen, datagrams);

        // Ended, it holds the ports no longer, though it lives on.
        DatagramTap next(Config(ports, dir.File("next.pcap")));
        next.Stop();
    }
}

// Gaps are datagrams missing from the frames by their packet indexes:
// holes, a frame's end that never came (by the length of the frames before
// it), and whole frames the counter skipped. A straggler is written as it
// came and fills no hole after its frame ended; a counter that starts again
// far away is a new frame, not frames lost.
TEST(DatagramTap, GapsCountMissingDatagrams) {
    ScratchDir dir;
    const std::vector<uint16_t> ports = FreePorts(2);
    DatagramTap tap(Config(ports, dir.File("gaps.pcap")));
    Sender sensor;
    uint64_t sent = 0;
    auto frame = [&](uint32_t counter, const std::vector<uint16_t>& indexes, bool with_last) {
        for (const uint16_t i : indexes) {
            sensor.Send(ports[0], Points(counter, i, with_last && i == indexes.back()));
            ++sent;
        }
    };
    frame(1, {0, 1, 2, 3}, true);
    frame(2, {0, 3}, true);        // 2 missing
    frame(3, {0, 1, 2}, false);    // its last missing: 1
    frame(6, {0, 1, 2, 3}, true);  // frames 4 and 5 never came: 8
    frame(2, {1}, false);          // a straggler
    frame(7, {0, 2, 1, 3}, true);  // out of order, whole
    frame(90000, {0, 1, 2, 3}, true);
    frame(90001, {0, 2}, false);  // the last frame, in progress: its hole, 1
    ASSERT_TRUE(WaitFor(tap, [&](const TapCounters& k) { return k.datagrams == sent; }));
    tap.Stop();
    const TapResult r = tap.Finish();
    EXPECT_EQ(r.counters.frames, 7U);
    EXPECT_EQ(r.counters.gaps, 2U + 1U + 8U + 1U);
    EXPECT_EQ(r.datagrams_in_file, sent);
}

// Once the time asked for has passed, the frame in progress still ends the
// recording whole: with its last datagram, or where that never comes, at a
// datagram of the next frame, which is not written.
TEST(DatagramTap, SecondsBoundEndsWithTheFrameInProgress) {
    for (const bool with_last : {true, false}) {
        SCOPED_TRACE(with_last ? "last flag" : "no last flag");
        ScratchDir dir;
        const std::string out = dir.File("timed.pcapng");
        const std::vector<uint16_t> ports = FreePorts(2);
        TapConfig config = Config(ports, out);
        config.seconds = 0.2;
        config.format = Format::PcapNg;
        const auto started = std::chrono::steady_clock::now();
        DatagramTap tap(config);
        Sender sensor;
        // Frame 1 spans the end of the time: a datagram every 10 ms for 0.4 s.
        const uint16_t packets = 40;
        for (uint16_t i = 0; i < packets; ++i) {
            sensor.Send(ports[0], Points(1, i, with_last && i + 1 == packets));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sensor.Send(ports[0], Points(2, 0, false));
        ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000))
            << "the sender was held up for longer than the silence that ends a frame";
        ASSERT_TRUE(tap.Wait(std::chrono::seconds(10)));
        const TapResult r = tap.Finish();
        EXPECT_EQ(r.counters.end, TapEnd::Seconds);
        EXPECT_EQ(r.counters.frames, 1U);
        EXPECT_EQ(r.datagrams_in_file, packets);
        EXPECT_GE(r.counters.seconds, 0.39);
        EXPECT_EQ(ReadWritten(out).records.size(), packets);
    }
}

// A sensor that falls silent past the time ends the recording 0.1 s after
// its latest datagram, with the frame as far as it came.
TEST(DatagramTap, SecondsBoundEndsAfterSilence) {
    ScratchDir dir;
    const std::string out = dir.File("silent.pcap");
    const std::vector<uint16_t> ports = FreePorts(2);
    TapConfig config = Config(ports, out);
    config.seconds = 0.1;
    DatagramTap tap(config);
    Sender sensor;
    for (uint16_t i = 0; i < 20; ++i) {
        sensor.Send(ports[0], Points(1, i, false));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto last_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(tap.Wait(std::chrono::seconds(10)));
    const auto ended = std::chrono::steady_clock::now();
    const TapResult r = tap.Finish();
    EXPECT_EQ(r.counters.end, TapEnd::Seconds);
    EXPECT_EQ(r.datagrams_in_file, 20U);
    EXPECT_GE(ended - last_sent, std::chrono::milliseconds(90));
}

// A recording nothing bounds yet ends at Stop, called on one thread while
// another polls the counters and datagrams stream in: the file holds every
// datagram counted, the last record whole.
TEST(DatagramTap, StopWhileDatagramsStreamIn) {
    ScratchDir dir;
    const std::string out = dir.File("stopped.pcap");
    const std::vector<uint16_t> ports = FreePorts(2);
    DatagramTap tap(Config(ports, out));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        Sender sensor;
        for (uint32_t counter = 0; !done.load(); ++counter) {
            for (uint16_t i = 0; i < 16; ++i) {
                sensor.Send(ports[0], Points(counter, i, i == 15));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<uint64_t> polled{0};
    std::thread poller([&] {
        while (!done.load()) {
            polled.store(tap.Counters().datagrams);
        }
    });
    const bool flowing = WaitFor(tap, [](const TapCounters& k) { return k.datagrams > 500; });
    std::thread stopper([&] { tap.Stop(); });
    stopper.join();
    ASSERT_TRUE(tap.Wait(std::chrono::seconds(10)));
    done.store(true);
    sender.join();
    poller.join();
    ASSERT_TRUE(flowing);
    const TapResult r = tap.Finish();
    EXPECT_EQ(r.counters.end, TapEnd::Stopped);
    EXPECT_EQ(r.datagrams_in_file, r.counters.datagrams);
    EXPECT_GE(polled.load(), 500U);
    const WrittenFile file = ReadWritten(out);
    EXPECT_EQ(file.end, kalvix::devlib::CaptureEnd::EndOfFile);
    EXPECT_EQ(file.records.size(), r.counters.datagrams);
    EXPECT_EQ(tap.Finish().datagrams_in_file, r.datagrams_in_file);  // once more: the same
}

// What fails before anything is received leaves no file, and takes nothing:
// the ports can be had again at once.
TEST(DatagramTap, FailuresBeforeReceivingLeaveNoFile) {
    ScratchDir dir;
    const std::vector<uint16_t> ports = FreePorts(3);
    struct Case {
        const char* name;
        std::function<void(TapConfig&)> change;
        std::string message;
    };
    const std::string missing_folder = dir.File("no-such-folder/x.pcap");
    kalvix::devlib::UniqueFd taken = Occupy(ports[2]);
    const std::vector<Case> cases = {
        {"point port taken", [&](TapConfig& c) { c.point_port = ports[2]; },
         "127.0.0.1:" + std::to_string(ports[2]) + ": cannot bind: Address already in use"},
        {"info port taken", [&](TapConfig& c) { c.info_port = ports[2]; }, "cannot bind: Address already in use"},
        {"not an address", [](TapConfig& c) { c.sensor_address = "lidar"; },
         "sensor address \"lidar\" is not a dotted IPv4 address"},
        {"not a local address", [](TapConfig& c) { c.host_address = "192.0.2.1"; },
         "cannot bind: Cannot assign requested address"},
        {"no bound", [](TapConfig& c) { c.seconds = 0.0; }, "needs a bound"},
        {"unwritable output", [&](TapConfig& c) { c.output = missing_folder; }, "cannot create capture file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TapConfig config = Config(ports, dir.File("out.pcap"));
        c.change(config);
        try {
            DatagramTap tap(config);
            FAIL() << "recorded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(dir.File("out.pcap")));
        EXPECT_FALSE(fs::exists(missing_folder));
    }
    DatagramTap again(Config(ports, dir.File("again.pcap")));  // nothing held the ports
    EXPECT_EQ(again.Finish().error, "");
}

// A file that cannot grow (a full disk; here a file size limit, which fails
// writes the same way) ends the recording with an error naming it; the file
// holds the whole records that reached it.
TEST(DatagramTap, AFileThatCannotGrowEndsTheRecording) {
    ScratchDir dir;
    const std::string out = dir.File("full.pcap");
    const std::vector<uint16_t> ports = FreePorts(2);
    const std::string report = support::ReportUnderFileSizeLimit(200000, [&]() -> std::string {
        DatagramTap tap(Config(ports, out));
        Sender sensor;
        for (uint32_t counter = 0; counter < 20 && !tap.Wait(std::chrono::milliseconds(0)); ++counter) {
            for (uint16_t i = 0; i < 16; ++i) {
                sensor.Send(ports[0], Points(counter, i, i == 15));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the idle write-out
        }
        const bool ended = tap.Wait(std::chrono::seconds(10));
        const TapResult r = tap.Finish();
        return std::to_string(r.datagrams_in_file) + (ended ? " ended " : " running ") +
               (r.counters.end == TapEnd::Failed ? "failed " : "other ") + r.error;
    });
    EXPECT_NE(report.find(" ended failed " + out + ": write failed: File too large"), std::string::npos) << report;
    const uint64_t in_file = std::stoull(report);
    EXPECT_GT(in_file, 0U);
    const WrittenFile file = ReadWritten(out);
    EXPECT_EQ(file.end, kalvix::devlib::CaptureEnd::EndOfFile);
    EXPECT_EQ(file.records.size(), in_file);
}

}  // namespace
