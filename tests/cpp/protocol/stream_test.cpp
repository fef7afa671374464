// `kalvix-sim stream` against UDP sockets of the test's own on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/base/unique_fd.h"
#include "devicelib/protocol/wire.h"
#include "devicelib/writer/capture_writer.h"
#include "shell.h"

namespace kalvix::devlib {
namespace {

namespace fs = std::filesystem;

using testing::ShellResult;

// stdout, and stderr after it unless asked to keep it apart.
ShellResult Shell(const std::string& command) { return testing::RunCommand(command); }

std::size_t CountOf(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) {
        ++n;
    }
    return n;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t U32(const std::vector<uint8_t>& b, std::size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

// The UDP payloads of a classic pcap of raw IPv4 (what `record --link raw` writes).
struct RecordedDatagram {
    uint16_t dst_port = 0;
    std::vector<uint8_t> payload;
};

std::vector<RecordedDatagram> ReadRawIpPcap(const fs::path& path) {
    const std::string text = ReadText(path);
    const std::vector<uint8_t> b(text.begin(), text.end());
    std::vector<RecordedDatagram> out;
    if (b.size() < 24 || U32(b, 0) != 0xA1B2C3D4U || U32(b, 20) != 101) {
        return out;
    }
    std::size_t at = 24;
    while (at + 16 <= b.size()) {
        const uint32_t caplen = U32(b, at + 8);
        if (at + 16 + caplen > b.size() || caplen < 28) {
            break;
        }
        const uint8_t* ip = b.data() + at + 16;
        const std::size_t ihl = std::size_t{ip[0] & 0x0FU} * 4U;
        if (ihl < 20 || ihl + 8 > caplen) {
            break;
        }
        RecordedDatagram d;
        d.dst_port = static_cast<uint16_t>(ip[ihl + 2] << 8 | ip[ihl + 3]);
        d.payload.assign(ip + ihl + 8, ip + caplen);
        out.push_back(std::move(d));
        at += 16 + caplen;
    }
    return out;
}

struct Received {
    std::vector<uint8_t> payload;
    uint32_t source = 0;     // host byte order
    uint64_t kernel_ns = 0;  // the kernel's receive time stamp (wall clock)
};

// A UDP socket on 127.0.0.1 at a port the kernel picked.
class UdpPort {
public:
    UdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (!fd_) {
            return;
        }
        const int size = 8 << 20;
        ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const int on = 1;
        ::setsockopt(fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            fd_.Reset();
            return;
        }
        port_ = ntohs(a.sin_port);
    }

    bool ok() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    uint16_t port() const { return port_; }

    // One waiting datagram; false when none is waiting.
    bool Read(Received& out) {
        sockaddr_in from{};
        iovec iov{buffer_.data(), buffer_.size()};
        alignas(cmsghdr) char control[256];
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd(), &m, MSG_DONTWAIT);
        if (n < 0) {
            return false;
        }
        out.payload.assign(buffer_.begin(), buffer_.begin() + n);
        out.source = ntohl(from.sin_addr.s_addr);
        out.kernel_ns = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                out.kernel_ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
            }
        }
        return true;
    }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};

// Collects what arrives on the point and the device-information port while
// the simulator runs, then what is still queued.
class Listener {
public:
    Listener() : thread_([this] { Run(); }) {}
    ~Listener() { Finish(0, 0); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return points_port_.ok() && infos_port_.ok(); }
    uint16_t point_port() const { return points_port_.port(); }
    uint16_t dif_port() const { return infos_port_.port(); }

    // Once the sender is done: waits until the datagrams it reports sending
    // have arrived (for at most 10 s), takes what else is queued and stops.
    void Finish(std::size_t sent_points, std::size_t sent_infos) {
        if (!thread_.joinable()) {
            return;
        }
        want_points_ = sent_points;
        want_infos_ = sent_infos;
        stop_.store(true);
        thread_.join();
    }
    std::vector<Received> points;
    std::vector<Received> infos;

private:
    void Run() {
        std::chrono::steady_clock::time_point deadline{};
        while (true) {
            pollfd fds[2] = {{points_port_.fd(), POLLIN, 0}, {infos_port_.fd(), POLLIN, 0}};
            ::poll(fds, 2, 20);
            Received r;
            while (points_port_.Read(r)) {
                points.push_back(std::move(r));
            }
            while (infos_port_.Read(r)) {
                infos.push_back(std::move(r));
            }
            if (!stop_.load()) {
                continue;
            }
            if (deadline == std::chrono::steady_clock::time_point{}) {
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            }
            if ((points.size() >= want_points_ && infos.size() >= want_infos_) ||
                std::chrono::steady_clock::now() > deadline) {
                return;
            }
        }
    }

