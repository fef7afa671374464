// Live reception throughput on loopback, against the ceiling of the simplest
// receiver there is.
//
//   kalvix-bench-live [STEP_SECONDS [RATE ...]]
//
// With rates given, only those steps run (datagrams per second), after the
// ceiling: for comparing builds.
// A sender process (forked before any thread exists) sends valid full
// datagrams (89 points, frames of 1728 datagrams as a 128-line sensor sends
// them) from 127.1.1.1 to 127.0.0.1. It hands the kernel up to 32 datagrams
// per call (UDP segmentation offload where the kernel has it), so one
// ordered stream can go faster than any receiver takes it. The device asks
// the kernel for coalesced runs (UDP GRO), so on loopback such a send
// reaches it in one piece, where the plain recv() loop has the kernel split
// it (as a network card's receive path coalesces a sensor's datagrams that
// arrive together); paced below 40,000/s the sender sends one datagram per
// call, and nothing is coalesced.
//
// 1. recv() ceiling: the sender blasts for 3 s at a socket read by nothing but
//    a recv() loop; received datagrams per second.
// 2. The live device (ILidarDevice::Create with a counting observer): after a
//    warm-up step, first at one 128-line sensor's rate (34,560/s), then at
//    paced rates rising from 100,000/s (345,600/s among them) until
//    datagrams are lost, then bisected; loss = datagrams sent - datagrams the device accepted into
//    frames. Each step sends whole frames and also shows the device's own
//    counters, the kernel's Udp RcvbufErrors (system-wide, from
//    /proc/net/snmp), the processor time this process used (the device's
//    threads; the sender is another process), its context switches per
//    thousand datagrams (mostly the device's threads waking up), and the
//    delivery latency: from just before the sender hands the kernel a frame's
//    last datagram to the start of OnPointCloud for that frame (median, 99th
//    percentile and largest, in milliseconds; KALVIX_BENCH_LATENCIES=1
//    also lists every frame later than 2 ms).
//
// 3. The same recv() loop at one sensor's rate, paced: the processor time
//    receiving alone costs there, printed as a "recv_loop ... cpu_cores" line
//    before the device's steps.
//
// Prints one "step ..." line per rate, then
//   recv_ceiling_dps N / zero_loss_dps N / ratio R / loss_at_345600_dps K /
//   cpu_cores_at_34560 C recv_loop L ratio C/L
// Takes about half a minute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/lidar.h"
#include "devicelib/base/errno_text.h"
#include "devicelib/live/udp_socket.h"
#include "devicelib/protocol/wire.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

using namespace kalvix;
using namespace kalvix::devlib;
using Clock = std::chrono::steady_clock;

constexpr const char* kSensor = "127.1.1.1";
constexpr const char* kHost = "127.0.0.1";
constexpr std::size_t kPacketsPerFrame = 1728;                                                       // 153,792 points
constexpr std::size_t kDatagram = wire::kHeaderSize + wire::kMaxPointsPerPacket * wire::kPointSize;  // 1464
// More than the assembler's late window apart, so the counter's jump back
// from the last pooled frame to the first reads as a new frame.
constexpr std::size_t kPooledFrames = 20;
// Most datagrams per send call: a divisor of kPacketsPerFrame whose total
// stays within the 64 KiB a segmented send may carry.
constexpr std::size_t kBurst = 32;
static_assert(kBurst * kDatagram <= 65507, "one segmented send");
static_assert(kPacketsPerFrame % kBurst == 0, "bursts never span the end of the pool");
constexpr double kCeilingSeconds = 3.0;
constexpr double kRealSensorDps = 34560.0;  // one 128-line sensor at 20 Hz
constexpr double kTenSensorsDps = 345600.0;
constexpr uint64_t kFirstStampNs = 1700000000000000000ULL;
constexpr uint64_t kFrameStampStepNs = 50000000ULL;

// When the sender handed the kernel the last datagram of each pooled frame
// (steady clock, which both processes share), in memory both processes see.
struct SendTimes {
    std::atomic<int64_t> last_datagram_ns[kPooledFrames];
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "shared between processes");

