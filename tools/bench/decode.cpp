// Cost of turning point datagrams into device records on one thread: header
// check with CRC, then FrameAssembler::Add, for full 89-point datagrams.
//
//   kalvix-bench-decode [DATAGRAMS]
//
// Prints one line per case (settings, and frames of a 128-line sensor):
// "<case> ns_per_datagram <N> checksum <C>"
// (best of five runs after one that hashes the records).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include "devicelib/protocol/assembler.h"
#include "devicelib/protocol/wire.h"

namespace {

using namespace kalvix;
using namespace kalvix::devlib;

// Frames of a 64-line sensor held in a few hundred kilobytes of records, and
// frames of a 128-line sensor at 20 Hz (1728 datagrams, 16 MB of records,
// far beyond the caches), as live reception assembles them.
constexpr std::size_t kPacketsPerFrame = 64;
constexpr std::size_t kSensorPacketsPerFrame = 1728;

std::vector<std::vector<uint8_t>> MakeDatagrams(std::size_t count, std::size_t per_frame) {
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        wire::PacketHeader h;
        h.model = static_cast<uint16_t>(LidarType::KL64);
        h.frame = static_cast<uint32_t>(n / per_frame);
        h.packet_index = static_cast<uint16_t>(n % per_frame);
        h.flags = (n % per_frame == per_frame - 1) ? wire::kFlagLastPacket : 0;
        h.stamp_ns = 1'700'000'000'000'000'000ULL + h.frame * 100'000'000ULL;
        h.apd_temp = 31.5F;
        h.pulse_code_interval = 120;
        wire::WirePoint pts[wire::kMaxPointsPerPacket];
        for (std::size_t i = 0; i < wire::kMaxPointsPerPacket; ++i) {
            wire::WirePoint& p = pts[i];
            p.range = (rng() % 32 == 0) ? 0 : 5'000 + rng() % 2'000'000;  // a few rays without return
            // A scanning sensor: the azimuth sweeps on from datagram to
            // datagram, and each laser line keeps close to its elevation.
            p.azimuth = static_cast<uint16_t>((n * 7 + i / 8 + rng() % 3) % 36000);
            p.elevation =
                static_cast<int16_t>(static_cast<int>(i % 64) * 78 - 2500 + static_cast<int>(rng() % 41) - 20);
            p.intensity = static_cast<uint16_t>(rng());
            p.channel = static_cast<uint8_t>(i % 64);
            p.echo = static_cast<uint8_t>(1 + rng() % 2);
            p.facet = static_cast<uint8_t>(rng() % 3);
            p.time_offset_ns = static_cast<uint32_t>(i * 1000);
        }
        std::vector<uint8_t> d(wire::kMaxDatagram);
        d.resize(wire::EncodePoints(h, pts, wire::kMaxPointsPerPacket, d.data()));
        out.push_back(std::move(d));
    }
    return out;
}

void Run(const char* name, const PointSettings& settings, const std::vector<std::vector<uint8_t>>& datagrams) {
    // The first run hashes every record's bytes, so a change to the decoder
    // can be checked for identical output; the timed runs only count.
    uint64_t checksum = 1469598103934665603ULL;
    bool hash = true;
    FrameAssembler assembler([&checksum, &hash](const RawPointCloud& cloud, bool complete) {
        checksum = (checksum ^ (cloud.points.size() * 2 + (complete ? 1 : 0))) * 1099511628211ULL;
        if (!hash) {
            return;
        }
        checksum = (checksum ^ cloud.stamp) * 1099511628211ULL;
        // Field by field: the record's padding bytes carry no value.
        const auto mix = [&checksum](const void* field, std::size_t size) {
            const auto* b = static_cast<const unsigned char*>(field);
            for (std::size_t i = 0; i < size; ++i) {
                checksum = (checksum ^ b[i]) * 1099511628211ULL;
            }
        };
        for (const RawPoint& p : cloud.points) {
            mix(&p.x, offsetof(RawPoint, int_a) + sizeof p.int_a);
            mix(&p.real_a,
                offsetof(RawPoint, pulse_code_interval) + sizeof p.pulse_code_interval - offsetof(RawPoint, real_a));
        }
    });
    assembler.SetSettings(settings);
    double best = 1e300;
    uint64_t hashed = 0;
    for (int run = 0; run < 6; ++run) {
        assembler.Reset();
        hash = run == 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& d : datagrams) {
            wire::PacketHeader h;
            if (wire::DecodeHeader(d.data(), d.size(), h) != wire::DecodeStatus::Ok) {
                throw std::runtime_error("a generated datagram does not decode");
            }
            assembler.Add(h, d.data());
        }
        assembler.Flush();
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        if (run == 0) {
            hashed = checksum;
        } else {
            best = std::min(best, took.count() / static_cast<double>(datagrams.size()));
        }
    }
    std::printf("%-16s ns_per_datagram %.1f checksum %016llx\n", name, best, static_cast<unsigned long long>(hashed));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::size_t count = std::size_t{64} * 1024;
        if (argc > 1) {
            char* end = nullptr;
            count = std::strtoull(argv[1], &end, 10);
            if (argc > 2 || end == argv[1] || *end != '\0' || count == 0) {
                std::fprintf(stderr, "usage: kalvix-bench-decode [DATAGRAMS]   (a whole number above 0)\n");
                return 2;
            }
        }
        const auto datagrams = MakeDatagrams(count, kPacketsPerFrame);

        PointSettings plain;
        Run("defaults", plain, datagrams);

        PointSettings mirror;
        mirror.mirror_offset[0] = -0.12F;
        mirror.mirror_offset[1] = 0.0F;
        mirror.mirror_offset[2] = 0.37F;
        Run("mirror", mirror, datagrams);

        PointSettings filtered = mirror;
        filtered.min_distance = 1.0;
        filtered.max_distance = 150.0;
        filtered.min_azimuth = 300.0;
        filtered.max_azimuth = 60.0;
        filtered.echo = 1;
        Run("filtered", filtered, datagrams);

        Run("sensor_frames", plain, MakeDatagrams(std::max(count, 4 * kSensorPacketsPerFrame), kSensorPacketsPerFrame));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvix-bench-decode: %s\n", e.what());
        return 1;
    }
}
