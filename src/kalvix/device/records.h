// Records the device library hands to its observer. Their byte layout is the
// library's ABI: the module copies them field by field and must agree with the
// library on every offset, so each one is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvix {

struct RawPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double intensity = 0.0;
    double distance = 0.0;
    int32_t int_a = 0;
    double real_a = 0.0;
    double real_b = 0.0;
    int32_t int_b = 0;
    uint32_t uint_a = 0;
    uint32_t uint_b = 0;
    uint32_t uint_c = 0;
    uint32_t uint_d = 0;
    uint32_t uint_e = 0;
    double apd_temp = 0.0;
    int32_t pulse_code_interval = 0;
};

static_assert(sizeof(RawPoint) == 104 && alignof(RawPoint) == 8, "RawPoint layout");
static_assert(offsetof(RawPoint, x) == 0 && offsetof(RawPoint, y) == 8 && offsetof(RawPoint, z) == 16);
static_assert(offsetof(RawPoint, intensity) == 24 && offsetof(RawPoint, distance) == 32);
static_assert(offsetof(RawPoint, int_a) == 40 && offsetof(RawPoint, real_a) == 48);
static_assert(offsetof(RawPoint, real_b) == 56 && offsetof(RawPoint, int_b) == 64);
static_assert(offsetof(RawPoint, uint_a) == 68 && offsetof(RawPoint, uint_b) == 72);
static_assert(offsetof(RawPoint, uint_c) == 76 && offsetof(RawPoint, uint_d) == 80);
static_assert(offsetof(RawPoint, uint_e) == 84 && offsetof(RawPoint, apd_temp) == 88);
static_assert(offsetof(RawPoint, pulse_code_interval) == 96);

// A default record is what the module makes on its own (an empty capture, a
// PointCloud() from Python); records from the library carry its own label.
struct alignas(16) RawPointCloud {
    uint32_t height = 0;
    uint32_t width = 0;
    int32_t reserved = 0;
    uint64_t stamp = 0;
    std::string label{"KalvixTP"};
    std::vector<RawPoint> points;

    RawPointCloud() = default;
    RawPointCloud(const RawPointCloud&) = default;
    RawPointCloud& operator=(const RawPointCloud&) = default;
    // Handing a record on must leave the source with no text and no points,
    // which the standard leaves unspecified for strings; say it here.
    RawPointCloud(RawPointCloud&& other) noexcept
        : height(other.height),
          width(other.width),
          reserved(other.reserved),
          stamp(other.stamp),
          label(std::move(other.label)),
          points(std::move(other.points)) {
        other.label.clear();
        other.points.clear();
    }
    RawPointCloud& operator=(RawPointCloud&& other) noexcept {
        if (this != &other) {
            height = other.height;
            width = other.width;
            reserved = other.reserved;
            stamp = other.stamp;
            label = std::move(other.label);
            points = std::move(other.points);
            other.label.clear();
            other.points.clear();
        }
        return *this;
    }
    ~RawPointCloud() = default;
};

static_assert(sizeof(RawPointCloud) == 80 && alignof(RawPointCloud) == 16, "RawPointCloud layout");
static_assert(offsetof(RawPointCloud, height) == 0 && offsetof(RawPointCloud, width) == 4);
static_assert(offsetof(RawPointCloud, reserved) == 8 && offsetof(RawPointCloud, stamp) == 16);
static_assert(offsetof(RawPointCloud, label) == 24 && offsetof(RawPointCloud, points) == 56);
static_assert(sizeof(std::string) == 32 && sizeof(std::vector<RawPoint>) == 24,
              "built against a standard library with another object layout than the device library");

constexpr std::size_t kPrivateDataSize = 1024;

struct alignas(16) RawDeviceInfo {
    uint32_t header = 0;
    uint32_t type = 0;
    uint32_t number = 0;
    std::string ps_version;
    std::string pl_version;
    uint8_t mode = 0;
    uint8_t status = 0;
    uint8_t private_data[kPrivateDataSize] = {};
};

static_assert(sizeof(RawDeviceInfo) == 1120 && alignof(RawDeviceInfo) == 16, "RawDeviceInfo layout");
static_assert(offsetof(RawDeviceInfo, header) == 0 && offsetof(RawDeviceInfo, type) == 4);
static_assert(offsetof(RawDeviceInfo, number) == 8 && offsetof(RawDeviceInfo, ps_version) == 16);
static_assert(offsetof(RawDeviceInfo, pl_version) == 48 && offsetof(RawDeviceInfo, mode) == 80);
static_assert(offsetof(RawDeviceInfo, status) == 81 && offsetof(RawDeviceInfo, private_data) == 82);

// Event codes carried by RawExceptionInfo::code.
constexpr int32_t kExceptionSourceError = 81;     // the source failed (read error, socket error)
constexpr int32_t kExceptionDataDropped = 82;     // datagrams were dropped (corrupt, stray, late)
constexpr int32_t kExceptionEndOfRecording = 83;  // the recording has no more frames
constexpr int32_t kExceptionTruncated = 84;       // the recording ends inside a record; the rest was skipped
constexpr int32_t kExceptionThreadFailure = 85;   // a thread of the library failed (out of memory, say) and went on

// Notification codes passed to ILidarObserver::OnNotify.
constexpr int32_t kNotifyFrameCountReady = 100;

struct RawExceptionInfo {
    uint32_t level = 0;  // 0 information, 1 warning, 2 error
    int32_t code = 0;
    // What follows `code` is our library's own; the maker's has other fields.
    uint32_t epoch = 0;  // Seek calls the device had received when the event was chosen (device/seek_epoch.h)
    std::string message;
};

static_assert(offsetof(RawExceptionInfo, code) == 4, "RawExceptionInfo layout");

}  // namespace kalvix
