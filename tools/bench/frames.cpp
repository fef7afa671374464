// Cost of the module's own work per frame, without Python and without a
// device: the deep copy that OnPointCloud queues, capture, and the
// conversion into each point layout, with the page faults they take.
//
//   kalvix-bench-frames [POINTS ...]      (default 65536 262144 1048576)
//
// Prints per size "points N copy_ns_per_point C copy_faults_per_frame F",
// per layout "<layout> ns_per_point T faults_per_frame F" (best of the
// repetitions after a warm-up frame, so the reuse of storage shows), and
// "capture_wait_max_ms W": the longest capture() while another thread
// delivers frames of that size, which Python would spend holding its lock.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/lidar_device.h"
#include "frames/frame.h"

namespace {

using namespace KalvixPython;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 8;

long MinorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Cost {
    double ns_per_point = 1e300;
    long faults = 0;
};

// Best time and its faults over kFrames runs of `work`, after one warm-up.
template <typename Work>
Cost Measure(std::size_t points, Work work) {
    work();
    Cost best;
    for (int i = 0; i < kFrames; ++i) {
        const long faults = MinorFaults();
        const Clock::time_point start = Clock::now();
        work();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (ns / static_cast<double>(points) < best.ns_per_point) {
            best.ns_per_point = ns / static_cast<double>(points);
            best.faults = MinorFaults() - faults;
        }
    }
    return best;
}

template <typename PointT>
void Layout(const char* name, const ReleasablePointCloud& cloud, std::size_t points, double& sink) {
    const Cost cost = Measure(points, [&] {
        const Frame<PointT> frame = ToFrame<PointT>(cloud);
        sink += frame.data[frame.width - 1].x;
    });
    std::printf("  %-12s ns_per_point %6.2f faults_per_frame %ld\n", name, cost.ns_per_point, cost.faults);
}

// One thread delivers kFrames frames as fast as it can; this one polls.
double CaptureWaitMs(const kalvix::RawPointCloud& record) {
    LidarDevice device;
    std::atomic<bool> done{false};
    std::thread library([&] {
        for (int i = 0; i < kFrames; ++i) {
            device.OnPointCloud(nullptr, record);
        }
        done.store(true);
    });
    double longest = 0.0;
    int taken = 0;
    while (taken < kFrames) {
        const bool delivered_all = done.load();  // before the poll: an empty one then means none is left
        const Clock::time_point start = Clock::now();
        const ReleasablePointCloud cloud = device.capture();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!cloud.is_empty()) {
            ++taken;
        } else if (delivered_all) {
            break;
        }
    }
    library.join();
    return longest;
}

void Run(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (sizes.empty()) {
        sizes = {65536, 262144, 1048576};
    }
    double sink = 0.0;
    for (const std::size_t points : sizes) {
        kalvix::RawPointCloud record;
        record.points.resize(std::max<std::size_t>(points, 1));
        for (std::size_t i = 0; i < record.points.size(); ++i) {
            kalvix::RawPoint& p = record.points[i];
            p.x = static_cast<double>(i) * 0.01;
            p.intensity = static_cast<double>(i % 4096) * 0.1;
            p.distance = static_cast<double>(i) * 0.001;
        }
        // What the device library hands over, copied into the queue and
        // taken out by capture, as a replay does frame after frame.
        LidarDevice device;
        const Cost copy = Measure(points, [&] {
            device.OnPointCloud(nullptr, record);
            const ReleasablePointCloud taken = device.capture();
            sink += taken.value().points.back().x;
        });
        std::printf("points %zu copy_ns_per_point %.2f copy_faults_per_frame %ld\n", points, copy.ns_per_point,
                    copy.faults);
        std::printf("  capture_wait_max_ms %.3f\n", CaptureWaitMs(record));
        // As capture hands it out: with its device's pools, which the
        // arrays' storage comes back to between the repetitions.
        const ReleasablePointCloud cloud(record, std::make_shared<FramePools>());
        Layout<PointXYZ>("PointXYZ", cloud, points, sink);
        Layout<PointXYZI>("PointXYZI", cloud, points, sink);
        Layout<PointXYZID>("PointXYZID", cloud, points, sink);
        Layout<PointXYZALL>("PointXYZALL", cloud, points, sink);
    }
    std::printf("checksum %g\n", sink);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