    UdpPort points_port_;
    UdpPort infos_port_;
    std::size_t want_points_ = 0;  // written before stop_ is raised
    std::size_t want_infos_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: starts once the sockets exist
};

// What the simulator's summary line says it sent; nothing if it printed none.
struct Sent {
    std::size_t points = 0;
    std::size_t infos = 0;
};

Sent SentBy(const std::string& output) {
    unsigned long long points = 0;
    unsigned long long infos = 0;
    unsigned frames = 0;
    const std::size_t at = output.rfind("frames ");
    if (at == std::string::npos ||
        std::sscanf(output.c_str() + at, "frames %u datagrams %llu device_infos %llu", &frames, &points, &infos) != 3) {
        return {};
    }
    return Sent{static_cast<std::size_t>(points), static_cast<std::size_t>(infos)};
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* env = std::getenv("KALVIX_SIM"); env != nullptr && *env != '\0') {
            sim_ = env;
            ASSERT_TRUE(fs::is_regular_file(sim_)) << "KALVIX_SIM names " << sim_ << ", which does not exist";
        } else {
            std::error_code ec;
            const fs::path self = fs::read_symlink("/proc/self/exe", ec);
            // <build>/tests/cpp/protocol_tests -> <build>/kalvix-sim
            if (!ec) {
                sim_ = (self.parent_path().parent_path().parent_path() / "kalvix-sim").string();
            }
            if (sim_.empty() || !fs::exists(sim_)) {
                GTEST_SKIP() << "kalvix-sim not built (set KALVIX_SIM)";
            }
        }
        std::string pattern = (fs::temp_directory_path() / "kalvix-stream-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) {
            fs::remove_all(dir_, ec);
        }
    }

    // Streams to the listener's ports; stdout only, unless stderr is asked
    // for. A stream that does not stop by itself is ended after a minute
    // (and fails the test with status 124).
    ShellResult Stream(Listener& to, const std::string& args, bool with_stderr = false) {
        ShellResult r =
            Shell("timeout -k 5 60 '" + sim_ + "' stream --point-port " + std::to_string(to.point_port()) +
                  " --dif-port " + std::to_string(to.dif_port()) + " " + args + (with_stderr ? " 2>&1" : ""));
        const Sent sent = SentBy(r.output);
        to.Finish(sent.points, sent.infos);
        return r;
    }

    std::string sim_;
    fs::path dir_;
};

wire::PacketHeader Header(const std::vector<uint8_t>& datagram, wire::DecodeStatus expect = wire::DecodeStatus::Ok) {
    wire::PacketHeader h;
    EXPECT_EQ(wire::DecodeHeader(datagram.data(), datagram.size(), h), expect);
    return h;
}

// Kernel times of each frame's first and last datagram, checking on the way
// that the frames are whole and in order.
struct FrameTimes {
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
};

std::vector<FrameTimes> WholeFramesInOrder(const std::vector<Received>& points, uint32_t per_frame,
                                           uint32_t first_counter = 0) {
    std::vector<FrameTimes> frames;
    for (std::size_t n = 0; n < points.size(); ++n) {
        SCOPED_TRACE(n);
        const wire::PacketHeader h = Header(points[n].payload);
        EXPECT_EQ(h.type, wire::PacketType::Points);
        EXPECT_EQ(h.frame, first_counter + static_cast<uint32_t>(n / per_frame));
        EXPECT_EQ(h.packet_index, n % per_frame);
        EXPECT_EQ((h.flags & wire::kFlagLastPacket) != 0, n % per_frame == per_frame - 1);
        if (n % per_frame == 0) {
            frames.push_back(FrameTimes{points[n].kernel_ns, points[n].kernel_ns});
        }
        frames.back().last_ns = points[n].kernel_ns;
    }
    EXPECT_EQ(points.size() % per_frame, 0U) << "a frame was cut short";
    return frames;
}