// Mapped on first use, which main makes before it forks the sender.
SendTimes& SharedSendTimes() {
    static SendTimes* const times = [] {
        void* p = ::mmap(nullptr, sizeof(SendTimes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "kalvix-bench-live: cannot map shared memory\n");
            std::_Exit(2);
        }
        // Constructed in the mapping, which lives as long as the process.
        return new (p) SendTimes{};  // NOLINT(cppcoreguidelines-owning-memory)
    }();
    return *times;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Ends the process without running destructors: the device's threads, or the
// sender's parent process state copied by fork, may still be in use.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "kalvix-bench-live: %s: %s\n", what.c_str(), ErrnoText(errno).c_str());
    std::fflush(stdout);
    std::_Exit(2);
}

sockaddr_in Address(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// ---------------------------------------------------------------------------
// The sender process.

struct Command {
    int kind = 0;  // 0 quit, 1 send
    uint16_t port = 0;
    double rate = 0.0;  // datagrams per second; 0 as fast as possible
    double seconds = 0.0;
};

struct Outcome {
    uint64_t sent = 0;
    double seconds = 0.0;
};

class Pool {
public:
    Pool() : bytes_(kPooledFrames * kPacketsPerFrame * kDatagram) {
        std::vector<wire::WirePoint> points(wire::kMaxPointsPerPacket);
        for (std::size_t f = 0; f < kPooledFrames; ++f) {
            for (std::size_t k = 0; k < kPacketsPerFrame; ++k) {
                wire::PacketHeader h;
                h.model = static_cast<uint16_t>(LidarType::KL128);
                h.frame = static_cast<uint32_t>(f);
                h.packet_index = static_cast<uint16_t>(k);
                h.flags = k + 1 == kPacketsPerFrame ? wire::kFlagLastPacket : 0;
                h.stamp_ns = kFirstStampNs + f * kFrameStampStepNs;
                for (std::size_t i = 0; i < points.size(); ++i) {
                    points[i].range = static_cast<uint32_t>(20000 + (k * 89 + i) % 50000);
                    points[i].azimuth = static_cast<uint16_t>((k * 89 + i) % 36000);
                    points[i].elevation = static_cast<int16_t>(static_cast<int>(i % 128) * 20 - 1280);
                    points[i].intensity = static_cast<uint16_t>(i);
                    points[i].channel = static_cast<uint8_t>(i % 128);
                    points[i].echo = 1;
                    points[i].facet = static_cast<uint8_t>(i % 3);
                }
                uint8_t scratch[wire::kMaxDatagram];
                const std::size_t n = wire::EncodePoints(h, points.data(), points.size(), scratch);
                if (n != kDatagram) {
                    std::fprintf(stderr, "kalvix-bench-live: datagram of %zu bytes\n", n);
                    std::_Exit(2);
                }
                std::memcpy(At(f * kPacketsPerFrame + k), scratch, n);
            }
        }
    }
    std::size_t count() const { return kPooledFrames * kPacketsPerFrame; }
    uint8_t* At(std::size_t i) { return bytes_.data() + i * kDatagram; }

private:
    std::vector<uint8_t> bytes_;
};

class Blaster {
public:
    explicit Blaster(Pool& pool) : pool_(pool) {
        fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in from = Address(kSensor, 0);
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            Die(std::string("cannot bind the sender to ") + kSensor);
        }
        const int segment = static_cast<int>(kDatagram);
        segmented_ = ::setsockopt(fd_.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
        int buffer = 8 << 20;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    }

    void Aim(uint16_t port) {
        const sockaddr_in to = Address(kHost, port);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            Die("cannot aim the sender");
        }
    }

    // Sends the next `count` datagrams of the pool (a divisor of
    // kPacketsPerFrame up to kBurst); returns how many went.
    std::size_t Burst(std::size_t count) {
        uint8_t* first = pool_.At(next_);
        if ((next_ + count) % kPacketsPerFrame == 0) {
            SharedSendTimes().last_datagram_ns[next_ / kPacketsPerFrame].store(NowNs(), std::memory_order_relaxed);
        }
        std::size_t sent = 0;
        if (segmented_) {
            const ssize_t n = ::send(fd_.get(), first, count * kDatagram, 0);
            sent = n > 0 ? static_cast<std::size_t>(n) / kDatagram : 0;
        } else {
            mmsghdr messages[kBurst] = {};
            iovec vectors[kBurst];
            for (std::size_t i = 0; i < count; ++i) {
                vectors[i] = iovec{first + i * kDatagram, kDatagram};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::sendmmsg(fd_.get(), messages, static_cast<unsigned>(count), 0);
            sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (sent == count) {
            next_ = (next_ + count) % pool_.count();
            return sent;
        }
        // A partial send would break the frame; none happens on loopback,
        // where a full queue means ENOBUFS for the whole call.
        if (sent == 0 && (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED)) {
            return 0;
        }
        Die("cannot send");
    }

    bool AtFrameStart() const { return next_ % kPacketsPerFrame == 0; }

private:
    Pool& pool_;
    UniqueFd fd_;
    bool segmented_ = false;
    std::size_t next_ = 0;
};

// Datagrams per send: everything at once when blasting; paced, about one
// call per 50 us, so the stream stays close to a sensor's even spacing.
std::size_t BurstFor(double rate) {
    if (rate <= 0) {
        return kBurst;
    }
    std::size_t burst = 1;
    while (burst < kBurst && static_cast<double>(burst * 2) * 20000.0 <= rate) {
        burst *= 2;
    }
    return burst;  // a power of two up to kBurst: divides kPacketsPerFrame
}

Outcome Send(Blaster& blaster, const Command& command) {
    blaster.Aim(command.port);
    const std::size_t burst = BurstFor(command.rate);
    Outcome out;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(command.seconds));
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Whole frames only: a frame cut at the end of one step would time
        // out, and its rest would arrive late at the start of the next.
        if (now >= end && blaster.AtFrameStart()) {
            break;
        }
        if (command.rate > 0 &&
            static_cast<double>(out.sent) > std::chrono::duration<double>(now - start).count() * command.rate) {
            continue;  // ahead of the pace: spin, a sleep would oversleep the gap
        }
        out.sent += blaster.Burst(burst);
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

void RunSender(int commands, int outcomes) {
    Pool pool;
    Blaster blaster(pool);
    Outcome ready;
    if (::write(outcomes, &ready, sizeof ready) != sizeof ready) {
        std::_Exit(2);
    }
    Command command;
    while (::read(commands, &command, sizeof command) == sizeof command && command.kind == 1) {
        const Outcome out = Send(blaster, command);
        if (::write(outcomes, &out, sizeof out) != sizeof out) {
            break;
        }
    }
    std::_Exit(0);
}

// ---------------------------------------------------------------------------
// The measuring process.

class SenderProcess {
public:
    SenderProcess() {
        int down[2];
        int up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) {
            Die("cannot make pipes");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            Die("cannot fork the sender");
        }
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            RunSender(down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        commands_ = UniqueFd(down[1]);
        outcomes_ = UniqueFd(up[0]);
        Outcome ready;
        if (::read(outcomes_.get(), &ready, sizeof ready) != sizeof ready) {
            Die("the sender did not start");
        }
    }
    ~SenderProcess() {
        Command quit;
        [[maybe_unused]] const ssize_t n = ::write(commands_.get(), &quit, sizeof quit);
        ::waitpid(pid_, nullptr, 0);
    }
    void Begin(uint16_t port, double rate, double seconds) {
        Command c;
        c.kind = 1;
        c.port = port;
        c.rate = rate;
        c.seconds = seconds;
        if (::write(commands_.get(), &c, sizeof c) != sizeof c) {
            Die("cannot command the sender");
        }
    }
    Outcome End() {
        Outcome out;
        if (::read(outcomes_.get(), &out, sizeof out) != sizeof out) {
            Die("the sender stopped");
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    UniqueFd commands_;
    UniqueFd outcomes_;
};

// The kernel's Udp RcvbufErrors, or 0 if /proc says nothing.
uint64_t RcvbufErrors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    std::string line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) == 0) {
            if (names.empty()) {
                names = line;
            } else {
                values = line;
                break;
            }
        }
    }
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value) {
        if (name == "RcvbufErrors") {
            return std::strtoull(value.c_str(), nullptr, 10);
        }
    }
    return 0;
}

