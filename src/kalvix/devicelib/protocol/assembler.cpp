#include "devicelib/protocol/assembler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "devicelib/protocol/point_record.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalvix::devlib {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;

const char* ModelLabel(uint16_t model) {
    const char* name = LidarTypeName(static_cast<LidarType>(model));
    return name != nullptr ? name : "unknown";
}

// Cosine and sine of every angle the wire can carry, computed once with the
// very expressions the conversion would evaluate, so a look-up gives the
// same bits as the call it saves. Trigonometry is most of a point's cost.
// Each cosine sits next to its sine: one look-up touches one cache line.
struct AngleTables {
    static constexpr int kAzimuthCount = 36000;
    static constexpr int kElevationMin = -9000;
    static constexpr int kElevationMax = 9000;
    static constexpr int kElevationCount = kElevationMax - kElevationMin + 1;
    static_assert(kElevationCount == FacetTable::kElevations, "a facet table covers the shared table's elevations");
    std::vector<double> azimuth, elevation;  // cos, sin, cos, sin, ...

    AngleTables() {
        azimuth.resize(std::size_t{2} * kAzimuthCount);
        for (int i = 0; i < kAzimuthCount; ++i) {
            const double a = (i * 0.01) * kDegToRad;
            const std::size_t k = std::size_t{2} * static_cast<std::size_t>(i);
            azimuth[k] = std::cos(a);
            azimuth[k + 1] = std::sin(a);
        }
        elevation.resize(std::size_t{2} * kElevationCount);
        for (int i = 0; i < kElevationCount; ++i) {
            const double e = ((i + kElevationMin) * 0.01) * kDegToRad;
            const std::size_t k = std::size_t{2} * static_cast<std::size_t>(i);
            elevation[k] = std::cos(e);
            elevation[k + 1] = std::sin(e);
        }
    }

    static const AngleTables& Get() {
        static const AngleTables tables;
        return tables;
    }
};

bool SameBits(float a, float b) {
    uint32_t x = 0;
    uint32_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

}  // namespace

// The pairs of one block, by the conversion's own expressions, so that a
// look-up gives its bits.
void FacetTable::Fill(std::size_t block) {
    const std::size_t first = block * kBlock;
    const std::size_t end = std::min(first + kBlock, std::size_t{AngleTables::kElevationCount});
    for (std::size_t i = first; i < end; ++i) {
        double elevation_deg = (static_cast<int>(i) + AngleTables::kElevationMin) * 0.01;
        elevation_deg += static_cast<double>(offset);
        const double e = elevation_deg * kDegToRad;
        trig[2 * i] = std::cos(e);
        trig[2 * i + 1] = std::sin(e);
    }
    filled[block / 64] |= uint64_t{1} << (block % 64);
}

void FacetTable::Reset(float new_offset) {
    offset = new_offset;
    active = true;
    trig.resize(std::size_t{2} * AngleTables::kElevationCount);  // kept from an earlier offset, if any
    filled.assign(kWords, 0);
}

namespace {

// What stays the same for every point of a datagram under one set of
// settings, worked out once per datagram instead of once per point. Slot 3
// stands for every facet beyond the mirror's three: such a point gets no
// correction and is kept as measured rather than dropped.
struct Conversion {
    const double* azimuth_trig = nullptr;
    const double* elevation_trig[4] = {nullptr, nullptr, nullptr, nullptr};  // null: compute
    double offset[4] = {0.0, 0.0, 0.0, 0.0};                                 // degrees added to the elevation
    uint32_t frame = 0;
    uint32_t packet_index = 0;
    double apd_temp = 0.0;
    int32_t pulse_code_interval = 0;

    Conversion(const wire::PacketHeader& header, const PointSettings& settings) {
        const AngleTables& t = AngleTables::Get();
        azimuth_trig = t.azimuth.data();
        for (int f = 0; f < 3; ++f) {
            offset[f] = static_cast<double>(settings.mirror_offset[f]);
            if (settings.mirror_offset[f] == 0.0F) {
                elevation_trig[f] = t.elevation.data();
            }
        }
        elevation_trig[3] = t.elevation.data();
        frame = header.frame;
        packet_index = header.packet_index;
        apd_temp = static_cast<double>(header.apd_temp);
        pulse_code_interval = header.pulse_code_interval;
#if defined(__SSE2__)
        tail = _mm_unpacklo_epi64(_mm_castpd_si128(_mm_set_sd(apd_temp)),
                                  _mm_cvtsi32_si128(static_cast<int>(pulse_code_interval)));
#endif
    }

