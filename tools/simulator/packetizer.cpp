#include "packetizer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kalvix::sim {
namespace {

namespace wire = devlib::wire;

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kDeviceInfoMagic = 0x4B565844;  // "KVXD"
constexpr uint8_t kDeviceMode = 1;
constexpr const char* kPsVersion = "PS 1.4.2";
constexpr const char* kPlVersion = "PL 2.0.7";

// Elevations of the lines spread evenly over -15..+15 degrees, in 0.01 degree.
int16_t LineElevation(uint32_t channel, uint32_t lines) {
    const int32_t span = 3000;
    const auto steps = static_cast<int32_t>(lines - 1);
    // Integer arithmetic throughout. With 32 lines, channel 1 gives (6000 + 31) / 62 = 97, so
    // -1403; channels 0 and 31 land exactly on -1500 and 1500. There must be at least two lines,
    // or the division is by zero.
    const int32_t scaled = 2 * span * static_cast<int32_t>(channel) + steps;  // rounds half up
    return static_cast<int16_t>(-1500 + scaled / (2 * steps));
}

// std::llround, inline where the value has a fraction (below 2^52): the
// library call cost as much as the rest of a point. The difference of a
// value and its integer part is exact there, so the tie goes away from zero
// exactly as llround's does.
inline long long RoundHalfAway(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) {
        return std::llround(x);
    }
    const auto whole = static_cast<long long>(x);  // toward zero
    const double fraction = x - static_cast<double>(whole);
    // Without branches: which way a point's value rounds is a coin toss.
    return whole + static_cast<long long>(fraction >= 0.5) - static_cast<long long>(fraction <= -0.5);
}

uint16_t Intensity(const Hit& hit) {
    // Brighter for reflective surfaces seen head-on, fading with distance.
    const double falloff = 1.0 / (1.0 + (hit.range / 40.0) * (hit.range / 40.0));
    const double value = 65535.0 * hit.reflectivity * (0.3 + 0.7 * hit.cos_incidence) * falloff;
    return static_cast<uint16_t>(std::clamp(RoundHalfAway(value), 1LL, 65535LL));
}

uint32_t RangeUnits(double metres) {
    return static_cast<uint32_t>(std::clamp(RoundHalfAway(metres * 1e4), 1LL, 0xFFFFFFFFLL));
}

// Rays of a frame up to which a packetiser keeps what each meets of the
// fixed scene (88 bytes a ray, 92 MB at most; a 128-line sensor's frame has
// 154,000), which makes a frame several times faster; larger frames cast
// every ray whole, to the same bytes.
constexpr uint32_t kMaxTableRays = 1U << 20;

}  // namespace

// Returns the first problem found, or an empty string. The command line uses it for its messages,
// and the constructor repeats it because the divisions there rely on these limits.
std::string Validate(const SimConfig& c) {
    if (LinesOf(c.model) == 0) {
        return "model must be KL16, KL32, KL64 or KL128";
    }
    if (c.points_per_frame < 1 || c.points_per_frame > kMaxPointsPerFrame) {
        return "points per frame must be between 1 and " + std::to_string(kMaxPointsPerFrame);
    }
    if (c.echoes != 1 && c.echoes != 2) {
        return "echoes must be 1 or 2";
    }
    // Point time offsets are 32-bit nanoseconds: a frame lasts at most 4.29 s.
    if (!(c.rate_hz >= 0.25 && c.rate_hz <= 10000.0)) {
        return "rate must be between 0.25 and 10000 Hz";
    }
    return {};
}

// Zero stands for a model without a fixed number of lines, which Validate turns into an error.
uint32_t LinesOf(LidarType model) {
    switch (model) {
        case LidarType::KL16:
            return 16;
        case LidarType::KL32:
            return 32;
        case LidarType::KL64:
            return 64;
        case LidarType::KL128:
            return 128;
        case LidarType::Any:
            break;
    }
    return 0;
}

// Replaces a null name with "Any", since callers compare the result with a std::string or build
// one from it.
const char* ModelName(LidarType model) {
    const char* name = LidarTypeName(model);
    return name != nullptr ? name : "Any";
}