struct Usage {
    double cpu_seconds = 0.0;
    uint64_t context_switches = 0;
};

Usage ProcessUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    Usage u;
    u.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    u.context_switches = static_cast<uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
    return u;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

uint16_t FreePort() {
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = Address(kHost, 0);
    if (!probe || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        Die("cannot find a free port");
    }
    return PortOf(probe.get());
}

struct RecvLoopRun {
    Outcome sent;
    uint64_t received = 0;
    double seconds = 0.0;  // first to last datagram received
    double cpu_cores = 0.0;
    uint64_t rcvbuf_errors = 0;
};

// The simplest receiver there is: one blocking recv() per datagram, on the
// only thread this process has yet, while the sender sends `seconds` at
// `rate` (0 as fast as it can).
RecvLoopRun RecvLoop(SenderProcess& sender, double rate, double seconds) {
    const ReceiveSocket socket = BindReceiveSocket(kHost, 0, 32 * 1024 * 1024);
    const int fd = socket.fd.get();
    const timeval quiet{0, 300000};  // the sender is done once nothing came for this long
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    const uint64_t drops_before = RcvbufErrors();
    const Usage usage_before = ProcessUsage();
    sender.Begin(PortOf(fd), rate, seconds);
    uint8_t buffer[2048];
    RecvLoopRun run;
    Clock::time_point first{};
    Clock::time_point last{};
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (run.received > 0) {
                break;
            }
            if (Clock::now() > give_up) {
                Die("nothing arrived from the sender");
            }
            continue;  // not started yet
        }
        last = Clock::now();
        if (run.received++ == 0) {
            first = last;
        }
    }
    run.sent = sender.End();
    const Usage usage_after = ProcessUsage();
    run.seconds = std::chrono::duration<double>(last - first).count();
    // Over the sender's time: the quiet wait at the end costs no processor time.
    run.cpu_cores = (usage_after.cpu_seconds - usage_before.cpu_seconds) / run.sent.seconds;
    run.rcvbuf_errors = RcvbufErrors() - drops_before;
    return run;
}

