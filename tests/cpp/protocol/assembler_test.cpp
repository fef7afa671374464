/*
 * Checks how datagrams turn into point clouds, on two levels. Single points go through ToRawPoint
 * and PassesFilters and are compared with written-out values or the plain trigonometric formula.
 * Whole datagrams are encoded, have their header decoded and are then given to a FrameAssembler,
 * whose records must agree exactly with that formula or with those two functions. The fixture's
 * tests take the same encode, decode and Add path to check how frames begin, end and get lost.
 * Each test has an assembler of its own, so no frame state carries over between them.
 */
#include "devicelib/protocol/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kalvix::devlib {
namespace {

// Every ordered comparison with NaN is false, which the filter cases use to show that a NaN bound
// lets nothing through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRad = 3.14159265358979323846 / 180.0;

// Builds a point in wire units: range in steps of 1e-4, angles in hundredths of a degree.
// Point(100000, 9000, 0) is thus at distance 10, azimuth 90 degrees. Fields that are not
// parameters keep their defaults.
wire::WirePoint Point(uint32_t range, uint16_t azimuth, int16_t elevation, uint8_t echo = 1, uint8_t facet = 0) {
    wire::WirePoint p;
    p.range = range;
    p.azimuth = azimuth;
    p.elevation = elevation;
    p.echo = echo;
    p.facet = facet;
    return p;
}

// The settings of a filter case: its distance and azimuth ranges and echo.
template <typename Case>
PointSettings FiltersOf(const Case& c) {
    // Mirror offsets and model keep their defaults; a caller that needs others sets them on the
    // result.
    PointSettings s;
    s.min_distance = c.min_d;
    s.max_distance = c.max_d;
    s.min_azimuth = c.min_a;
    s.max_azimuth = c.max_a;
    s.echo = c.echo;
    return s;
}

TEST(ToRawPoint, PolarToCartesian) {
    struct Case {
        uint32_t range;
        uint16_t azimuth;
        int16_t elevation;
        double x, y, z;
    };
    // Azimuth turns from x towards y and elevation rises from that plane to z. For 200000, 4500,
    // -4500 the distance is 20, so x = 20 * cos(-45) * cos(45) = 10 and z = -20 / sqrt(2), about
    // -14.14.
    const std::vector<Case> cases = {
        {100000, 0, 0, 10.0, 0.0, 0.0},
        {100000, 9000, 0, 0.0, 10.0, 0.0},
        {100000, 18000, 0, -10.0, 0.0, 0.0},
        {100000, 27000, 0, 0.0, -10.0, 0.0},
        {100000, 0, 9000, 0.0, 0.0, 10.0},
        {200000, 4500, -4500, 10.0, 10.0, -20.0 / std::sqrt(2.0)},
        {123456, 35999, -1500, 12.3456 * std::cos(-15 * kRad) * std::cos(359.99 * kRad),
         12.3456 * std::cos(-15 * kRad) * std::sin(359.99 * kRad), 12.3456 * std::sin(-15 * kRad)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.range) + " " + std::to_string(c.azimuth) + " " + std::to_string(c.elevation));
        const RawPoint p = ToRawPoint(wire::PacketHeader{}, Point(c.range, c.azimuth, c.elevation), PointSettings{});
        // A tolerance is needed here because the cosine of 90 degrees computed in doubles is tiny
        // but not zero, while the table says 0.0.
        EXPECT_NEAR(p.x, c.x, 1e-9);
        EXPECT_NEAR(p.y, c.y, 1e-9);
        EXPECT_NEAR(p.z, c.z, 1e-9);
        EXPECT_DOUBLE_EQ(p.distance, c.range * 1e-4);
        EXPECT_DOUBLE_EQ(p.real_a, c.azimuth * 0.01);
        EXPECT_DOUBLE_EQ(p.real_b, c.elevation * 0.01);
    }
}