    // Writes every field of out (and zeros in its two 4-byte gaps, where
    // the record is written in stores of 16 bytes). Streamed, the stores go
    // past the caches: for a frame too large to be read again from them.
    template <bool kStream = false>
    void Convert(const wire::WirePoint& point, RawPoint& out) const {
        const double r = point.range * 1e-4;
        const double azimuth_deg = point.azimuth * 0.01;
        const unsigned slot = point.facet < 3 ? point.facet : 3U;
        // Adding slot 3's zero changes no bits: a whole number of hundredths
        // is never negative zero.
        double elevation_deg = point.elevation * 0.01;
        elevation_deg += offset[slot];
        double cos_a = 0.0;
        double sin_a = 0.0;
        if (point.azimuth < AngleTables::kAzimuthCount) {
            const std::size_t k = std::size_t{2} * point.azimuth;
            cos_a = azimuth_trig[k];
            sin_a = azimuth_trig[k + 1];
        } else {
            const double a = azimuth_deg * kDegToRad;
            cos_a = std::cos(a);
            sin_a = std::sin(a);
        }
        double cos_e = 0.0;
        double sin_e = 0.0;
        const double* trig = elevation_trig[slot];
        if (trig != nullptr && point.elevation >= AngleTables::kElevationMin &&
            point.elevation <= AngleTables::kElevationMax) {
            const auto at = static_cast<std::size_t>(point.elevation - AngleTables::kElevationMin);
            trig += 2 * at;
            cos_e = trig[0];
            sin_e = trig[1];
        } else {
            const double e = elevation_deg * kDegToRad;
            cos_e = std::cos(e);
            sin_e = std::sin(e);
        }
        const double horizontal = r * cos_e;
#if defined(__SSE2__)
        // Seven stores rather than one per field: a full datagram's records
        // are 9 kB, and once a frame is beyond the caches their stores are
        // most of what a point costs.
        static_assert(offsetof(RawPoint, y) == 8 && offsetof(RawPoint, intensity) == 24 &&
                          offsetof(RawPoint, int_a) == 40 && offsetof(RawPoint, real_b) == 56 &&
                          offsetof(RawPoint, uint_a) == 68 && offsetof(RawPoint, uint_c) == 76 &&
                          offsetof(RawPoint, uint_e) == 84 && offsetof(RawPoint, apd_temp) == 88 &&
                          offsetof(RawPoint, pulse_code_interval) == 96 && sizeof(RawPoint) == 104,
                      "the stores follow the record's layout");
        auto* bytes = reinterpret_cast<unsigned char*>(&out);
        const uint64_t echo_facet = uint64_t{point.echo} | (uint64_t{point.facet} << 32U);
        const uint64_t time_frame = uint64_t{point.time_offset_ns} | (uint64_t{frame} << 32U);
        const uint64_t index_range = uint64_t{packet_index} | (uint64_t{point.range} << 32U);
        Store16<kStream>(bytes, _mm_castpd_si128(_mm_mul_pd(_mm_set1_pd(horizontal), _mm_set_pd(sin_a, cos_a))));
        Store16<kStream>(bytes + 16, _mm_castpd_si128(_mm_set_pd(static_cast<double>(point.intensity), r * sin_e)));
        Store16<kStream>(bytes + 32,
                         _mm_unpacklo_epi64(_mm_castpd_si128(_mm_set_sd(r)), _mm_cvtsi32_si128(point.channel)));
        Store16<kStream>(bytes + 48, _mm_castpd_si128(_mm_set_pd(elevation_deg, azimuth_deg)));
        Store8<kStream>(bytes + 64, echo_facet);
        Store8<kStream>(bytes + 72, time_frame);
        Store8<kStream>(bytes + 80, index_range);
        Store16<kStream>(bytes + 88, tail);
#else
        out.x = horizontal * cos_a;
        out.y = horizontal * sin_a;
        out.z = r * sin_e;
        out.intensity = static_cast<double>(point.intensity);
        out.distance = r;
        out.int_a = point.channel;
        out.real_a = azimuth_deg;
        out.real_b = elevation_deg;
        out.int_b = point.echo;
        out.uint_a = point.facet;
        out.uint_b = point.time_offset_ns;
        out.uint_c = frame;
        out.uint_d = packet_index;
        out.uint_e = point.range;
        out.apd_temp = apd_temp;
        out.pulse_code_interval = pulse_code_interval;
#endif
    }

#if defined(__SSE2__)
    // apd_temp, then pulse_code_interval and the record's last gap.
    __m128i tail = _mm_setzero_si128();