double RecvCeiling(SenderProcess& sender) {
    const RecvLoopRun run = RecvLoop(sender, 0.0, kCeilingSeconds);
    const double dps = run.seconds > 0 ? static_cast<double>(run.received) / run.seconds : 0.0;
    std::printf("recv_loop sent %llu (%.0f/s) received %llu in %.2f s rcvbuf_errors %llu\n",
                static_cast<unsigned long long>(run.sent.sent), static_cast<double>(run.sent.sent) / run.sent.seconds,
                static_cast<unsigned long long>(run.received), run.seconds,
                static_cast<unsigned long long>(run.rcvbuf_errors));
    return dps;
}

// What receiving alone costs at one sensor's rate: the floor under the
// device's cpu_cores at that rate, measured in the same run.
double RecvLoopCores(SenderProcess& sender, double step_seconds) {
    const RecvLoopRun run = RecvLoop(sender, kRealSensorDps, step_seconds);
    std::printf("recv_loop offered_dps %.0f received %llu loss %llu cpu_cores %.3f\n", kRealSensorDps,
                static_cast<unsigned long long>(run.received),
                static_cast<unsigned long long>(run.sent.sent > run.received ? run.sent.sent - run.received : 0),
                run.cpu_cores);
    std::fflush(stdout);
    return run.cpu_cores;
}

