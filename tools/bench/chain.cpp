// The practical limit for replaying a recording into point arrays: the same
// chain of work as a replay through the module (read, extract, decode into
// device records, deep copy, convert into 32-byte points), on one thread,
// with no Python, no queue and no pacing in between.
//
//   kalvix-bench-chain RECORDING [REPEATS]
//
// Prints "points <N> seconds <S> points_per_second <R> cpu_seconds <C>" for
// the best repeat (C: the processor time of that repeat).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "devicelib/capture/capture_reader.h"
#include "devicelib/capture/udp.h"
#include "devicelib/protocol/assembler.h"
#include "devicelib/protocol/wire.h"
#include "frames/frame.h"

namespace {

using namespace kalvix;
using namespace kalvix::devlib;

struct Totals {
    uint64_t frames = 0;
    uint64_t points = 0;
    double checksum = 0.0;  // keeps the conversion from being optimised away
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Totals Replay(const std::string& path) {
    Totals totals;
    FrameAssembler assembler([&totals](const RawPointCloud& cloud, bool /*complete*/) {
        KalvixPython::ReleasablePointCloud copy{RawPointCloud(cloud)};  // the queue's deep copy
        auto frame = KalvixPython::ToFrame<KalvixPython::PointXYZI>(copy);
        totals.frames += 1;
        totals.points += frame.width;
        if (frame.width > 0) {
            totals.checksum += frame.at(frame.width - 1).x;
        }
    });
    CaptureReader reader(path);
    CaptureRecord record;
    while (reader.Next(record)) {
        UdpDatagram datagram;
        if (ExtractUdp(record.link_type, record.data, record.caplen, datagram) != UdpExtract::Ok) {
            continue;
        }
        wire::PacketHeader header;
        if (wire::DecodeHeader(datagram.payload, datagram.length, header) != wire::DecodeStatus::Ok ||
            header.type != wire::PacketType::Points) {
            continue;
        }
        assembler.Add(header, datagram.payload);
    }
    assembler.Flush();
    return totals;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RECORDING [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    double best = 1e300;
    double best_cpu = 0.0;
    Totals totals;
    try {
        for (int i = 0; i < repeats; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = ProcessCpuSeconds();
            totals = Replay(argv[1]);
            const double cpu = ProcessCpuSeconds() - cpu_start;
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed.count() < best) {
                best = elapsed.count();
                best_cpu = cpu;
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("frames %llu points %llu seconds %.6f points_per_second %.0f cpu_seconds %.6f checksum %g\n",
                static_cast<unsigned long long>(totals.frames), static_cast<unsigned long long>(totals.points), best,
                static_cast<double>(totals.points) / best, best_cpu, totals.checksum);
    return 0;
}
