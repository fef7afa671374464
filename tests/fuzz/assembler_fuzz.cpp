// The datagram decoder and the frame assembler on a sequence of datagrams,
// point settings and resets chosen by the input. Every datagram that
// decodes must encode back to its own bytes, and one changed byte must make
// it fail; every frame handed out must hold exactly the points of the
// datagrams that went into it that pass the settings in force when they
// arrived, converted as ToRawPoint converts them, in order.
//
// Input: point settings, then operations until the input ends. An operation
// byte's low two bits: 0 or 1, a datagram as bytes (a 16-bit length, then
// the bytes; bit 2 mends its checksum first); 2, new point settings;
// 3, by bits 2-3: a flush, a reset, or a points datagram made from compact
// fields (always a valid checksum).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "devicelib/protocol/assembler.h"
#include "devicelib/protocol/wire.h"
#include "fuzz_support.h"

namespace {

namespace wire = kalvix::devlib::wire;
using kalvix::LidarType;
using kalvix::RawPoint;
using kalvix::RawPointCloud;
using kalvix::devlib::FrameAssembler;
using kalvix::devlib::PointSettings;
using kalvix::fuzz::BitsOf;
using kalvix::fuzz::Input;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A setting: entry 0 of its table (the default) for a zero byte, another
// entry for most bytes, any bits at all for the rest.
double Setting(Input& in, const double (&table)[8]) {
    const uint8_t c = in.U8();
    return c < 0xF0 ? table[c % 8] : in.Bits();
}

PointSettings ReadSettings(Input& in) {
    static const double kMinDistance[8] = {0.0, 0.3, 1.0, 1.005, 2.5, 10.0, -1.0, kNaN};
    static const double kMaxDistance[8] = {kInf, 1.0, 1.02, 3.0, 100.0, 0.0, kNaN, 0.5};
    static const double kMinAzimuth[8] = {0.0, 10.0, 90.0, 180.5, 300.0, 359.99, -5.0, kNaN};
    static const double kMaxAzimuth[8] = {360.0, 60.0, 90.0, 180.5, 270.0, 0.0, 400.0, kNaN};
    static const float kOffsets[8] = {0.0F, 0.5F, -1.25F, 0.01F, 45.0F, -90.0F, std::nanf(""), 1e-7F};
    PointSettings s;
    s.min_distance = Setting(in, kMinDistance);
    s.max_distance = Setting(in, kMaxDistance);
    s.min_azimuth = Setting(in, kMinAzimuth);
    s.max_azimuth = Setting(in, kMaxAzimuth);
    s.echo = static_cast<int8_t>(in.U8()) % 17;
    for (float& offset : s.mirror_offset) {
        const uint8_t c = in.U8();
        if (c < 0xF0) {
            offset = kOffsets[c % 8];
        } else {
            const uint32_t bits = in.U32();
            std::memcpy(&offset, &bits, sizeof offset);
        }
    }
    s.model = static_cast<LidarType>(in.U8() % 5);
    return s;
}

bool Same(const RawPoint& a, const RawPoint& b) {
    return BitsOf(a.x) == BitsOf(b.x) && BitsOf(a.y) == BitsOf(b.y) && BitsOf(a.z) == BitsOf(b.z) &&
           BitsOf(a.intensity) == BitsOf(b.intensity) && BitsOf(a.distance) == BitsOf(b.distance) &&
           a.int_a == b.int_a && BitsOf(a.real_a) == BitsOf(b.real_a) && BitsOf(a.real_b) == BitsOf(b.real_b) &&
           a.int_b == b.int_b && a.uint_a == b.uint_a && a.uint_b == b.uint_b && a.uint_c == b.uint_c &&
           a.uint_d == b.uint_d && a.uint_e == b.uint_e && BitsOf(a.apd_temp) == BitsOf(b.apd_temp) &&
           a.pulse_code_interval == b.pulse_code_interval;
}

void CheckPoints(const std::vector<RawPoint>& got, const std::vector<RawPoint>& want, const char* when) {
    FUZZ_CHECK(got.size() == want.size(), std::string(when) + ": " + std::to_string(got.size()) +
                                              " points handed out instead of " + std::to_string(want.size()));
    for (std::size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(Same(got[i], want[i]), std::string(when) + ": point " + std::to_string(i) + " differs");
    }
}

struct Delivery {
    std::vector<RawPoint> points;
    bool complete = false;
};

void SealCrc(std::vector<uint8_t>& d) {
    if (d.size() < wire::kHeaderSize) {
        return;
    }
    std::memset(d.data() + 36, 0, 4);
    kalvix::devlib::bytes::Store32(d.data() + 36, wire::Crc32(d.data(), d.size()), wire::kByteOrder);
}

// A points datagram from compact fields: small counters and indices so that
// frames begin, continue, repeat and go stale.
std::vector<uint8_t> MakeDatagram(Input& in) {
    wire::PacketHeader h;
    h.frame = in.U8();
    h.packet_index = in.U8();
    h.flags = in.U8() & 1U;
    h.model = in.U8() % 5;
    h.stamp_ns = in.U16();
    h.apd_temp = static_cast<float>(in.U8()) - 40.0F;
    h.pulse_code_interval = static_cast<int32_t>(in.U8()) - 128;
    const std::size_t count = in.U8() % (wire::kMaxPointsPerPacket + 1);
    std::vector<wire::WirePoint> points(count);
    for (wire::WirePoint& p : points) {
        p.range = in.U32() % 2000000;
        p.azimuth = in.U16();
        p.elevation = static_cast<int16_t>(in.U16());
        p.intensity = in.U16();
        p.channel = in.U8();
        const uint8_t nibbles = in.U8();
        p.echo = nibbles & 0x0FU;
        p.facet = nibbles >> 4;
        p.time_offset_ns = in.U8();
    }
    std::vector<uint8_t> out(wire::kMaxDatagram);
    out.resize(wire::EncodePoints(h, points.data(), points.size(), out.data()));
    return out;
}

class Run {
public:
    Run()
        : assembler_([this](RawPointCloud& cloud, bool complete) {
              FUZZ_CHECK(cloud.height == 1 && cloud.width == cloud.points.size(), "");
              if (!settings_changed_) {
                  for (const RawPoint& p : cloud.points) {
                      FUZZ_CHECK(p.uint_e != 0 && PassesFilters(p, assembler_.settings()),
                                 "a point that the settings drop was kept");
                  }
              }
              deliveries_.push_back(Delivery{cloud.points, complete});
          }) {}