class CountingObserver final : public ILidarObserver {
public:
    void OnPointCloud(const ILidarDevice*, const RawPointCloud& cloud) override {
        const int64_t now = NowNs();
        frames.fetch_add(1, std::memory_order_relaxed);
        points.fetch_add(cloud.points.size(), std::memory_order_relaxed);
        const uint64_t f = (cloud.stamp - kFirstStampNs) / kFrameStampStepNs;
        if (f < kPooledFrames) {
            const int64_t sent = SharedSendTimes().last_datagram_ns[f].load(std::memory_order_relaxed);
            std::lock_guard<std::mutex> lock(mutex_);
            latencies_ns_.push_back(now - sent);
        }
    }
    // Delivery latencies since the last call.
    std::vector<int64_t> TakeLatencies() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int64_t> out;
        out.swap(latencies_ns_);
        return out;
    }
    void OnStatistics(const ILidarDevice*, const DeviceStatistics&) override {}
    void OnException(const ILidarDevice*, const RawExceptionInfo& info) override {
        if (info.code == kExceptionSourceError) {
            std::fprintf(stderr, "device: %s\n", info.message.c_str());
        }
    }
    void OnDeviceInfo(const ILidarDevice*, const RawDeviceInfo&) override {}
    void OnNotify(const ILidarDevice*, int32_t) override {}

    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> points{0};

private:
    std::mutex mutex_;
    std::vector<int64_t> latencies_ns_;
};

double Percentile(std::vector<int64_t>& values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(std::lround(q * static_cast<double>(values.size() - 1)));
    return static_cast<double>(values[std::min(i, values.size() - 1)]) * 1e-6;
}

struct Step {
    double offered = 0.0;   // datagrams per second asked for
    double achieved = 0.0;  // what the sender managed
    uint64_t sent = 0;
    uint64_t loss = 0;
    double cpu_cores = 0.0;
};

class DeviceBench {
public:
    DeviceBench(SenderProcess& sender, double step_seconds) : sender_(sender), seconds_(step_seconds) {
        port_ = FreePort();
        device_ = ILidarDevice::Create(kSensor, kHost, port_, 0, &observer_, LidarType::KL128, false, 0);
        if (!device_->Start(true)) {
            Die("the device did not start");
        }
    }

    // `label` starts the printed line.
    Step Run(double rate, const char* label = "step") {
        const DeviceStatistics before = device_->QueryStatistics();
        const uint64_t frames_before = observer_.frames.load();
        const uint64_t drops_before = RcvbufErrors();
        const Usage usage_before = ProcessUsage();
        observer_.TakeLatencies();
        sender_.Begin(port_, rate, seconds_);
        const Outcome out = sender_.End();
        // Whatever is still in the kernel's buffer or the ring gets its chance.
        DeviceStatistics after = device_->QueryStatistics();
        Clock::time_point moved = Clock::now();
        const Clock::time_point give_up = moved + std::chrono::seconds(3);
        while (after.packets_accepted - before.packets_accepted < out.sent && Clock::now() < give_up &&
               Clock::now() - moved < std::chrono::milliseconds(200)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const DeviceStatistics now = device_->QueryStatistics();
            if (now.packets_seen != after.packets_seen) {
                moved = Clock::now();
            }
            after = now;
        }
        const Usage usage_after = ProcessUsage();
        const double cpu = (usage_after.cpu_seconds - usage_before.cpu_seconds) / out.seconds;
        const double switches_per_k =
            out.sent > 0 ? static_cast<double>(usage_after.context_switches - usage_before.context_switches) * 1000.0 /
                               static_cast<double>(out.sent)
                         : 0.0;
        std::vector<int64_t> latencies = observer_.TakeLatencies();
        if (std::getenv("KALVIX_BENCH_LATENCIES") != nullptr) {
            for (std::size_t i = 0; i < latencies.size(); ++i) {
                if (latencies[i] > 2000000) {
                    std::printf("late frame %zu of %zu: %.3f ms\n", i, latencies.size(),
                                static_cast<double>(latencies[i]) * 1e-6);
                }
            }
        }
        Step step;
        step.offered = rate;
        step.sent = out.sent;
        step.achieved = static_cast<double>(out.sent) / out.seconds;
        const uint64_t accepted = after.packets_accepted - before.packets_accepted;
        step.loss = out.sent > accepted ? out.sent - accepted : 0;
        step.cpu_cores = cpu;
        std::printf(
            "%s offered_dps %.0f achieved_dps %.0f sent %llu accepted %llu loss %llu frames %llu "
            "ring_overflows %llu kernel_drops %llu rcvbuf_errors %llu late %llu cpu_cores %.3f "
            "switches_per_1000 %.1f latency_ms_median %.3f p99 %.3f max %.3f\n",
            label, rate, step.achieved, static_cast<unsigned long long>(out.sent),
            static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(step.loss),
            static_cast<unsigned long long>(observer_.frames.load() - frames_before),
            static_cast<unsigned long long>(after.ring_overflows - before.ring_overflows),
            static_cast<unsigned long long>(after.kernel_drops - before.kernel_drops),
            static_cast<unsigned long long>(RcvbufErrors() - drops_before),
            static_cast<unsigned long long>(after.skipped_late - before.skipped_late), cpu, switches_per_k,
            Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0));
        std::fflush(stdout);
        return step;
    }

    uint64_t receive_buffer() const { return device_->QueryStatistics().receive_buffer_bytes; }

