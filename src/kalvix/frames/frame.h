// Fixed point layouts that Python reads as rows of 64-bit floats, and the
// conversion of a point cloud into a block of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "device/records.h"
#include "frames/point_cloud.h"

namespace KalvixPython {

struct PointXYZ {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct PointXYZI {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double intensity = 0.0;
};

struct PointXYZID {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double intensity = 0.0;
    double distance = 0.0;
};

struct PointXYZALL {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double intensity = 0.0;
    double distance = 0.0;
    double int_a = 0.0;
    double real_a = 0.0;
    double real_b = 0.0;
    double int_b = 1.0;  // a point without a source counts as the first echo
    double uint_a = 0.0;
    double uint_b = 0.0;
    double uint_c = 0.0;
    double uint_d = 0.0;
    double uint_e = 0.0;
};

static_assert(sizeof(PointXYZ) == 24 && offsetof(PointXYZ, z) == 16);
static_assert(sizeof(PointXYZI) == 32 && offsetof(PointXYZI, intensity) == 24);
static_assert(sizeof(PointXYZID) == 40 && offsetof(PointXYZID, distance) == 32);
static_assert(sizeof(PointXYZALL) == 112);
static_assert(offsetof(PointXYZALL, intensity) == 24 && offsetof(PointXYZALL, distance) == 32);
static_assert(offsetof(PointXYZALL, int_a) == 40 && offsetof(PointXYZALL, real_a) == 48);
static_assert(offsetof(PointXYZALL, real_b) == 56 && offsetof(PointXYZALL, int_b) == 64);
static_assert(offsetof(PointXYZALL, uint_a) == 72 && offsetof(PointXYZALL, uint_b) == 80);
static_assert(offsetof(PointXYZALL, uint_c) == 88 && offsetof(PointXYZALL, uint_d) == 96);
static_assert(offsetof(PointXYZALL, uint_e) == 104);

// Number of 64-bit fields of a layout, as Python's last dimension.
template <typename PointT>
constexpr std::size_t kFieldCount = sizeof(PointT) / sizeof(double);

template <typename PointT>
struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::shared_ptr<PointT[]> data;

    PointT& at(uint32_t i) const {
        if (!data || i >= width * height) {
            throw std::out_of_range("invalid subscript");
        }
        return data[i];
    }
};

// Single precision on the way out: nearest value, ties to even, overflow to
// infinity, NaN stays NaN (what the conversion to float does under IEEE 754).
inline double Narrow(double value) {
    float narrowed = static_cast<float>(value);
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
    // GCC 12's SLP vectoriser drops the round trip of two adjacent fields
    // (intensity and distance) and copies them unnarrowed; an empty asm on
    // the register keeps each conversion.
    __asm__("" : "+x"(narrowed));
#endif
    return static_cast<double>(narrowed);
}

inline void Convert(const kalvix::RawPoint& in, PointXYZ& out) {
    out.x = in.x;
    out.y = in.y;
    out.z = in.z;
}

inline void Convert(const kalvix::RawPoint& in, PointXYZI& out) {
    out.x = in.x;
    out.y = in.y;
    out.z = in.z;
    out.intensity = Narrow(in.intensity);
}

inline void Convert(const kalvix::RawPoint& in, PointXYZID& out) {
    out.x = in.x;
    out.y = in.y;
    out.z = in.z;
    out.intensity = Narrow(in.intensity);
    out.distance = Narrow(in.distance);
}

inline void Convert(const kalvix::RawPoint& in, PointXYZALL& out) {
    out.x = in.x;
    out.y = in.y;
    out.z = in.z;
    out.intensity = Narrow(in.intensity);
    out.distance = Narrow(in.distance);
    out.int_a = in.int_a;
    out.real_a = Narrow(in.real_a);
    out.real_b = Narrow(in.real_b);
    out.int_b = in.int_b;
    out.uint_a = in.uint_a;
    out.uint_b = in.uint_b;
    out.uint_c = in.uint_c;
    out.uint_d = in.uint_d;
    out.uint_e = in.uint_e;
}

// One row of all the cloud's points, whatever its height and width say.
template <typename PointT>
Frame<PointT> ToFrame(const ReleasablePointCloud& cloud) {
    const auto& points = cloud.value().points;  // checks before anything is allocated
    if (points.size() > UINT32_MAX) {
        throw std::length_error("a frame holds at most 4294967295 points");
    }
    Frame<PointT> frame;
    frame.width = static_cast<uint32_t>(points.size());
    frame.height = 1;
    frame.data = std::shared_ptr<PointT[]>(std::make_unique<PointT[]>(points.size()));
    for (uint32_t i = 0; i < frame.width; ++i) {
        Convert(points[i], frame.at(i));
    }
    return frame;
}

template <typename PointT>
using ReleasableFrame = Releasable<Frame<PointT>>;

}  // namespace KalvixPython