Packetizer::Packetizer(const SimConfig& config) : config_(config), scene_(config.seed) {
    const std::string problem = Validate(config);
    if (!problem.empty()) {
        throw std::invalid_argument(problem);
    }
    lines_ = LinesOf(config.model);
    rays_ = config.echoes == 2 ? (config.points_per_frame + 1) / 2 : config.points_per_frame;
    columns_ = (rays_ + lines_ - 1) / lines_;
    datagrams_per_frame_ =
        static_cast<uint32_t>((config.points_per_frame + wire::kMaxPointsPerPacket - 1) / wire::kMaxPointsPerPacket);
    period_ns_ = static_cast<uint64_t>(std::llround(1e9 / config.rate_hz));
    if (rays_ <= kMaxTableRays) {
        auto table = std::make_shared<RayTable>();
        table->reserve(rays_);
        for (uint32_t ray = 0; ray < rays_; ++ray) {
            table->push_back(MakeRay(ray));
        }
        rays_table_ = std::move(table);
    }
}

Packetizer::Ray Packetizer::MakeRay(uint32_t ray) const {
    Ray r;
    const uint32_t channel = ray % lines_;
    const uint32_t column = ray / lines_;
    wire::WirePoint& p = r.point;
    p.channel = static_cast<uint8_t>(channel);
    p.azimuth = static_cast<uint16_t>(uint64_t{column} * 36000U / columns_);
    p.elevation = LineElevation(channel, lines_);
    p.facet = static_cast<uint8_t>(column % 3);
    p.time_offset_ns = static_cast<uint32_t>(uint64_t{column} * period_ns_ / columns_);
    r.no_return = config_.no_return_every != 0 && ray % config_.no_return_every == config_.no_return_every - 1;
    // The ray goes where the wire values say, so that a reader's
    // conversion lands on the surface that was hit.
    const double a = p.azimuth * 0.01 * kPi / 180.0;
    const double e = p.elevation * 0.01 * kPi / 180.0;
    r.direction = Vec3{std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
    r.fixed = scene_.CastFixed(r.direction);
    r.lane = scene_.LaneCrossing(r.direction, r.fixed);
    return r;
}

uint64_t Packetizer::FrameStamp(uint32_t index) const {
    // Computed from the index instead of by adding rounded periods, so the error does not grow: at
    // 30 Hz frame 3 starts after 100000000 ns, where three periods of 33333333 would give
    // 99999999.
    return config_.start_time_ns + static_cast<uint64_t>(std::llround(index * 1e9 / config_.rate_hz));
}

DeviceInfoSummary Packetizer::MakeDeviceInfo(uint32_t index) const {
    DeviceInfoSummary s;
    // Numbers the records 0, 1, 2 and so on: with one every 5 frames, frame 10 carries number 2.
    // device_info_every must not be zero; EmitFrame tests it before calling.
    s.sequence = index / config_.device_info_every;
    s.before_frame = index;
    RawDeviceInfo& info = s.info;
    info.header = kDeviceInfoMagic;
    info.type = static_cast<uint32_t>(config_.model);
    info.number = config_.serial;
    info.ps_version = kPsVersion;
    info.pl_version = kPlVersion;
    info.mode = kDeviceMode;
    info.status = static_cast<uint8_t>(s.sequence % 4);
    for (std::size_t j = 0; j < kPrivateDataSize; ++j) {
        info.private_data[j] = static_cast<uint8_t>((j * 7 + s.sequence) & 0xFFU);
    }
    return s;
}

void Packetizer::FillPoints(uint32_t index, double time_s, uint32_t first, uint32_t count, uint32_t& returns) {
    const bool pairs = config_.echoes == 2;
    const uint64_t noise = MixPrefix(config_.seed, index);
    const RayTable* table = rays_table_.get();
    Ray made;  // without a table
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t k = first + n;
        const uint32_t ray = pairs ? k / 2 : k;
        const uint32_t echo = pairs ? 1 + k % 2 : 1;
        const Ray* r = &made;
        if (table != nullptr) {
            r = &(*table)[ray];
        } else {
            made = MakeRay(ray);
        }
        wire::WirePoint& p = points_[n];
        p = r->point;
        p.echo = static_cast<uint8_t>(echo);
        if (r->no_return) {
            p.range = 0;
            p.intensity = 0;
            continue;
        }
        Hit hit = scene_.Finish(r->direction, r->fixed, time_s + p.time_offset_ns * 1e-9, r->lane);
        // A few millimetres of measurement noise, the same for both echoes.
        hit.range += (UnitAfter(noise, ray, 1) - 0.5) * 0.01;
        uint16_t intensity = Intensity(hit);
        if (echo == 2) {
            // The second echo: the part of the beam that went on through
            // foliage or a fence to a surface behind it.
            hit.range = std::min(hit.range + 0.5 + 2.5 * UnitAfter(noise, ray, 2), Scene::kMaxRange);
            intensity = static_cast<uint16_t>(std::max(1, intensity * 2 / 5));
        }
        p.range = RangeUnits(hit.range);
        p.intensity = intensity;
        ++returns;
    }
}