TEST_F(StreamTest, SendsTheBytesOfARecordingFromTheSensorAddress) {
    // 12 datagrams a frame; the counter wraps after the second frame.
    const std::string scene =
        " --model KL16 --points 1000 --rate 50 --frames 6 --first-counter 4294967294"
        " --corrupt-every 7 --seed 3 --serial 99 --start-time 2000000000000000000";
    const fs::path recording = dir_ / "same.pcap";
    const ShellResult rec = Shell("'" + sim_ + "' record --link raw --device-info-every 1000" + scene + " --output '" +
                                  recording.string() + "' 2>&1");
    ASSERT_EQ(rec.status, 0) << rec.output;
    const std::vector<RecordedDatagram> recorded = ReadRawIpPcap(recording);
    ASSERT_EQ(recorded.size(), 1U + 6U * 12U);  // one device information before frame 0

    Listener listener;
    ASSERT_TRUE(listener.ok());
    const fs::path manifest = dir_ / "stream.json";
    const ShellResult r = Stream(listener, "--sensor-ip 127.1.1.1 --device-info-interval-ms 60000 --manifest '" +
                                               manifest.string() + "'" + scene);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("frames 6 datagrams 72 device_infos 1 seconds ", 0), 0U) << r.output;
    ASSERT_EQ(listener.points.size(), 72U);
    ASSERT_EQ(listener.infos.size(), 1U);

    // The device information the recording holds before frame 0, then its point datagrams, byte for byte.
    EXPECT_TRUE(listener.infos[0].payload == recorded[0].payload);
    EXPECT_LE(listener.infos[0].kernel_ns, listener.points[0].kernel_ns) << "device information after frame 0";
    std::size_t bad_crc = 0;
    for (std::size_t n = 0; n < 72; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(listener.points[n].payload == recorded[n + 1].payload);
        wire::PacketHeader h;
        if (wire::DecodeHeader(listener.points[n].payload.data(), listener.points[n].payload.size(), h) ==
            wire::DecodeStatus::BadCrc) {
            ++bad_crc;
        }
    }
    EXPECT_EQ(bad_crc, 72U / 7U);
    for (const Received& d : listener.points) {
        EXPECT_EQ(FormatIpv4(d.source), "127.1.1.1");
    }
    EXPECT_EQ(FormatIpv4(listener.infos[0].source), "127.1.1.1");

    const wire::PacketHeader ih = Header(listener.infos[0].payload);
    EXPECT_EQ(ih.type, wire::PacketType::DeviceInfo);
    RawDeviceInfo info;
    ASSERT_EQ(wire::DecodeDeviceInfo(listener.infos[0].payload.data(), listener.infos[0].payload.size(), ih, info),
              wire::DecodeStatus::Ok);
    EXPECT_EQ(info.number, 99U);
    EXPECT_EQ(info.type, 1U);

    const std::string json = ReadText(manifest);
    EXPECT_EQ(CountOf(json, "{\"index\": "), 6U) << json;
    EXPECT_EQ(CountOf(json, "{\"sequence\": 0, \"before_frame\": 0, \"before_packet\": 0,"), 1U) << json;
    EXPECT_EQ(CountOf(json, "{\"frame\": "), 72U / 7U) << json;
    EXPECT_NE(json.find("\"counter\": 4294967295, \"stamp\": 2000000000020000000, \"points\": 1000"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"interrupted\": false"), std::string::npos) << json;
}

TEST_F(StreamTest, PacesFramesAndDeviceInformationLikeTheSensor) {
    // 20 Hz, 10 datagrams a frame: frame k at 50k ms, datagram j 5j ms later,
    // the last at 295 ms; device information at 0, 100, 200 ms, and later
    // ones only if the stream fell behind.
    Listener listener;
    ASSERT_TRUE(listener.ok());
    const ShellResult r = Stream(listener, "--rate 20 --frames 6 --points 890 --device-info-interval-ms 100");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<FrameTimes> frames = WholeFramesInOrder(listener.points, 10);
    ASSERT_EQ(frames.size(), 6U);
    // Deadlines are absolute, so nothing goes early; but a datagram a loaded
    // machine sends late shortens the gap after it, so the lower bounds leave
    // room for that and still tell pacing from a burst. Upper bounds only
    // catch a stream that stalls.
    const double span_ms = static_cast<double>(frames[5].first_ns - frames[0].first_ns) * 1e-6;
    EXPECT_GE(span_ms, 0.8 * 250.0);
    EXPECT_LE(span_ms, 250.0 * 4 + 1000.0);
    for (const FrameTimes& f : frames) {
        // A burst spans well under a millisecond; a first datagram sent
        // late under a sanitizer on a loaded machine has shortened a paced
        // frame to half its 45 ms.
        EXPECT_GE(static_cast<double>(f.last_ns - f.first_ns) * 1e-6, 0.25 * 45.0) << "a frame went out in a burst";
    }
    ASSERT_GE(listener.infos.size(), 3U);
    const double stream_ms = static_cast<double>(listener.points.back().kernel_ns - listener.infos[0].kernel_ns) * 1e-6;
    EXPECT_LE(listener.infos.size(), 1 + static_cast<std::size_t>(stream_ms / 100.0)) << "more than one per 100 ms";
    EXPECT_LE(listener.infos[0].kernel_ns, listener.points[0].kernel_ns);
    for (std::size_t k = 0; k < listener.infos.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Header(listener.infos[k].payload).frame, k);  // the sequence number
        EXPECT_GE(static_cast<double>(listener.infos[k].kernel_ns - listener.infos[0].kernel_ns) * 1e-6,
                  0.8 * 100.0 * static_cast<double>(k));
    }
    EXPECT_EQ(r.output.rfind("frames 6 datagrams 60 device_infos " + std::to_string(listener.infos.size()), 0), 0U)
        << r.output;
}