// Frames assembled with mirror offsets carry the bits of the plain formula
// too, whichever way the assembler computes them, also after the offsets
// change (to others, to zero, and back) with elevations already converted.
TEST(FrameAssemblerConversion, MirrorOffsetsMatchTheFormulaExactly) {
    PointSettings s;
    s.mirror_offset[0] = -0.12F;
    s.mirror_offset[1] = 0.37F;
    s.mirror_offset[2] = 2.5F;
    // Facet 1 is left without an offset here, so its points go from 0.37 to zero and back as the
    // packets change settings.
    PointSettings changed;
    changed.mirror_offset[0] = 0.75F;
    changed.mirror_offset[2] = -2.5F;
    // Packets 100 to 149 use the changed offsets, those before and after the first ones. The check
    // at the end calls this too, so both sides agree on which settings a packet had.
    const auto settings_of = [&](uint16_t packet) -> const PointSettings& {
        return packet >= 100 && packet < 150 ? changed : s;
    };
    // The points are copied out in the callback, since the assembler uses its record again for
    // later frames.
    std::vector<RawPoint> got;
    FrameAssembler assembler(
        [&](const RawPointCloud& cloud, bool) { got.insert(got.end(), cloud.points.begin(), cloud.points.end()); });
    std::vector<wire::WirePoint> sent;
    std::vector<uint16_t> sent_in;  // the packet of each point
    std::vector<uint8_t> datagram(wire::kMaxDatagram);
    for (uint16_t packet = 0; packet < 200; ++packet) {
        assembler.SetSettings(settings_of(packet));
        std::vector<wire::WirePoint> points;
        for (std::size_t i = 0; i < wire::kMaxPointsPerPacket; ++i) {
            // The index runs on across packets, so points keep differing from one packet to the
            // next.
            const std::size_t k = packet * wire::kMaxPointsPerPacket + i;
            // The range starts at 1000 and never reaches zero, because the assembler drops zero
            // ranges and the sizes compared below would differ. Elevations spread over -9000 to
            // 9000. As 8900 is a multiple of 4, a repeated elevation also meets the same facet
            // again, now under other offsets, where a stale conversion would show.
            points.push_back(Point(
                static_cast<uint32_t>(1000 + k * 7919 % 2000000), static_cast<uint16_t>(k * 97 % 36000),
                // The second hundred packets repeat the elevations of the first.
                static_cast<int16_t>(static_cast<int>(k % 8900 * 31 % 18001) - 9000), 1, static_cast<uint8_t>(k % 4)));
        }
        wire::PacketHeader h;
        h.packet_index = packet;
        // All packets belong to one frame, and it is handed out only when packet 199 arrives with
        // the flag.
        h.flags = packet == 199 ? wire::kFlagLastPacket : 0;
        // The buffer is grown to full size before encoding and then cut to the length the encoder
        // returned, so the decoder sees the exact datagram size.
        datagram.resize(wire::kMaxDatagram);
        datagram.resize(wire::EncodePoints(h, points.data(), points.size(), datagram.data()));
        wire::PacketHeader decoded;
        ASSERT_EQ(wire::DecodeHeader(datagram.data(), datagram.size(), decoded), wire::DecodeStatus::Ok);
        ASSERT_EQ(assembler.Add(decoded, datagram.data()), FrameAssembler::Result::Accepted);
        sent.insert(sent.end(), points.begin(), points.end());
        sent_in.insert(sent_in.end(), points.size(), packet);
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        const auto& w = sent[k];
        const double r = w.range * 1e-4;
        // The offset is added in degrees before the conversion to radians. The order matters:
        // converting both parts first and adding then can round differently and break the exact
        // comparison.
        double e_deg = w.elevation * 0.01;
        if (w.facet < 3) {
            e_deg += static_cast<double>(settings_of(sent_in[k]).mirror_offset[w.facet]);
        }
        const double a = w.azimuth * 0.01 * kRad;
        const double e = e_deg * kRad;
        // Exact equality is intended; even a reordered product could differ in the last bit. The
        // assembler may take shortcuts only if they give the same doubles.
        ASSERT_EQ(got[k].x, r * std::cos(e) * std::cos(a)) << k;
        ASSERT_EQ(got[k].y, r * std::cos(e) * std::sin(a)) << k;
        ASSERT_EQ(got[k].z, r * std::sin(e)) << k;
        ASSERT_EQ(got[k].real_b, e_deg) << k;
    }
}

// Bit for bit, field by field (the record's gaps carry no value).
bool SameRecord(const RawPoint& a, const RawPoint& b) {
    // Comparing bits tells 0.0 from -0.0 and accepts a NaN with the same bits, where == would do
    // the opposite in both cases.
    const auto same = [](double x, double y) {
        uint64_t a_bits = 0;
        uint64_t b_bits = 0;
        std::memcpy(&a_bits, &x, sizeof x);
        std::memcpy(&b_bits, &y, sizeof y);
        return a_bits == b_bits;
    };
    return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z) && same(a.intensity, b.intensity) &&
           same(a.distance, b.distance) && a.int_a == b.int_a && same(a.real_a, b.real_a) && same(a.real_b, b.real_b) &&
           a.int_b == b.int_b && a.uint_a == b.uint_a && a.uint_b == b.uint_b && a.uint_c == b.uint_c &&
           a.uint_d == b.uint_d && a.uint_e == b.uint_e && same(a.apd_temp, b.apd_temp) &&
           a.pulse_code_interval == b.pulse_code_interval;
}