    // Afresh for the next input; the assembler is kept, so its facet tables
    // are not made again for every input.
    void Begin(const PointSettings& s) {
        assembler_.Reset();
        deliveries_.clear();
        FrameDone();
        assembler_.SetSettings(s);
    }

    void Settings(const PointSettings& s) {
        settings_changed_ = settings_changed_ || assembler_.has_pending();
        assembler_.SetSettings(s);
    }

    void Datagram(std::vector<uint8_t> d, Input& in, bool flip) {
        wire::PacketHeader h;
        if (wire::DecodeHeader(d.data(), d.size(), h) != wire::DecodeStatus::Ok) {
            return;
        }
        CheckRoundTrip(d, h);
        if (flip) {
            // CRC-32 finds every error of one byte: the datagram must fail.
            std::vector<uint8_t> changed = d;
            changed[in.U16() % changed.size()] ^= static_cast<uint8_t>(in.U8() | 1U);
            wire::PacketHeader unused;
            FUZZ_CHECK(wire::DecodeHeader(changed.data(), changed.size(), unused) != wire::DecodeStatus::Ok,
                       "a datagram with one byte changed still decodes");
        }
        if (h.type != wire::PacketType::Points) {
            kalvix::RawDeviceInfo info;
            wire::DecodeDeviceInfo(d.data(), d.size(), h, info);
            return;
        }
        Add(h, d);
    }

    void Flush() {
        deliveries_.clear();
        assembler_.Flush();
        FUZZ_CHECK(deliveries_.size() <= 1, "");
        if (deliveries_.empty()) {
            FUZZ_CHECK(expected_.empty(), "points of a frame in progress were not handed out by Flush");
        } else {
            CheckPoints(deliveries_[0].points, expected_, "Flush");
            FUZZ_CHECK(!deliveries_[0].complete, "a flushed frame counts as complete");
        }
        FrameDone();
    }