TEST_F(StreamTest, FastDatagramRateAndTimeBounds) {
    struct Case {
        const char* name;
        std::string args;
        std::size_t frames;
        double min_span_ms;  // first to last datagram
        double max_span_ms;  // well below what --rate 1 would take
    };
    const std::vector<Case> cases = {
        {"fast", "--fast --rate 1 --frames 4 --points 890", 4, 0.0, 2500.0},
        {"datagram rate", "--datagram-rate 200 --rate 1 --frames 4 --points 890", 4, 0.8 * 39 * 5.0, 2500.0},
        // Frames that start within 0.3 s: 0 to 5 at 20 Hz.
        {"seconds", "--seconds 0.3 --rate 20 --points 890", 6, 0.8 * 295.0, 295.0 * 4 + 1000.0},
        {"seconds before frames", "--seconds 0.3 --frames 100 --rate 20 --points 890", 6, 0.0, 295.0 * 4 + 1000.0},
        {"frames before seconds", "--seconds 30 --frames 2 --rate 20 --points 890", 2, 0.0, 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        ASSERT_TRUE(listener.ok());
        const ShellResult r = Stream(listener, c.args + " --device-info-interval-ms 0");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.rfind("frames " + std::to_string(c.frames) + " datagrams " + std::to_string(c.frames * 10) +
                                     " device_infos 0 seconds ",
                                 0),
                  0U)
            << r.output;
        EXPECT_TRUE(listener.infos.empty());
        const std::vector<FrameTimes> frames = WholeFramesInOrder(listener.points, 10);
        ASSERT_EQ(frames.size(), c.frames);
        const double span_ms = static_cast<double>(frames.back().last_ns - frames.front().first_ns) * 1e-6;
        EXPECT_GE(span_ms, c.min_span_ms);
        EXPECT_LE(span_ms, c.max_span_ms);
    }
}

TEST_F(StreamTest, SecondsBoundAStreamThatCannotKeepItsSchedule) {
    // A billion datagrams a second is a schedule no sender keeps: half a
    // second of it would be 5e8 datagrams. The clock ends it. Nothing reads
    // the ports: the kernel drops what does not fit.
    const UdpPort points;
    const UdpPort infos;
    ASSERT_TRUE(points.ok() && infos.ok());
    const auto begin = std::chrono::steady_clock::now();
    const ShellResult r =
        Shell("timeout -k 5 60 '" + sim_ + "' stream --point-port " + std::to_string(points.port()) + " --dif-port " +
              std::to_string(infos.port()) + " --datagram-rate 1e9 --seconds 0.5 --rate 10 --points 890");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(r.status, 0) << r.output;
    double seconds = 0.0;
    unsigned frames = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "frames %u datagrams %*u device_infos %*u seconds %lf", &frames, &seconds),
              2)
        << r.output;
    EXPECT_GE(frames, 1U);
    // A frame that has started goes out whole; a loaded machine may take a
    // while for the last one.
    EXPECT_LT(seconds, 0.5 + 2.0) << r.output;
    EXPECT_LT(took, 0.5 + 10.0);
}