// The assembler keeps exactly the points that ToRawPoint and PassesFilters
// keep, with every field as ToRawPoint gives it, also next to each bound
// (the wire values just below, at and above it) and for the wire's extremes.
TEST(FrameAssemblerConversion, KeepsWhatTheFiltersPassWithEveryFieldOfToRawPoint) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double min_d, max_d, min_a, max_a;
        int echo;
        float mirror;
    };
    // Bounds written as 1234 * 1e-4 are the same double as the distance of wire range 1234, so
    // that point lies exactly on the bound and is kept. Bounds such as 0.12345 fall between two
    // wire values instead.
    const std::vector<Case> cases = {
        {"defaults", 0, inf, 0, 360, 0, 0.0F},
        {"distance on wire values", 1234 * 1e-4, 5678 * 1e-4, 0, 360, 0, 0.0F},
        {"distance between wire values", 0.12345, 98.76543, 0, 360, 0, 0.0F},
        {"distance below 0 to beyond the wire", -5, 1e12, 0, 360, 0, 0.0F},
        {"distance min above max", 50, 1, 0, 360, 0, 0.0F},
        {"distance NaN min", kNaN, 50, 0, 360, 0, 0.0F},
        {"distance NaN max", 0, kNaN, 0, 360, 0, 0.0F},
        {"azimuth 90 to 180", 0, inf, 90, 180, 0, 0.0F},
        {"azimuth between hundredths", 0, inf, 90.005, 179.995, 0, 0.0F},
        {"azimuth beyond the wire", 0, inf, 700, 800, 0, 0.0F},
        {"azimuth wraps 350 to 10", 0, inf, 350, 10, 0, 0.0F},
        {"azimuth wraps to below 0", 0, inf, 300, -5, 0, 0.0F},
        {"azimuth wraps from beyond the wire", 0, inf, 700, 10, 0, 0.0F},
        {"azimuth NaN min", 0, inf, kNaN, 10, 0, 0.0F},
        {"azimuth NaN max", 0, inf, 350, kNaN, 0, 0.0F},
        {"echo 2", 0, inf, 0, 360, 2, 0.0F},
        {"echo -1", 0, inf, 0, 360, -1, 0.0F},
        {"echo 20", 0, inf, 0, 360, 20, 0.0F},
        {"everything at once, mirror offset", 1, 150, 300, 60, 1, 0.37F},
    };
    // Wire values next to every bound of the cases, and the extremes.
    std::vector<uint32_t> ranges = {0, 1, 2, 0xFFFFFFFEU, 0xFFFFFFFFU};
    std::vector<uint16_t> azimuths = {0, 1, 35999, 36000, 36001, 65535};
    for (const Case& c : cases) {
        for (const double d : {c.min_d, c.max_d}) {
            // Keeps the conversion and the neighbour above inside 32 bits: 4e5 * 1e4 is 4e9, below
            // 2^32. Infinity, 1e12, zero and negative bounds are passed over, and so is NaN, as it
            // fails both comparisons.
            if (d > 0 && d < 4e5) {
                // The cast cuts off the fraction, and rounding may even put it one step low.
                // Taking both neighbours still covers each side of the bound: 0.12345 gives
                // 1234.5, hence 1233, 1234 and 1235.
                const auto r = static_cast<uint32_t>(d * 1e4);
                ranges.insert(ranges.end(), {r - 1, r, r + 1});
            }
        }
        for (const double a : {c.min_a, c.max_a}) {
            // The same guard for 16 bits: below 655 degrees the value and its upper neighbour stay
            // within 65535.
            if (a > 0 && a < 655) {
                const auto h = static_cast<uint16_t>(a * 100);
                azimuths.insert(azimuths.end(), {static_cast<uint16_t>(h - 1), h, static_cast<uint16_t>(h + 1)});
            }
        }
    }
    std::vector<wire::WirePoint> points;
    for (const uint32_t r : ranges) {
        for (const uint16_t a : azimuths) {
            for (const uint8_t echo : {0, 1, 2, 15}) {
                // The point's index seeds its remaining fields, so points with equal range,
                // azimuth and echo still differ from each other.
                const std::size_t k = points.size();
                // Every third elevation counts down from 95 degrees, which brings in values above
                // the vertical; the others stay below 18 degrees. Facets run through 0 to 15,
                // including those that have no offset.
                wire::WirePoint p = Point(r, a, static_cast<int16_t>(k % 3 == 0 ? 9500 - k % 20000 : k % 1800), echo,
                                          static_cast<uint8_t>(k % 16));
                // The casts cut these products to the width of the field. Wrapped values do no
                // harm, since both sides of the comparison start from the same points.
                p.intensity = static_cast<uint16_t>(k * 37);
                p.channel = static_cast<uint8_t>(k * 11);
                p.time_offset_ns = static_cast<uint32_t>(k * 2654435761U);
                points.push_back(p);
            }
        }
    }
    // Records written through the caches and streamed past them alike.
    std::vector<std::pair<Case, bool>> runs;
    for (const bool stream : {false, true}) {
        for (const Case& c : cases) {
            runs.emplace_back(c, stream);
        }
    }
    for (const auto& [c, stream] : runs) {
        const std::string name = std::string(c.name) + (stream ? ", streamed" : "");
        PointSettings s = FiltersOf(c);
        // Only facet 1 gets the case's offset, so points with and without one are mixed within a
        // datagram.
        s.mirror_offset[1] = c.mirror;
        std::vector<RawPoint> got;
        FrameAssembler assembler(
            [&](const RawPointCloud& cloud, bool) { got.insert(got.end(), cloud.points.begin(), cloud.points.end()); });
        assembler.SetSettings(s);
        assembler.StreamRecords(stream);
        std::vector<RawPoint> expected;
        std::vector<uint8_t> datagram;
        // Rounds up, so a remainder gets a packet of its own: with 89 per packet, 90 points give
        // (90 + 88) / 89 = 2.
        const std::size_t packets = (points.size() + wire::kMaxPointsPerPacket - 1) / wire::kMaxPointsPerPacket;
        for (std::size_t packet = 0; packet < packets; ++packet) {
            wire::PacketHeader h;
            h.frame = 0xFEDCBA98U;
            h.packet_index = static_cast<uint16_t>(packet);
            // Only the final packet ends the frame, so the points of a run arrive in one cloud, in
            // the order they were sent.
            h.flags = packet + 1 == packets ? wire::kFlagLastPacket : 0;
            h.apd_temp = -12.625F;
            h.pulse_code_interval = -77;
            const std::size_t first = packet * wire::kMaxPointsPerPacket;
            const std::size_t count = std::min(wire::kMaxPointsPerPacket, points.size() - first);
            datagram.assign(wire::kMaxDatagram, 0);
            datagram.resize(wire::EncodePoints(h, points.data() + first, count, datagram.data()));
            wire::PacketHeader decoded;
            ASSERT_EQ(wire::DecodeHeader(datagram.data(), datagram.size(), decoded), wire::DecodeStatus::Ok);
            ASSERT_EQ(assembler.Add(decoded, datagram.data()), FrameAssembler::Result::Accepted);
            for (std::size_t i = first; i < first + count; ++i) {
                // The expectation uses the decoded header but the points from before encoding, so
                // a point damaged on its way through the datagram would show as well.
                const RawPoint p = ToRawPoint(decoded, points[i], s);
                // Zero range is tested separately because PassesFilters does not cover it: with
                // the default minimum of 0, a distance of 0 lies within the range. The assembler
                // drops such points itself.
                if (points[i].range != 0 && PassesFilters(p, s)) {
                    expected.push_back(p);
                }
            }
        }
        // The loop below indexes both lists by the same number, so their sizes must agree first.
        ASSERT_EQ(got.size(), expected.size()) << name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(SameRecord(got[i], expected[i])) << name << ": record " << i;
        }
    }
}

