// Fixed point layouts that Python reads as rows of 64-bit floats, and the
// conversion of a point cloud into a block of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "device/records.h"
#include "frames/block.h"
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
    // and copies them unnarrowed; an empty asm on the register keeps each
    // conversion. It costs nothing: the value is in that register anyway.
    __asm__("" : "+x"(narrowed));
#endif
    return static_cast<double>(narrowed);
}

// Two adjacent fields narrowed together, from `in` to `out`. On x86-64 one
// packed conversion each way, which no vectoriser can fold away, so the
// pair needs no guard; elsewhere one at a time.
inline void NarrowPair(const double* in, double* out) {
#if defined(__SSE2__)
    _mm_storeu_pd(out, _mm_cvtps_pd(_mm_cvtpd_ps(_mm_loadu_pd(in))));
#else
    out[0] = Narrow(in[0]);
    out[1] = Narrow(in[1]);
#endif
}

// Each writes every field of `out`, so a block needs no default fill first.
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
    static_assert(offsetof(kalvix::RawPoint, distance) == offsetof(kalvix::RawPoint, intensity) + 8);
    static_assert(offsetof(PointXYZID, distance) == offsetof(PointXYZID, intensity) + 8);
    NarrowPair(&in.intensity, &out.intensity);
}

inline void Convert(const kalvix::RawPoint& in, PointXYZALL& out) {
    out.x = in.x;
    out.y = in.y;
    out.z = in.z;
    static_assert(offsetof(kalvix::RawPoint, distance) == offsetof(kalvix::RawPoint, intensity) + 8);
    static_assert(offsetof(kalvix::RawPoint, real_b) == offsetof(kalvix::RawPoint, real_a) + 8);
    static_assert(offsetof(PointXYZALL, real_b) == offsetof(PointXYZALL, real_a) + 8);
    NarrowPair(&in.intensity, &out.intensity);
    out.int_a = in.int_a;
    NarrowPair(&in.real_a, &out.real_a);
    out.int_b = in.int_b;
    out.uint_a = in.uint_a;
    out.uint_b = in.uint_b;
    out.uint_c = in.uint_c;
    out.uint_d = in.uint_d;
    out.uint_e = in.uint_e;
}

// A block of n records for the conversion to fill: allocated, or taken from
// the pools of the cloud's device, and not filled with the layout's
// defaults, which every record would overwrite at once. The records'
// lifetimes begin as the conversion writes them (the layouts are trivially
// destructible, so none needs ending).
template <typename PointT>
std::shared_ptr<PointT[]> AllocateBlock(std::size_t n, const std::shared_ptr<FramePools>& pools = nullptr) {
    static_assert(std::is_trivially_destructible_v<PointT> && std::is_trivially_copyable_v<PointT>);
    static_assert(alignof(PointT) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    const std::shared_ptr<void> block = AllocateArrayBlock(pools, n * sizeof(PointT));  // std::bad_alloc
    return std::shared_ptr<PointT[]>(block, static_cast<PointT*>(block.get()));
}

// Points converted in one piece of a frame shared out over the crew (one
// beyond the caches, FramePools::Shares): a piece takes some 100 us,
// against some 10 us to wake a helper.
constexpr std::size_t kConvertPiece = 16384;

// One row of all the cloud's points, whatever its height and width say.
template <typename PointT>
Frame<PointT> ToFrame(const ReleasablePointCloud& cloud) {
    const auto& points = cloud.value().points;  // checks before anything is allocated
    if (points.size() > UINT32_MAX) {
        throw std::length_error("a frame holds at most 4294967295 points");
    }
    Frame<PointT> frame;
    frame.data = AllocateBlock<PointT>(points.size(), cloud.pools());
    frame.width = static_cast<uint32_t>(points.size());
    frame.height = 1;
    PointT* out = frame.data.get();
    const kalvix::RawPoint* in = points.data();
    const auto convert = [out, in](std::size_t begin, std::size_t end) noexcept {
        for (std::size_t i = begin; i < end; ++i) {
            // Placement begins the record's lifetime; Convert writes every field.
            Convert(in[i], *::new (static_cast<void*>(out + i)) PointT);
        }
    };
    if (cloud.pools() && cloud.pools()->Shares(points.size() * sizeof(kalvix::RawPoint))) {
        cloud.pools()->crew().Run(points.size(), kConvertPiece, convert);
    } else {
        convert(0, points.size());
    }
    return frame;
}

template <typename PointT>
using ReleasableFrame = Releasable<Frame<PointT>>;

}  // namespace KalvixPython