    void Reset() {
        assembler_.Reset();
        FUZZ_CHECK(!assembler_.has_pending(), "");
        FrameDone();
    }

private:
    static void CheckRoundTrip(const std::vector<uint8_t>& d, const wire::PacketHeader& h) {
        FUZZ_CHECK(h.header_length >= wire::kHeaderSize && h.header_length <= d.size(), "");
        if (h.type != wire::PacketType::Points || h.header_length != wire::kHeaderSize) {
            return;
        }
        std::vector<wire::WirePoint> points;
        for (std::size_t i = 0; i < h.point_count; ++i) {
            points.push_back(wire::DecodePoint(d.data(), h, i));
        }
        FUZZ_CHECK(wire::DecodePoint(d.data(), h, h.point_count).range == 0, "a point past the count");
        std::vector<uint8_t> again(wire::kMaxDatagram);
        again.resize(wire::EncodePoints(h, points.data(), points.size(), again.data()));
        FUZZ_CHECK(again == d, "a decoded datagram encodes to other bytes");
    }

    void Add(const wire::PacketHeader& h, const std::vector<uint8_t>& d) {
        const PointSettings& s = assembler_.settings();
        std::vector<RawPoint> passing;
        for (std::size_t i = 0; i < h.point_count; ++i) {
            const wire::WirePoint wp = wire::DecodePoint(d.data(), h, i);
            if (wp.range == 0) {
                continue;
            }
            const RawPoint p = kalvix::devlib::ToRawPoint(h, wp, s);
            if (PassesFilters(p, s)) {
                passing.push_back(p);
            }
        }
        deliveries_.clear();
        const FrameAssembler::Result r = assembler_.Add(h, d.data());
        const bool last = (h.flags & wire::kFlagLastPacket) != 0;
        if (r == FrameAssembler::Result::WrongModel || r == FrameAssembler::Result::Late) {
            FUZZ_CHECK(deliveries_.empty(), "a dropped datagram handed a frame out");
            FUZZ_CHECK(r != FrameAssembler::Result::WrongModel ||
                           (s.model != LidarType::Any && h.model != static_cast<uint16_t>(s.model)),
                       "a datagram of the right model refused");
            return;
        }
        FUZZ_CHECK(s.model == LidarType::Any || h.model == static_cast<uint16_t>(s.model), "the wrong model taken");
        if (r != FrameAssembler::Result::Accepted) {
            passing.clear();
        }
        std::size_t next = 0;
        if (deliveries_.size() == 2 || (deliveries_.size() == 1 && !last)) {
            // The frame in progress ended before this datagram began another.
            CheckPoints(deliveries_[0].points, expected_, "a frame ended by the next one");
            FUZZ_CHECK(!deliveries_[0].complete, "a frame without its last datagram counts as complete");
            FrameDone();
            next = 1;
        }
        FUZZ_CHECK(deliveries_.size() - next <= 1 && (deliveries_.size() - next == 1) == last,
                   std::to_string(deliveries_.size()) + " frames handed out by one datagram");
        expected_.insert(expected_.end(), passing.begin(), passing.end());
        if (last) {
            CheckPoints(deliveries_[next].points, expected_, "a frame ended by its last datagram");
            FrameDone();
        }
    }

    void FrameDone() {
        expected_.clear();
        settings_changed_ = false;
    }

    FrameAssembler assembler_;
    std::vector<Delivery> deliveries_;
    std::vector<RawPoint> expected_;  // the points of the frame in progress
    bool settings_changed_ = false;   // since the frame in progress began
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    static Run run;
    run.Begin(ReadSettings(in));
    while (!in.empty()) {
        const uint8_t op = in.U8();
        switch (op & 3U) {
            case 0:
            case 1: {
                const std::size_t length = in.U16() % (wire::kMaxDatagram + 1);
                const uint8_t* bytes = nullptr;
                const std::size_t got = in.Take(length, bytes);
                std::vector<uint8_t> d(bytes, bytes + got);  // exactly its size, for the address checker
                if ((op & 4U) != 0) {
                    SealCrc(d);
                }
                run.Datagram(std::move(d), in, (op & 8U) != 0);
                break;
            }
            case 2:
                run.Settings(ReadSettings(in));
                break;
            default:
                switch ((op >> 2) & 3U) {
                    case 0:
                        run.Flush();
                        break;
                    case 1:
                        run.Reset();
                        break;
                    default:
                        run.Datagram(MakeDatagram(in), in, (op & 16U) != 0);
                        break;
                }
                break;
        }
    }
    run.Flush();
    return 0;
}