// Every angle the wire can carry converts to the bits of the plain formula.
TEST(ToRawPoint, EveryAngleMatchesTheFormulaExactly) {
    // Returns a bool instead of asserting inside, so the loops can stop at the first wrong angle
    // and print it.
    auto check = [](uint16_t azimuth, int16_t elevation, const PointSettings& s, uint8_t facet) {
        const RawPoint p = ToRawPoint(wire::PacketHeader{}, Point(987654, azimuth, elevation, 1, facet), s);
        const double r = 987654 * 1e-4;
        double e_deg = elevation * 0.01;
        if (facet < 3) {
            e_deg += static_cast<double>(s.mirror_offset[facet]);
        }
        const double a = azimuth * 0.01 * kRad;
        const double e = e_deg * kRad;
        const bool same =
            p.x == r * std::cos(e) * std::cos(a) && p.y == r * std::cos(e) * std::sin(a) && p.z == r * std::sin(e);
        return same;
    };
    PointSettings plain;
    PointSettings offset;
    offset.mirror_offset[1] = 0.37F;
    for (int a = 0; a < 36000; ++a) {
        ASSERT_TRUE(check(static_cast<uint16_t>(a), 123, plain, 0)) << a;
    }
    // Azimuths of a full turn and more are not refused or folded back to zero; they go into the
    // formula as they are.
    for (const int a : {36000, 65535}) {
        ASSERT_TRUE(check(static_cast<uint16_t>(a), -45, plain, 0)) << a;
    }
    // Elevations are tried one by one from -91 to 91 degrees and in steps of 97 outside. From
    // -32768, 244 such steps land exactly on -9100. The counter is an int, so stepping past 32767
    // ends the loop instead of wrapping.
    for (int e = -32768; e <= 32767; e += (e >= -9100 && e <= 9100) ? 1 : 97) {
        ASSERT_TRUE(check(4321, static_cast<int16_t>(e), plain, 2)) << e;
        ASSERT_TRUE(check(4321, static_cast<int16_t>(e), offset, 1)) << e;
    }
}

// The values differ from each other so that two swapped fields would show. The range appears
// twice, scaled as distance 5.4321 and unscaled in uint_e. 41.75 is exact as a float, so widening
// it to double changes nothing.
TEST(ToRawPoint, CarriesEveryField) {
    wire::PacketHeader h;
    h.frame = 0xABCDEF01U;
    h.packet_index = 321;
    h.apd_temp = 41.75F;
    h.pulse_code_interval = 1240;
    wire::WirePoint w = Point(54321, 12345, -678, 2, 1);
    w.intensity = 65000;
    w.channel = 127;
    w.time_offset_ns = 99999999;
    const RawPoint p = ToRawPoint(h, w, PointSettings{});
    EXPECT_DOUBLE_EQ(p.intensity, 65000.0);
    EXPECT_DOUBLE_EQ(p.distance, 5.4321);
    EXPECT_EQ(p.int_a, 127);
    EXPECT_DOUBLE_EQ(p.real_a, 123.45);
    EXPECT_DOUBLE_EQ(p.real_b, -6.78);
    EXPECT_EQ(p.int_b, 2);
    EXPECT_EQ(p.uint_a, 1U);
    EXPECT_EQ(p.uint_b, 99999999U);
    EXPECT_EQ(p.uint_c, 0xABCDEF01U);
    EXPECT_EQ(p.uint_d, 321U);
    EXPECT_EQ(p.uint_e, 54321U);
    EXPECT_DOUBLE_EQ(p.apd_temp, 41.75);
    EXPECT_EQ(p.pulse_code_interval, 1240);
}

TEST(ToRawPoint, MirrorOffsetByFacet) {
    PointSettings s;
    s.mirror_offset[0] = 0.5F;
    s.mirror_offset[1] = -1.25F;
    s.mirror_offset[2] = 2.0F;
    const double want[] = {10.5, 8.75, 12.0, 10.0, 10.0};  // facets 3 and 15: no offset
    const uint8_t facets[] = {0, 1, 2, 3, 15};
    for (int i = 0; i < 5; ++i) {
        // Elevation 1000 is 10 degrees, so facet 1 with -1.25 gives 8.75. The offset has to reach
        // the coordinates as well as real_b, and at azimuth 0 all of it shows in x and z.
        const RawPoint p = ToRawPoint(wire::PacketHeader{}, Point(100000, 0, 1000, 1, facets[i]), s);
        EXPECT_DOUBLE_EQ(p.real_b, want[i]) << int{facets[i]};
        EXPECT_NEAR(p.z, 10.0 * std::sin(want[i] * kRad), 1e-12) << int{facets[i]};
        EXPECT_NEAR(p.x, 10.0 * std::cos(want[i] * kRad), 1e-12) << int{facets[i]};
        EXPECT_EQ(p.uint_a, facets[i]);
    }
}