TEST_F(StreamTest, InterruptedStreamStillReports) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    const fs::path manifest = dir_ / "cut.json";
    // timeout sends SIGINT after 1.5 s and passes the simulator's exit status on.
    const ShellResult r =
        Shell("timeout --preserve-status -s INT 1.5 '" + sim_ + "' stream --point-port " +
              std::to_string(listener.point_port()) + " --dif-port " + std::to_string(listener.dif_port()) +
              " --seconds 60 --rate 20 --points 890" + " --manifest '" + manifest.string() + "'");
    const Sent sent = SentBy(r.output);
    listener.Finish(sent.points, sent.infos);
    ASSERT_EQ(r.status, 0) << r.output;
    unsigned frames = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "frames %u datagrams", &frames), 1) << r.output;
    EXPECT_GE(frames, 1U);
    EXPECT_LT(frames, 600U);  // 60 s would be 1200
    EXPECT_GE(listener.points.size(), frames * 10U);
    EXPECT_LT(listener.points.size(), (frames + 1) * 10U);
    EXPECT_NE(ReadText(manifest).find("\"interrupted\": true"), std::string::npos);
}

// Runs of equal datagrams go to the kernel as one segmented send: a
// receiver that asks for coalesced datagrams (UDP GRO) gets them in pieces
// of several; --one-per-send sends each on its own, one piece each. Either
// way the same datagrams arrive.
TEST_F(StreamTest, RunsOfDatagramsGoInOneSendUnlessAskedNotTo) {
    constexpr int kUdpGro = 104;  // UDP_GRO, absent from older headers
    for (const bool one_per_send : {false, true}) {
        SCOPED_TRACE(one_per_send ? "one per send" : "segmented");
        UdpPort port;
        ASSERT_TRUE(port.ok());
        const int on = 1;
        if (::setsockopt(port.fd(), IPPROTO_UDP, kUdpGro, &on, sizeof on) != 0) {
            GTEST_SKIP() << "the kernel cannot coalesce datagrams";
        }
        std::atomic<bool> done{false};
        std::size_t pieces = 0;
        std::size_t datagrams = 0;
        std::thread reader([&] {
            std::vector<uint8_t> buffer(65536);
            for (;;) {
                pollfd fd{port.fd(), POLLIN, 0};
                if (::poll(&fd, 1, 20) == 0 && done.load()) {
                    return;
                }
                iovec iov{buffer.data(), buffer.size()};
                alignas(cmsghdr) char control[64];
                msghdr m{};
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(port.fd(), &m, MSG_DONTWAIT);
                if (n <= 0) {
                    continue;
                }
                std::size_t segment = static_cast<std::size_t>(n);
                for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == kUdpGro) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(c), sizeof size);
                        segment = static_cast<std::size_t>(size);
                    }
                }
                ++pieces;
                datagrams += (static_cast<std::size_t>(n) + segment - 1) / segment;
            }
        });
        // 100 datagrams of 89 points a frame, all of one size.
        const ShellResult r =
            Shell("timeout -k 5 60 '" + sim_ + "' stream --fast --frames 10 --points 8900" +
                  " --device-info-interval-ms 0 --sensor-ip 127.1.1.1 --point-port " + std::to_string(port.port()) +
                  " --dif-port " + std::to_string(port.port()) + (one_per_send ? " --one-per-send" : ""));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done.store(true);
        reader.join();
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(datagrams, 1000U);
        if (one_per_send) {
            EXPECT_EQ(pieces, 1000U);
        } else {
            EXPECT_LE(pieces, 1000U / 4U);  // runs of up to 44 datagrams of 1464 bytes, at most a batch of 64
        }
    }
}

TEST_F(StreamTest, RefusesWithoutSending) {
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"--host-ip 192.0.2.1 --frames 1", 2, "outside loopback"},
        {"--host-ip 10.0.0.1 --seconds 1 --fast", 2, "--allow-non-loopback"},
        {"--rate 10", 2, "--frames N or --seconds S"},
        {"--frames 0", 2, "--frames must be at least 1"},
        {"--frames 1 --fast --datagram-rate 10", 2, "exclude each other"},
        {"--frames 1 --seconds 0", 2, "--seconds"},
        {"--frames 1 --device-info-every 5", 2, "unknown option"},
        {"--frames 1 --sensor-ip 192.0.2.7", 1, "must be an address of this host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Listener listener;
        ASSERT_TRUE(listener.ok());
        const fs::path manifest = dir_ / "never.json";
        const ShellResult r = Stream(listener, c.args + " --manifest '" + manifest.string() + "'", true);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_TRUE(listener.points.empty());
        EXPECT_TRUE(listener.infos.empty());
        EXPECT_FALSE(fs::exists(manifest));
    }
}

}  // namespace
}  // namespace kalvix::devlib