private:
    SenderProcess& sender_;
    double seconds_;
    uint16_t port_ = 0;
    CountingObserver observer_;
    std::unique_ptr<ILidarDevice> device_;
};

}  // namespace

int main(int argc, char** argv) {
    const double step_seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
    if (!(step_seconds > 0.1 && step_seconds < 10)) {
        std::fprintf(stderr, "usage: kalvix-bench-live [STEP_SECONDS (0.1 to 10) [RATE ...]]\n");
        return 2;
    }
    SharedSendTimes();     // mapped before the fork, so both processes share it
    SenderProcess sender;  // before any thread exists
    const double ceiling = RecvCeiling(sender);
    std::printf("recv_ceiling_dps %.0f\n", ceiling);
    std::fflush(stdout);
    const double recv_cores = RecvLoopCores(sender, step_seconds);  // while no other thread exists

    DeviceBench bench(sender, step_seconds);
    std::printf("device receive_buffer_bytes %llu\n", static_cast<unsigned long long>(bench.receive_buffer()));
    // A device's first frames grow its buffers and fault their pages in;
    // the steps measure it as it runs from then on.
    bench.Run(kRealSensorDps, "warmup");
    if (argc > 2) {
        for (int i = 2; i < argc; ++i) {
            bench.Run(std::atof(argv[i]));
        }
        return 0;
    }
    const Step one_sensor = bench.Run(kRealSensorDps);

    // Rising until datagrams are lost, ten sensors' rate among the steps.
    std::vector<double> rates = {100000.0, 200000.0, 300000.0, kTenSensorsDps};
    for (double r = 400000.0; r <= 2000000.0; r += 50000.0) {
        rates.push_back(r);
    }
    double good = 0.0;  // the highest rate achieved without loss
    double bad = 0.0;   // the lowest rate asked for that lost datagrams
    uint64_t loss_at_ten = 0;
    for (const double rate : rates) {
        const Step s = bench.Run(rate);
        if (rate == kTenSensorsDps) {
            loss_at_ten = s.loss;
        }
        if (s.loss > 0) {
            bad = rate;
            break;
        }
        good = std::max(good, s.achieved);
        if (s.achieved < 0.9 * rate) {
            break;  // the sender's own ceiling
        }
    }
    if (bad > 0.0 && bad <= kTenSensorsDps && loss_at_ten == 0) {
        loss_at_ten = bench.Run(kTenSensorsDps).loss;  // the search stopped below it
    }
    for (int i = 0; i < 3 && bad > 0.0 && bad - good > 10000.0; ++i) {
        const double rate = (good + bad) / 2;
        const Step s = bench.Run(rate);
        if (s.loss == 0) {
            good = std::max(good, s.achieved);
        } else {
            bad = rate;
        }
    }
    std::printf("recv_ceiling_dps %.0f\n", ceiling);
    std::printf("zero_loss_dps %.0f\n", good);
    std::printf("ratio %.2f\n", ceiling > 0 ? good / ceiling : 0.0);
    std::printf("loss_at_345600_dps %llu\n", static_cast<unsigned long long>(loss_at_ten));
    std::printf("cpu_cores_at_34560 %.3f recv_loop %.3f ratio %.2f\n", one_sensor.cpu_cores, recv_cores,
                recv_cores > 0 ? one_sensor.cpu_cores / recv_cores : 0.0);
    return 0;
}