    // Streamed stores of 8 bytes exist on 64-bit processors only; elsewhere
    // the records are written through the caches.
#if defined(__x86_64__)
    static constexpr bool kCanStream = true;
#else
    static constexpr bool kCanStream = false;
#endif

    // A record is 8-byte aligned only, so a streamed piece of 16 bytes goes
    // as two of 8, which the processor combines into whole lines.
    template <bool kStream>
    static void Store16(unsigned char* at, __m128i value) {
        if constexpr (kStream && kCanStream) {
            _mm_stream_si64(reinterpret_cast<long long*>(at), _mm_cvtsi128_si64(value));
            _mm_stream_si64(reinterpret_cast<long long*>(at + 8), _mm_cvtsi128_si64(_mm_unpackhi_epi64(value, value)));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
        }
    }
    template <bool kStream>
    static void Store8(unsigned char* at, uint64_t value) {
        if constexpr (kStream && kCanStream) {
            _mm_stream_si64(reinterpret_cast<long long*>(at), static_cast<long long>(value));
        } else {
            std::memcpy(at, &value, sizeof value);
        }
    }
#endif
};

}  // namespace

RawPoint ToRawPoint(const wire::PacketHeader& header, const wire::WirePoint& point, const PointSettings& settings) {
    RawPoint out;
    Conversion(header, settings).Convert(point, out);
    return out;
}

bool PassesFilters(const RawPoint& point, const PointSettings& settings) {
    // Every comparison is written so that a NaN bound makes it false: a NaN
    // setting lets nothing through instead of silently disabling its filter.
    if (!(point.distance >= settings.min_distance && point.distance <= settings.max_distance)) {
        return false;
    }
    const double a = point.real_a;
    if (settings.min_azimuth > settings.max_azimuth) {
        if (!(a >= settings.min_azimuth || a <= settings.max_azimuth)) {
            return false;
        }
    } else if (!(a >= settings.min_azimuth && a <= settings.max_azimuth)) {
        return false;
    }
    return settings.echo <= 0 || point.int_b == settings.echo;
}

