#include "devicelib/protocol/assembler.h"

#include <cmath>
#include <utility>
#include <vector>

namespace kalvix::devlib {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;

// How far behind the last delivered frame a counter may be and still count
// as a straggler of it rather than a sensor that restarted its counter.
constexpr int32_t kLateWindow = 16;

const char* ModelLabel(uint16_t model) {
    switch (model) {
        case static_cast<uint16_t>(LidarType::KL16):
            return "KL16";
        case static_cast<uint16_t>(LidarType::KL32):
            return "KL32";
        case static_cast<uint16_t>(LidarType::KL64):
            return "KL64";
        case static_cast<uint16_t>(LidarType::KL128):
            return "KL128";
        default:
            return "unknown";
    }
}

// Cosine and sine of every angle the wire can carry, computed once with the
// very expressions ToRawPoint would evaluate, so a look-up gives the same
// bits as the call it saves. Trigonometry is most of a point's cost.
struct AngleTables {
    static constexpr int kElevationMin = -9000;
    static constexpr int kElevationMax = 9000;
    std::vector<double> azimuth_cos, azimuth_sin, elevation_cos, elevation_sin;

    AngleTables() {
        azimuth_cos.resize(36000);
        azimuth_sin.resize(36000);
        for (int i = 0; i < 36000; ++i) {
            const double a = (i * 0.01) * kDegToRad;
            azimuth_cos[i] = std::cos(a);
            azimuth_sin[i] = std::sin(a);
        }
        const int n = kElevationMax - kElevationMin + 1;
        elevation_cos.resize(n);
        elevation_sin.resize(n);
        for (int i = 0; i < n; ++i) {
            const double e = ((i + kElevationMin) * 0.01) * kDegToRad;
            elevation_cos[i] = std::cos(e);
            elevation_sin[i] = std::sin(e);
        }
    }

    static const AngleTables& Get() {
        static const AngleTables tables;
        return tables;
    }
};

}  // namespace

RawPoint ToRawPoint(const wire::PacketHeader& header, const wire::WirePoint& point, const PointSettings& settings) {
    RawPoint out;
    const double r = point.range * 1e-4;
    const double azimuth_deg = point.azimuth * 0.01;
    double elevation_deg = point.elevation * 0.01;
    // Facets beyond the three the mirror has get no correction: the point is
    // kept as measured rather than dropped.
    if (point.facet < 3) {
        elevation_deg += static_cast<double>(settings.mirror_offset[point.facet]);
    }
    const AngleTables& t = AngleTables::Get();
    double cos_a = 0.0;
    double sin_a = 0.0;
    if (point.azimuth < 36000) {
        cos_a = t.azimuth_cos[point.azimuth];
        sin_a = t.azimuth_sin[point.azimuth];
    } else {
        const double a = azimuth_deg * kDegToRad;
        cos_a = std::cos(a);
        sin_a = std::sin(a);
    }
    double cos_e = 0.0;
    double sin_e = 0.0;
    const bool no_offset = point.facet >= 3 || settings.mirror_offset[point.facet] == 0.0F;
    if (no_offset && point.elevation >= AngleTables::kElevationMin && point.elevation <= AngleTables::kElevationMax) {
        cos_e = t.elevation_cos[point.elevation - AngleTables::kElevationMin];
        sin_e = t.elevation_sin[point.elevation - AngleTables::kElevationMin];
    } else {
        const double e = elevation_deg * kDegToRad;
        cos_e = std::cos(e);
        sin_e = std::sin(e);
    }
    const double horizontal = r * cos_e;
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
    out.uint_c = header.frame;
    out.uint_d = header.packet_index;
    out.uint_e = point.range;
    out.apd_temp = static_cast<double>(header.apd_temp);
    out.pulse_code_interval = header.pulse_code_interval;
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

FrameAssembler::FrameAssembler(FrameSink sink) : sink_(std::move(sink)) {}

void FrameAssembler::SetSettings(const PointSettings& settings) { settings_ = settings; }

const PointSettings& FrameAssembler::settings() const { return settings_; }

FrameAssembler::Result FrameAssembler::Add(const wire::PacketHeader& header, const uint8_t* datagram) {
    if (settings_.model != LidarType::Any && header.model != static_cast<uint16_t>(settings_.model)) {
        return Result::WrongModel;
    }
    if (have_last_frame_) {
        // Serial-number arithmetic, so the window works across the wrap.
        const auto behind = static_cast<int32_t>(header.frame - last_delivered_frame_);
        if (behind <= 0 && behind >= -kLateWindow) {
            return Result::Late;
        }
    }
    if (pending_ && header.frame != frame_) {
        complete_ = false;  // its last datagram would have delivered it already
        Deliver();
    }
    if (!pending_) {
        cloud_.points.clear();
        cloud_.height = 1;
        cloud_.width = 0;
        cloud_.reserved = 0;
        cloud_.stamp = header.stamp_ns;
        cloud_.label = ModelLabel(header.model);
        frame_ = header.frame;
        expected_index_ = 0;
        complete_ = true;
        pending_ = true;
    }
    // Without a record of every index seen, an index below the next expected
    // one is either a repeat or a straggler after a gap that already marked
    // the frame incomplete; taking it could double its points.
    if (header.packet_index < expected_index_) {
        return Result::Late;
    }
    if (header.packet_index != expected_index_) {
        complete_ = false;
    }
    expected_index_ = static_cast<uint32_t>(header.packet_index) + 1;

    for (std::size_t i = 0; i < header.point_count; ++i) {
        const wire::WirePoint wp = wire::DecodePoint(datagram, header, i);
        if (wp.range == 0) {
            continue;  // no return: nothing was measured along this ray
        }
        const RawPoint p = ToRawPoint(header, wp, settings_);
        if (PassesFilters(p, settings_)) {
            cloud_.points.push_back(p);
        }
    }
    if ((header.flags & wire::kFlagLastPacket) != 0) {
        Deliver();
    }
    return Result::Accepted;
}

void FrameAssembler::Flush() {
    if (pending_) {
        complete_ = false;  // its last datagram would have delivered it already
        Deliver();
    }
}

void FrameAssembler::Reset() {
    pending_ = false;
    have_last_frame_ = false;
    frame_ = 0;
    last_delivered_frame_ = 0;
    expected_index_ = 0;
    complete_ = true;
    cloud_.points.clear();
}

bool FrameAssembler::has_pending() const { return pending_; }

void FrameAssembler::Deliver() {
    // State first: a sink that throws must not leave the frame half-delivered.
    pending_ = false;
    have_last_frame_ = true;
    last_delivered_frame_ = frame_;
    cloud_.height = 1;
    cloud_.width = static_cast<uint32_t>(cloud_.points.size());
    cloud_.reserved = 0;
    if (sink_) {
        sink_(cloud_, complete_);
    }
}

}  // namespace kalvix::devlib