TEST(PassesFilters, Table) {
    struct Case {
        const char* name;
        double min_d, max_d, min_a, max_a;
        int echo;
        double distance, azimuth;
        int point_echo;
        bool passes;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Both bounds belong to the range. A minimum above the maximum means different things: for
    // distance nothing passes, for azimuth the range runs through 0, so 350 to 10 keeps 355 and 5
    // but drops 180. A NaN azimuth bound is not taken for such a wrap and rejects even 355. Echo 0
    // or a negative echo accepts every echo.
    const std::vector<Case> cases = {
        {"defaults", 0, inf, 0, 360, 0, 12.0, 123.0, 1, true},
        {"defaults at 0 deg", 0, inf, 0, 360, 0, 0.01, 0.0, 3, true},
        {"defaults at 359.99 deg", 0, inf, 0, 360, 0, 199.0, 359.99, 1, true},
        {"distance inside", 1, 50, 0, 360, 0, 25, 10, 1, true},
        {"distance at min", 1, 50, 0, 360, 0, 1, 10, 1, true},
        {"distance at max", 1, 50, 0, 360, 0, 50, 10, 1, true},
        {"distance below", 1, 50, 0, 360, 0, 0.999, 10, 1, false},
        {"distance above", 1, 50, 0, 360, 0, 50.001, 10, 1, false},
        {"distance min > max", 50, 1, 0, 360, 0, 25, 10, 1, false},
        {"distance NaN min", kNaN, 50, 0, 360, 0, 25, 10, 1, false},
        {"distance NaN max", 0, kNaN, 0, 360, 0, 25, 10, 1, false},
        {"azimuth inside", 0, inf, 90, 180, 0, 5, 135, 1, true},
        {"azimuth at bounds", 0, inf, 90, 180, 0, 5, 180, 1, true},
        {"azimuth outside", 0, inf, 90, 180, 0, 5, 180.01, 1, false},
        {"wrap 350..10 at 355", 0, inf, 350, 10, 0, 5, 355, 1, true},
        {"wrap 350..10 at 5", 0, inf, 350, 10, 0, 5, 5, 1, true},
        {"wrap 350..10 at 0", 0, inf, 350, 10, 0, 5, 0, 1, true},
        {"wrap 350..10 at 350", 0, inf, 350, 10, 0, 5, 350, 1, true},
        {"wrap 350..10 at 10", 0, inf, 350, 10, 0, 5, 10, 1, true},
        {"wrap 350..10 at 180", 0, inf, 350, 10, 0, 5, 180, 1, false},
        {"wrap 350..10 at 10.01", 0, inf, 350, 10, 0, 5, 10.01, 1, false},
        {"azimuth NaN min", 0, inf, kNaN, 10, 0, 5, 5, 1, false},
        {"azimuth NaN max", 0, inf, 350, kNaN, 0, 5, 355, 1, false},
        {"echo 0 takes echo 2", 0, inf, 0, 360, 0, 5, 5, 2, true},
        {"echo -1 takes echo 2", 0, inf, 0, 360, -1, 5, 5, 2, true},
        {"echo 2 takes echo 2", 0, inf, 0, 360, 2, 5, 5, 2, true},
        {"echo 2 drops echo 1", 0, inf, 0, 360, 2, 5, 5, 1, false},
        {"echo 1 drops echo 2", 0, inf, 0, 360, 1, 5, 5, 2, false},
    };
    for (const Case& c : cases) {
        const PointSettings s = FiltersOf(c);
        // Only the three fields that the filters are tested on are set; the rest of the record
        // stays at its defaults.
        RawPoint p;
        p.distance = c.distance;
        p.real_a = c.azimuth;
        p.int_b = c.point_echo;
        EXPECT_EQ(PassesFilters(p, s), c.passes) << c.name;
    }
}

// Builds datagrams of numbered points and records every frame handed out.
class AssemblerTest : public ::testing::Test {
protected:
    // A copy of the cloud as it was during the call, plus the addresses of the record and its
    // points. The addresses serve for comparison only, as their content changes with later frames.
    struct Delivered {
        RawPointCloud cloud;
        bool complete;
        const void* record;
        const RawPoint* data;
    };

    // The callback reaches frames_ through this, although frames_ is constructed after assembler_.
    // That works because the callback runs only when a frame is handed out, after construction.
    AssemblerTest()
        : assembler_([this](const RawPointCloud& cloud, bool complete) {
              frames_.push_back(Delivered{cloud, complete, &cloud, cloud.points.data()});
          }) {}

    // Points carry (frame, index, n) in their intensity and range so that
    // every delivered point says where it came from.
    std::vector<uint8_t> Datagram(uint32_t frame, uint16_t index, bool last, std::size_t count = 3, uint16_t model = 2,
                                  uint64_t stamp = 5000) {
        std::vector<wire::WirePoint> pts(count);
        for (std::size_t n = 0; n < count; ++n) {
            // The point at place 9 of packet 2 gets range 10000 + 200 + 9 = 10209. Up to 100
            // points per packet, no two packets share a range.
            pts[n].range = static_cast<uint32_t>(10000 + index * 100 + n);
            pts[n].intensity = static_cast<uint16_t>(index);
            // Echoes alternate 1, 2, 1, 2, so a filter on echo 2 keeps every second point.
            pts[n].echo = static_cast<uint8_t>(1 + n % 2);
        }
        wire::PacketHeader h;
        h.model = model;
        h.frame = frame;
        h.packet_index = index;
        h.flags = last ? wire::kFlagLastPacket : 0;
        h.stamp_ns = stamp;
        std::vector<uint8_t> d(wire::kMaxDatagram);
        d.resize(wire::EncodePoints(h, pts.data(), pts.size(), d.data()));
        return d;
    }

    // Add needs the decoded header next to the raw bytes, so decoding comes first, as it does for
    // a received datagram. The result is returned for the test to judge.
    FrameAssembler::Result Feed(const std::vector<uint8_t>& d) {
        wire::PacketHeader h;
        EXPECT_EQ(wire::DecodeHeader(d.data(), d.size(), h), wire::DecodeStatus::Ok);
        return assembler_.Add(h, d.data());
    }

    // Gives the packet indexes in order of appearance, with neighbouring repeats merged: 89 points
    // of packet 0 and 10 of packet 1 give {0, 1}. An index that came back later would be listed
    // again, so wrong order or doubled packets show.
    static std::vector<uint32_t> Indices(const RawPointCloud& c) {
        std::vector<uint32_t> out;
        for (const RawPoint& p : c.points) {
            if (out.empty() || out.back() != p.uint_d) {
                out.push_back(p.uint_d);
            }
        }
        return out;
    }

    FrameAssembler assembler_;
    std::vector<Delivered> frames_;
};

using R = FrameAssembler::Result;

// The frame stays pending until the flagged datagram and is handed out within that same call. Its
// 89 + 89 + 10 points give a width of 188, and its stamp is that of the first datagram, not the
// last.
TEST_F(AssemblerTest, CompleteFrame) {
    EXPECT_EQ(Feed(Datagram(7, 0, false, 89, 2, 1111)), R::Accepted);
    EXPECT_EQ(Feed(Datagram(7, 1, false, 89, 2, 2222)), R::Accepted);
    EXPECT_TRUE(frames_.empty());
    EXPECT_TRUE(assembler_.has_pending());
    EXPECT_EQ(Feed(Datagram(7, 2, true, 10, 2, 3333)), R::Accepted);
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_FALSE(assembler_.has_pending());
    const RawPointCloud& c = frames_[0].cloud;
    EXPECT_TRUE(frames_[0].complete);
    EXPECT_EQ(c.height, 1U);
    EXPECT_EQ(c.width, 188U);
    EXPECT_EQ(c.points.size(), 188U);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_EQ(c.stamp, 1111U);
    EXPECT_EQ(c.label, "KL32");
    EXPECT_EQ(Indices(c), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(c.points[0].uint_c, 7U);
    EXPECT_EQ(c.points[187].uint_e, 10209U);
}

// A frame takes in at most kMaxFrameDatagrams datagrams; the rest are dropped
// and the frame is handed out incomplete when it ends, as it would have been.
TEST_F(AssemblerTest, AFrameBeyondItsBoundKeepsWhatFitsAndEndsAsUsual) {
    constexpr uint32_t kBeyond = 5;
    constexpr uint32_t kSent = kalvix::devlib::kMaxFrameDatagrams + kBeyond;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < kSent; ++i) {
        // The flagged datagram is itself beyond the bound. Its points are dropped, yet its flag
        // must still end the frame, or the frame would stay pending until another one came.
        const R result = Feed(Datagram(9, static_cast<uint16_t>(i), i + 1 == kSent, 1));
        dropped += result == R::BeyondFrameBound ? 1 : 0;
        ASSERT_EQ(result, i < kalvix::devlib::kMaxFrameDatagrams ? R::Accepted : R::BeyondFrameBound) << i;
    }
    EXPECT_EQ(dropped, kBeyond);
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_FALSE(frames_[0].complete);
    // With one point per datagram, the number of points equals the number of datagrams taken in.
    EXPECT_EQ(frames_[0].cloud.points.size(), kalvix::devlib::kMaxFrameDatagrams);
    EXPECT_EQ(frames_[0].cloud.points.back().uint_d, kalvix::devlib::kMaxFrameDatagrams - 1);
    // The next frame starts from nothing.
    EXPECT_EQ(Feed(Datagram(10, 0, true)), R::Accepted);
    ASSERT_EQ(frames_.size(), 2U);
    EXPECT_TRUE(frames_[1].complete);
}

// The last-packet flag ends the frame at once, without waiting for packet 1. What arrived is
// delivered, 2 * 3 points, and marked incomplete.
TEST_F(AssemblerTest, MissingMiddlePacketIsIncomplete) {
    Feed(Datagram(3, 0, false));
    Feed(Datagram(3, 2, true));
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_FALSE(frames_[0].complete);
    EXPECT_EQ(Indices(frames_[0].cloud), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(frames_[0].cloud.width, 6U);
}

// Indexes 1 and 2 follow each other without a gap, but a complete frame has to begin at 0.
TEST_F(AssemblerTest, MissingFirstPacketIsIncomplete) {
    Feed(Datagram(3, 1, false));
    Feed(Datagram(3, 2, true));
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_FALSE(frames_[0].complete);
}

// A datagram with a newer counter first hands out the pending frame as incomplete and then opens
// its own, so it is not lost. Flush does the same for the final frame, which has no successor to
// push it out.
TEST_F(AssemblerTest, NextFrameFlushesOneWithoutItsLastPacket) {
    Feed(Datagram(5, 0, false));
    Feed(Datagram(5, 1, false));
    EXPECT_TRUE(frames_.empty());
    EXPECT_EQ(Feed(Datagram(6, 0, false, 3, 2, 9000)), R::Accepted);
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_FALSE(frames_[0].complete);
    EXPECT_EQ(frames_[0].cloud.points.front().uint_c, 5U);
    EXPECT_EQ(frames_[0].cloud.width, 6U);
    assembler_.Flush();
    ASSERT_EQ(frames_.size(), 2U);
    EXPECT_FALSE(frames_[1].complete);
    EXPECT_EQ(frames_[1].cloud.stamp, 9000U);
    EXPECT_EQ(frames_[1].cloud.width, 3U);
    assembler_.Flush();  // nothing pending: no call
    EXPECT_EQ(frames_.size(), 2U);
}

// Lateness is measured from the newest counter. Up to 16 behind 100, that is down to 84, datagrams
// are dropped even with the last-packet flag; from 17 on, the counter counts as restarted.
TEST_F(AssemblerTest, LateDatagrams) {
    Feed(Datagram(100, 0, true));
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_EQ(Feed(Datagram(100, 1, false)), R::Late);  // the frame just delivered
    EXPECT_EQ(Feed(Datagram(99, 0, true)), R::Late);
    EXPECT_EQ(Feed(Datagram(84, 0, true)), R::Late);  // 16 behind: still a straggler
    EXPECT_EQ(frames_.size(), 1U);
    EXPECT_FALSE(assembler_.has_pending());
    // 17 behind: the sensor restarted its counter, a new frame.
    EXPECT_EQ(Feed(Datagram(83, 0, true)), R::Accepted);
    EXPECT_EQ(frames_.size(), 2U);
}

// A dropped repeat leaves the frame's state alone: packet 2 still follows packet 1, so the frame
// is complete with 3 * 3 points.
TEST_F(AssemblerTest, RepeatedOrBackwardIndexIsDroppedNotDoubled) {
    Feed(Datagram(4, 0, false));
    Feed(Datagram(4, 1, false));
    EXPECT_EQ(Feed(Datagram(4, 1, false)), R::Late);
    EXPECT_EQ(Feed(Datagram(4, 0, false)), R::Late);
    Feed(Datagram(4, 2, true));
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_TRUE(frames_[0].complete);
    EXPECT_EQ(frames_[0].cloud.width, 9U);
}

// Distances between counters are taken modulo 2^32. From 0xFFFFFFFF to 0 is one step forward, and
// 0xFFFFFFFF lies 2 behind 1, so neither a false restart nor a false straggler arises at the wrap.
TEST_F(AssemblerTest, CounterWrapsAround) {
    const uint32_t counters[] = {0xFFFFFFFEU, 0xFFFFFFFFU, 0U, 1U};
    for (const uint32_t f : counters) {
        EXPECT_EQ(Feed(Datagram(f, 0, false)), R::Accepted) << f;
        EXPECT_EQ(Feed(Datagram(f, 1, true)), R::Accepted) << f;
    }
    ASSERT_EQ(frames_.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(frames_[i].complete);
        EXPECT_EQ(frames_[i].cloud.points.front().uint_c, counters[i]);
    }
    EXPECT_EQ(Feed(Datagram(0xFFFFFFFFU, 2, true)), R::Late);  // behind 1 across the wrap
    EXPECT_EQ(Feed(Datagram(0xFFFFFFF2U, 0, true)), R::Late);  // 15 behind
    EXPECT_EQ(frames_.size(), 4U);
}

// Frame 0xFFFFFFFF was already handed out incomplete when frame 0 began, so its own last datagram
// comes too late and must neither reopen it nor end frame 0.
TEST_F(AssemblerTest, FrameChangeAcrossTheWrapFlushes) {
    Feed(Datagram(0xFFFFFFFFU, 0, false));
    EXPECT_EQ(Feed(Datagram(0, 0, false)), R::Accepted);
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_FALSE(frames_[0].complete);
    EXPECT_EQ(Feed(Datagram(0xFFFFFFFFU, 1, true)), R::Late);
}

// A refused datagram leaves no trace. Frame 1 is accepted right afterwards from the chosen model,
// which would be late had the refusal been remembered as a delivery. With Any, each frame takes
// its label from its own model number, 4 for KL128 and 1 for KL16.
TEST_F(AssemblerTest, WrongModel) {
    PointSettings s;
    s.model = LidarType::KL64;
    assembler_.SetSettings(s);
    EXPECT_EQ(Feed(Datagram(1, 0, true, 3, 2)), R::WrongModel);
    EXPECT_FALSE(assembler_.has_pending());
    EXPECT_TRUE(frames_.empty());
    EXPECT_EQ(Feed(Datagram(1, 0, true, 3, 3)), R::Accepted);
    ASSERT_EQ(frames_.size(), 1U);
    EXPECT_EQ(frames_[0].cloud.label, "KL64");
    s.model = LidarType::Any;
    assembler_.SetSettings(s);
    EXPECT_EQ(Feed(Datagram(2, 0, true, 3, 4)), R::Accepted);
    EXPECT_EQ(Feed(Datagram(3, 0, true, 3, 1)), R::Accepted);
    ASSERT_EQ(frames_.size(), 3U);
    EXPECT_EQ(frames_[1].cloud.label, "KL128");
    EXPECT_EQ(frames_[2].cloud.label, "KL16");
}

// The same record and point buffer serve every frame, so a receiver that wants to keep a cloud has
// to copy it, as the fixture does.
TEST_F(AssemblerTest, ReusesItsRecord) {
    Feed(Datagram(1, 0, true, 89));
    Feed(Datagram(2, 0, true, 10));
    ASSERT_EQ(frames_.size(), 2U);
    EXPECT_EQ(frames_[0].record, frames_[1].record);
    EXPECT_EQ(frames_[0].data, frames_[1].data) << "the point buffer was reallocated";
    EXPECT_EQ(frames_[1].cloud.width, 10U);
    EXPECT_EQ(frames_[1].cloud.points.size(), 10U);

    // The records of a larger frame before are overwritten in place: none
    // of them shows in a smaller frame, nor in one larger than both.
    Feed(Datagram(3, 0, false, 50));
    Feed(Datagram(3, 1, false, 89));
    Feed(Datagram(3, 2, true, 20));
    Feed(Datagram(4, 0, true, 5));
    ASSERT_EQ(frames_.size(), 4U);
    // Frame 3 comes in three datagrams, 50 + 89 + 20 = 159 points; the others are single
    // datagrams.
    const std::vector<std::size_t> sizes = {89, 10, 159, 5};
    for (std::size_t f = 0; f < frames_.size(); ++f) {
        const RawPointCloud& c = frames_[f].cloud;
        ASSERT_EQ(c.points.size(), sizes[f]) << "frame " << f + 1;
        EXPECT_EQ(c.width, sizes[f]);
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            const RawPoint& p = c.points[i];
            ASSERT_EQ(p.uint_c, f + 1) << "point " << i << " of frame " << f + 1 << " is from another frame";
            const uint32_t n = p.uint_e - 10000 - p.uint_d * 100;  // its place in its datagram
            // In frame 3 the datagrams start at places 0, 50 and 50 + 89 = 139, so point 4 of
            // packet 2 must be at 143. In the other frames the place in the datagram is the place
            // in the cloud.
            EXPECT_EQ(i, f == 2 ? std::size_t{p.uint_d == 0 ? 0U : p.uint_d == 1 ? 50U : 139U} + n : n);
        }
    }
}

TEST_F(AssemblerTest, DropsNoReturnAndAppliesSettingsPerDatagram) {
    std::vector<uint8_t> d = Datagram(9, 0, false, 4);
    // Point 1 of the first datagram measured nothing.
    d[wire::kHeaderSize + 16] = d[wire::kHeaderSize + 17] = d[wire::kHeaderSize + 18] = d[wire::kHeaderSize + 19] = 0;
    // Editing the range invalidates the checksum, so it is made anew to let the datagram decode.
    // Its four bytes at 36 must be zero while it is computed and are then filled in, lowest byte
    // first.
    std::fill(d.begin() + 36, d.begin() + 40, 0);
    const uint32_t crc = wire::Crc32(d.data(), d.size());
    for (int i = 0; i < 4; ++i) {
        d[36 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    Feed(d);
    // The echo filter changes in the middle of a frame and acts only on datagrams added from then
    // on. The first packet keeps points 0, 2 and 3 of both echoes, the second only its points 1
    // and 3.
    PointSettings s;
    s.echo = 2;
    assembler_.SetSettings(s);
    Feed(Datagram(9, 1, true, 4));
    ASSERT_EQ(frames_.size(), 1U);
    const auto& pts = frames_[0].cloud.points;
    ASSERT_EQ(pts.size(), 5U);  // 3 of the first, the 2 second echoes of the next
    EXPECT_EQ(pts[0].uint_e, 10000U);
    EXPECT_EQ(pts[1].uint_e, 10002U);
    EXPECT_EQ(pts[3].int_b, 2);
    EXPECT_EQ(pts[4].int_b, 2);
    EXPECT_EQ(frames_[0].cloud.width, 5U);
}

TEST_F(AssemblerTest, ResetForgetsPendingAndDelivered) {
    Feed(Datagram(10, 0, true));
    Feed(Datagram(11, 0, false));
    // Reset discards this pending frame without handing it out, so the Flush that follows has
    // nothing to deliver and the count stays at one.
    assembler_.Reset();
    EXPECT_FALSE(assembler_.has_pending());
    assembler_.Flush();
    EXPECT_EQ(frames_.size(), 1U);
    EXPECT_EQ(Feed(Datagram(10, 0, true)), R::Accepted);  // no longer late after a seek
    ASSERT_EQ(frames_.size(), 2U);
    EXPECT_TRUE(frames_[1].complete);
    EXPECT_EQ(frames_[1].cloud.width, 3U);
}

}  // namespace
}  // namespace kalvix::devlib