FrameSummary Packetizer::EmitFrame(uint32_t index, const Sink& sink) {
    FrameSummary f;
    f.index = index;
    f.counter = config_.first_counter + index;
    f.stamp_ns = FrameStamp(index);
    f.apd_temp = 40.0F + 0.25F * static_cast<float>(index % 8);
    f.pulse_code_interval = 1200 + 10 * static_cast<int32_t>(config_.model);
    f.datagrams = datagrams_per_frame_;
    f.points = config_.points_per_frame;

    wire::PacketHeader h;
    h.model = static_cast<uint16_t>(config_.model);
    h.stamp_ns = f.stamp_ns;
    h.apd_temp = f.apd_temp;
    h.pulse_code_interval = f.pulse_code_interval;

    const uint64_t slot_ns = period_ns_ / datagrams_per_frame_;
    const uint64_t first_capture = f.stamp_ns + config_.latency_ns;

    if (config_.device_info_every != 0 && index % config_.device_info_every == 0) {
        f.has_device_info = true;
        f.device_info = MakeDeviceInfo(index);
        wire::PacketHeader dh = h;
        dh.frame = f.device_info.sequence;
        dh.flags = wire::kFlagLastPacket;  // the whole record in one datagram
        SimDatagram d;
        d.kind = SimDatagram::Kind::DeviceInfo;
        // Just ahead of the frame's first datagram and after the previous
        // frame's last one, whatever the datagram rate.
        const uint64_t lead = std::max<uint64_t>(std::min(slot_ns, config_.latency_ns) / 2, 1);
        d.time_ns = first_capture - lead;
        d.frame_index = index;
        d.length = wire::EncodeDeviceInfo(dh, f.device_info.info, buffer_);
        d.data = buffer_;
        if (sink) {
            sink(d);
        }
    }

    const double time_s = static_cast<double>(f.stamp_ns - config_.start_time_ns) * 1e-9;
    h.frame = f.counter;
    for (uint32_t j = 0; j < datagrams_per_frame_; ++j) {
        const uint32_t first = j * static_cast<uint32_t>(wire::kMaxPointsPerPacket);
        const uint32_t count =
            std::min<uint32_t>(static_cast<uint32_t>(wire::kMaxPointsPerPacket), config_.points_per_frame - first);
        FillPoints(index, time_s, first, count, f.returns);
        h.packet_index = static_cast<uint16_t>(j);
        h.flags = j + 1 == datagrams_per_frame_ ? wire::kFlagLastPacket : 0;
        SimDatagram d;
        d.kind = SimDatagram::Kind::Points;
        d.time_ns = first_capture + j * period_ns_ / datagrams_per_frame_;
        d.frame_index = index;
        d.packet_index = h.packet_index;
        d.length = wire::EncodePoints(h, points_, count, buffer_);
        d.data = buffer_;
        const uint64_t ordinal = uint64_t{index} * datagrams_per_frame_ + j + 1;  // from 1 over the recording
        if (config_.corrupt_every != 0 && ordinal % config_.corrupt_every == 0) {
            d.corrupted = true;
            d.corrupted_offset = d.length - 1;  // inside a point record, so only the CRC can tell
            buffer_[d.corrupted_offset] ^= 0x5A;
        }
        if (sink) {
            sink(d);
        }
    }
    return f;
}

}  // namespace kalvix::sim