namespace {

// The first value in [low, high] for which `holds` (false up to some value,
// true from there on); high + 1 when there is none.
template <typename Holds>
uint64_t FirstHolding(uint64_t low, uint64_t high, Holds holds) {
    uint64_t end = high + 1;
    while (low < end) {
        const uint64_t mid = low + (end - low) / 2;
        if (holds(mid)) {
            end = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

}  // namespace

WireFilter::WireFilter(const PointSettings& settings) {
    // The conversion's own expressions, as the filters compare them.
    const auto distance = [](uint64_t range) { return static_cast<double>(range) * 1e-4; };
    const auto angle = [](uint64_t azimuth) { return static_cast<double>(azimuth) * 0.01; };
    constexpr uint64_t kMaxRange = 0xFFFFFFFFU;
    constexpr uint64_t kMaxAzimuth = 0xFFFFU;
    const double min_d = settings.min_distance;
    const double max_d = settings.max_distance;
    const uint64_t first = FirstHolding(1, kMaxRange, [&](uint64_t r) { return distance(r) >= min_d; });
    // The values up to `beyond` - 1 are within the maximum.
    const uint64_t beyond = FirstHolding(0, kMaxRange, [&](uint64_t r) { return !(distance(r) <= max_d); });
    if (first <= kMaxRange && beyond > first) {
        range_first = static_cast<uint32_t>(first);
        range_last = static_cast<uint32_t>(beyond - 1);
    }  // else nothing passes: range_first 1 > range_last 0

    const double min_a = settings.min_azimuth;
    const double max_a = settings.max_azimuth;
    const uint64_t a_first = FirstHolding(0, kMaxAzimuth, [&](uint64_t a) { return angle(a) >= min_a; });
    const uint64_t a_beyond = FirstHolding(0, kMaxAzimuth, [&](uint64_t a) { return !(angle(a) <= max_a); });
    if (min_a > max_a) {
        // Kept from a_first up (65536: none), or below a_beyond (0: none).
        azimuth_first = static_cast<uint32_t>(a_first);
        azimuth_wraps = a_beyond > 0;
        azimuth_last = azimuth_wraps ? static_cast<uint32_t>(a_beyond - 1) : static_cast<uint32_t>(kMaxAzimuth);
    } else if (a_first <= kMaxAzimuth && a_beyond > a_first) {
        azimuth_first = static_cast<uint32_t>(a_first);
        azimuth_last = static_cast<uint32_t>(a_beyond - 1);
    }  // else (NaN, or no azimuth within): nothing passes

    for (uint32_t e = 0; e < 16; ++e) {
        if (settings.echo <= 0 || static_cast<int>(e) == settings.echo) {
            echoes |= 1U << e;
        }
    }
}

namespace {

template <bool kStream>
RawPoint* ConvertAll(const Conversion& conversion, const WireFilter& filter, ByteReader& records, RawPoint* out) {
    wire::WirePoint wp;
    while (wire::detail::ReadPointRecord(records, wp)) {
        // The filters read only distance, azimuth and echo, which come from
        // the wire values: testing them first skips converting the points
        // they drop.
        if (filter.Keeps(wp.range, wp.azimuth, wp.echo)) {
            conversion.Convert<kStream>(wp, *out++);
        }
    }
    return out;
}

}  // namespace

FrameAssembler::FrameAssembler(FrameSink sink) : sink_(std::move(sink)) {}

void FrameAssembler::SetSettings(const PointSettings& settings) {
    settings_ = settings;
    filter_ = WireFilter(settings_);
    BuildFacetTables();
}

void FrameAssembler::BuildFacetTables() {
    for (int f = 0; f < 3; ++f) {
        const float offset = settings_.mirror_offset[f];
        FacetTable& t = facet_[f];
        if (offset == 0.0F) {
            t.active = false;  // the storage stays for the next offset
            continue;
        }
        if (t.active && SameBits(offset, t.offset)) {
            continue;  // a change elsewhere in the settings leaves the table valid
        }
        t.Reset(offset);  // nothing known yet: each block is filled when one of its elevations first occurs
    }
}

const PointSettings& FrameAssembler::settings() const { return settings_; }

// Fills the blocks of facet tables that this datagram's elevations need,
// before its points are converted: a pass over two bytes of each record. A
// check inside the conversion loop would cost that loop far more. Without a
// branch on the facet, which may change from point to point: a facet
// without a table of its own reads a bitmap of blocks all known.
void FrameAssembler::ReachFacetTables(const uint8_t* records, std::size_t count) {
    static const std::vector<uint64_t> kAllKnown(FacetTable::kWords, ~uint64_t{0});
    const uint64_t* known[4] = {kAllKnown.data(), kAllKnown.data(), kAllKnown.data(), kAllKnown.data()};
    for (int f = 0; f < 3; ++f) {
        if (facet_[f].active) {
            known[f] = facet_[f].filled.data();
        }
    }
    ByteReader reader(records, count * wire::kPointSize, wire::kByteOrder);
    const uint8_t* r = nullptr;
    while (reader.ReadBytes(wire::kPointSize, r)) {
        const unsigned facet = r[11] >> 4U;  // as the record's reader splits that byte
        const unsigned slot = facet < 3 ? facet : 3U;
        const int elevation = static_cast<int16_t>(bytes::Load16(r + 6, wire::kByteOrder));
        if (elevation < AngleTables::kElevationMin || elevation > AngleTables::kElevationMax) {
            continue;
        }
        const std::size_t block = static_cast<std::size_t>(elevation - AngleTables::kElevationMin) / FacetTable::kBlock;
        if (((known[slot][block / 64] >> (block % 64)) & 1U) == 0) {
            facet_[slot].Fill(block);
        }
    }
}

FrameAssembler::Result FrameAssembler::Add(const wire::PacketHeader& header, const uint8_t* datagram) {
    if (settings_.model != LidarType::Any && header.model != static_cast<uint16_t>(settings_.model)) {
        return Result::WrongModel;
    }
    const FrameBoundary::Step step = boundary_.Add(header);
    if (step.stale) {
        return Result::Late;
    }
    if (step.ends_previous) {
        complete_ = false;  // its last datagram would have delivered it already
        try {
            Deliver();
        } catch (...) {
            // The sink failed: this datagram's frame still begins afresh,
            // without its points.
            StartFrame(header);
            complete_ = false;
            throw;
        }
    }
    if (step.started) {
        StartFrame(header);
    }
    if (step.repeat) {
        return Result::Late;
    }
    if (step.gap) {
        complete_ = false;
    }
    if (step.beyond_bound) {
        complete_ = false;
        if (step.ends_frame) {
            Deliver();
        }
        return Result::BeyondFrameBound;
    }

    Conversion conversion(header, settings_);
    for (int f = 0; f < 3; ++f) {
        if (facet_[f].active) {
            conversion.elevation_trig[f] = facet_[f].trig.data();
        }
    }
    if (facet_[0].active || facet_[1].active || facet_[2].active) {
        ReachFacetTables(datagram + header.header_length, header.point_count);
    }
    std::vector<RawPoint>& points = cloud_.points;
    const std::size_t count = header.point_count;
    // The records of the previous frame are kept (see StartFrame) and
    // overwritten in place; only room beyond them is made and filled, in one
    // sweep, growing as push_back would, so a frame of many datagrams is not
    // moved once per datagram. One record at a time, the fill of each (a
    // string instruction per record) and its copy cost more than the
    // conversion itself.
    const std::size_t first = used_;
    if (points.size() < first + count) {
        if (points.capacity() < first + count) {
            points.reserve(std::max(first + count, 2 * points.capacity()));
        }
        points.resize(first + count);
    }
    RawPoint* out = points.data() + first;
    const WireFilter filter = filter_;
    ByteReader records(datagram + header.header_length, count * wire::kPointSize, wire::kByteOrder);
    out = stream_ ? ConvertAll<true>(conversion, filter, records, out)
                  : ConvertAll<false>(conversion, filter, records, out);
    used_ = static_cast<std::size_t>(out - points.data());
    if (step.ends_frame) {
        Deliver();
    }
    return Result::Accepted;
}

void FrameAssembler::Flush() {
    if (boundary_.Flush()) {
        complete_ = false;  // its last datagram would have delivered it already
        Deliver();
    }
}

void FrameAssembler::Reset() {
    boundary_.Reset();
    complete_ = true;
    // The records stay, to be overwritten by the next frame as StartFrame
    // leaves them: a frame job resets for every frame it decodes.
    used_ = 0;
}

bool FrameAssembler::has_pending() const { return boundary_.pending(); }

void FrameAssembler::StartFrame(const wire::PacketHeader& header) {
    used_ = 0;  // the records stay, to be overwritten: no fill of a frame's worth each frame
    cloud_.height = 1;
    cloud_.width = 0;
    cloud_.reserved = 0;
    cloud_.stamp = header.stamp_ns;
    cloud_.label = ModelLabel(header.model);
    complete_ = true;
}

void FrameAssembler::Deliver() {
    // The boundary counts the frame as handed out already, so a sink that
    // throws leaves no frame half-delivered.
    cloud_.points.resize(used_);  // only ever shorter: drops what an earlier frame left beyond this one
    cloud_.height = 1;
    cloud_.width = static_cast<uint32_t>(cloud_.points.size());
    cloud_.reserved = 0;
#if defined(__SSE2__)
    if (stream_) {
        _mm_sfence();  // streamed stores are seen by other threads in order only after a fence
    }
#endif
    if (sink_) {
        sink_(cloud_, complete_);
    }
}

}  // namespace kalvix::devlib
