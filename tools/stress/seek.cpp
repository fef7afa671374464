// Seeks a recording through the module's device control, over and over, and
// checks that the first frame each seek yields is the frame sought and that
// no seek ends playback before the end: what a seek made stale must never
// reach a capture. Run on demand; not part of the test command.
//
//   kalvix-stress-seek [--seeks N] [--rate R] [--frames F] [--consumer-us U] [--seed S]
//
// R is the play rate (0: as fast as the consumer takes frames). After each
// seek's first frame the consumer waits U µs and takes one frame more, so
// that the player keeps delivering into the queue while the next seek comes.
// Prints the figures and exits 1 if any seek went wrong.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/lidar_device.h"
#include "devicelib/capture/udp.h"
#include "devicelib/protocol/wire.h"
#include "devicelib/writer/capture_writer.h"

namespace {

namespace wire = kalvix::devlib::wire;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFirstStamp = 1000000000ULL;

struct Options {
    uint64_t seeks = 100000;
    float rate = 0.0F;
    int frames = 24;
    int consumer_us = 20;
    uint32_t seed = 1;
};

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--seeks") {
            o.seeks = std::strtoull(value, nullptr, 10);
        } else if (key == "--rate") {
            o.rate = std::strtof(value, nullptr);
        } else if (key == "--frames") {
            o.frames = std::atoi(value);
        } else if (key == "--consumer-us") {
            o.consumer_us = std::atoi(value);
        } else if (key == "--seed") {
            o.seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.frames > 0 && o.seeks > 0;
}

// Frame i: two datagrams of 60 points, stamp kFirstStamp + i, 10 ms apart.
void WriteRecording(const std::string& path, int frames) {
    kalvix::devlib::CaptureWriter writer(path, {});
    kalvix::devlib::UdpEndpoints endpoints;
    endpoints.src_ip = kalvix::devlib::ParseIpv4("10.0.0.2");
    endpoints.dst_ip = kalvix::devlib::ParseIpv4("10.0.0.1");
    endpoints.src_port = 40000;
    endpoints.dst_port = 47100;
    std::vector<wire::WirePoint> points(60);
    for (std::size_t k = 0; k < points.size(); ++k) {
        points[k].range = static_cast<uint32_t>(10000 + k);
        points[k].azimuth = static_cast<uint16_t>(k * 100);
        points[k].echo = 1;
    }
    uint8_t buffer[wire::kMaxDatagram];
    for (int i = 0; i < frames; ++i) {
        for (uint16_t index = 0; index < 2; ++index) {
            wire::PacketHeader header;
            header.model = static_cast<uint16_t>(kalvix::LidarType::KL32);
            header.frame = static_cast<uint32_t>(i);
            header.packet_index = index;
            header.flags = index == 1 ? wire::kFlagLastPacket : 0;
            header.stamp_ns = kFirstStamp + static_cast<uint64_t>(i);
            const std::size_t length = wire::EncodePoints(header, points.data(), points.size(), buffer);
            const uint64_t time_ns = kFirstStamp * 1000 + static_cast<uint64_t>(i) * 10000000 + uint64_t{index} * 10000;
            writer.WriteUdp(time_ns, endpoints, buffer, length);
        }
    }
    writer.Close();
}

int Run(const Options& options) {
    std::string folder = (std::filesystem::temp_directory_path() / "kalvix-stress-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string path = folder + "/seek.pcap";
    WriteRecording(path, options.frames);

    uint64_t stale_frames = 0;
    uint64_t stale_ends = 0;
    uint64_t no_frame = 0;
    const auto start = Clock::now();
    {
        KalvixPython::LidarDevice dev;
        dev.create(path, "", 0, 0, 0);
        if (!dev.parse_pcap()) {
            std::fprintf(stderr, "cannot index %s\n", path.c_str());
            return 2;
        }
        dev.set_play_rate(options.rate);
        dev.start();
        std::mt19937 rng(options.seed);
        for (uint64_t n = 0; n < options.seeks; ++n) {
            // Now and then the end itself, so that end reports race seeks too.
            const int target = static_cast<int>(rng() % static_cast<uint32_t>(options.frames + 1));
            dev.seek(target);
            const auto give_up = Clock::now() + std::chrono::seconds(10);
            bool got = false;
            while (Clock::now() < give_up) {
                KalvixPython::ReleasablePointCloud cloud = dev.capture();
                if (!cloud.is_empty()) {
                    got = true;
                    if (cloud.stamp() != kFirstStamp + static_cast<uint64_t>(target)) {
                        ++stale_frames;
                    }
                    break;
                }
                if (dev.eof()) {
                    break;
                }
            }
            if (target == options.frames) {
                stale_frames += got ? 1 : 0;  // no frame may follow a seek to the end
                continue;
            }
            if (!got) {
                if (dev.eof()) {
                    ++stale_ends;
                } else {
                    ++no_frame;
                }
                continue;
            }
            if (options.consumer_us > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(options.consumer_us));
                dev.capture();
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::filesystem::remove_all(folder);
    std::printf("seeks %llu rate %g consumer_us %d stale_frames %llu stale_ends %llu no_frame %llu seconds %.1f\n",
                static_cast<unsigned long long>(options.seeks), static_cast<double>(options.rate), options.consumer_us,
                static_cast<unsigned long long>(stale_frames), static_cast<unsigned long long>(stale_ends),
                static_cast<unsigned long long>(no_frame), seconds);
    return stale_frames + stale_ends + no_frame == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--seeks N] [--rate R] [--frames F] [--consumer-us U] [--seed S]\n", argv[0]);
        return 2;
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvix-stress-seek: %s\n", e.what());
        return 2;
    }
}
