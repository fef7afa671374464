/*
 * Checks the datagram encoder and decoder against known bytes and deliberately damaged input.
 * Sample builders produce fixed headers, points and device info, which are encoded into a buffer,
 * decoded again and compared field by field. For refusals, a valid datagram is edited and, unless
 * the checksum is the subject, resealed with a fresh CRC. Decoding starts with DecodeHeader, whose
 * filled-in header is then passed to DecodePoint, CountReturns or DecodeDeviceInfo. The tests
 * share no mutable state, so they can run in any order.
 */
#include "devicelib/protocol/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kalvix::devlib::wire {
namespace {

// Slow reference CRC-32 that handles one bit at a time and uses no tables, so it shares no
// shortcut with the Crc32 under test and can judge it at any length.
uint32_t BitwiseCrc(const uint8_t* data, std::size_t length) {
    uint32_t c = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < length; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // Bits leave at the low end, so this is the reflected form of the polynomial. A 1
            // shifted out folds the polynomial in, a 0 only shifts.
            c = (c & 1U) ? (c >> 1) ^ 0xEDB88320U : c >> 1;
        }
    }
    // The start value and this inversion cancel for empty input: ~0xFFFFFFFF is 0, the value
    // KnownVectors expects for an empty string.
    return ~c;
}

uint32_t Crc(const std::string& s) { return Crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Recomputes the CRC of a datagram after a test changed it, so that the
// decoder gets past the checksum to the check under test.
void Reseal(std::vector<uint8_t>& d) {
    // A datagram cut below the header size has no complete CRC field, so writing bytes 36 to 39
    // could run past its end. It is left as it is.
    if (d.size() < kHeaderSize) {
        return;
    }
    // The checksum covers the whole datagram with its own field counted as zero. Without clearing
    // it first, the old CRC would enter the new one and the decoder would answer BadCrc.
    std::memset(d.data() + 36, 0, 4);
    const uint32_t crc = Crc32(d.data(), d.size());
    // Stored low byte first: a CRC of 0xCBF43926 becomes 26 39 F4 CB at offsets 36 to 39.
    for (int i = 0; i < 4; ++i) {
        d[36 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

// Overwrites a 16-bit field low byte first, so 48 is written as 30 00 in hex. The caller must keep
// at + 1 inside the vector and call Reseal afterwards if the CRC has to match.
void Put16(std::vector<uint8_t>& d, std::size_t at, uint16_t v) {
    d[at] = static_cast<uint8_t>(v);
    d[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Type, point count and header length are not set here, because the encoders supply them. The wide
// fields have differing bytes, so a swapped byte order shows up, and the negative values test that
// signs survive.
PacketHeader SampleHeader() {
    PacketHeader h;
    h.model = 3;
    h.frame = 0xFEDCBA98U;
    h.packet_index = 0x1234;
    h.flags = 0x8001;  // unknown bits travel as they are
    h.stamp_ns = 0x0123456789ABCDEFULL;
    h.apd_temp = -12.625F;
    h.pulse_code_interval = -1230;
    return h;
}

// The first seven points each push one field to an extreme: point 0 the range, 1 the azimuth, 2
// and 3 the elevation, 4 the intensity, 5 the channel, 6 the time offset. The rest follow simple
// products of the index, so neighbouring records differ and an off-by-one index is noticed.
std::vector<WirePoint> SamplePoints(std::size_t n) {
    std::vector<WirePoint> pts(n);
    for (std::size_t i = 0; i < n; ++i) {
        WirePoint& p = pts[i];
        p.range = i == 0 ? 0xFFFFFFFFU : static_cast<uint32_t>(i * 104729U);
        p.azimuth = static_cast<uint16_t>(i == 1 ? 35999 : i * 397 % 36000);
        p.elevation = static_cast<int16_t>(i == 2 ? -9000 : i == 3 ? 9000 : static_cast<int>(i) * 37 - 1500);
        p.intensity = static_cast<uint16_t>(i == 4 ? 65535 : i * 211);
        p.channel = static_cast<uint8_t>(i == 5 ? 255 : i);
        // Runs from 1 to 15 and so fits the four bits it has on the wire; point 15 wraps back to
        // 1.
        p.echo = static_cast<uint8_t>(1 + i % 15);
        p.facet = static_cast<uint8_t>(i % 3);
        p.time_offset_ns = i == 6 ? 0xFFFFFFFFU : static_cast<uint32_t>(i * 1000003U);
    }
    return pts;
}

std::vector<uint8_t> EncodedPoints(std::size_t n) {
    std::vector<uint8_t> d(kMaxDatagram);
    const auto pts = SamplePoints(n);
    // The encoder writes into the full-size buffer and returns the length used, which trims the
    // vector. A refused encode returns 0 and would leave it empty.
    d.resize(EncodePoints(SampleHeader(), pts.data(), pts.size(), d.data()));
    return d;
}

// The arguments are lengths in bytes, not characters, and may exceed what the wire can carry so
// that refusal can be tested.
RawDeviceInfo SampleInfo(std::size_t ps_length, std::size_t pl_length) {
    RawDeviceInfo info;
    info.header = 0x4B565844;
    info.type = 4;
    info.number = 0xDEADBEEF;
    info.mode = 200;
    info.status = 3;
    for (std::size_t i = 0; i < ps_length; ++i) {
        info.ps_version += static_cast<char>('A' + i % 26);
    }
    // Multi-byte UTF-8 text travels byte for byte.
    while (info.pl_version.size() + 2 <= pl_length) {
        info.pl_version += "\xC3\xA9";
    }
    // Two-byte characters cannot fill an odd length, so one ASCII byte completes it: 63 becomes 31
    // pairs and an 'x'.
    if (info.pl_version.size() < pl_length) {
        info.pl_version += 'x';
    }
    for (std::size_t j = 0; j < kPrivateDataSize; ++j) {
        // The factor 13 is odd, so the byte pattern repeats only after 256 positions and a shifted
        // copy does not compare equal.
        info.private_data[j] = static_cast<uint8_t>(j * 13 + 5);
    }
    return info;
}

std::vector<uint8_t> EncodedInfo(const RawDeviceInfo& info) {
    std::vector<uint8_t> d(kMaxDatagram);
    d.resize(EncodeDeviceInfo(SampleHeader(), info, d.data()));
    return d;
}

TEST(Crc32, KnownVectors) {
    EXPECT_EQ(Crc("123456789"), 0xCBF43926U);
    EXPECT_EQ(Crc(""), 0x00000000U);
    EXPECT_EQ(Crc("a"), 0xE8B7BE43U);
    EXPECT_EQ(Crc("The quick brown fox jumps over the lazy dog"), 0x414FA339U);
}

TEST(Crc32, MatchesBitwiseAtEveryLengthAlignmentAndSplit) {
    // Long enough for the folding path taken from 64 bytes on, with its tail.
    std::vector<uint8_t> buf(4200);
    for (std::size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<uint8_t>(i * 151 + 7);
    }
    // Sixteen starting offsets move the data through the alignments within a 16-byte block.
    // Lengths go up singly to 300, where the short paths and tails change, then in steps of 37 to
    // keep the run short.
    for (std::size_t start = 0; start < 16; ++start) {
        for (std::size_t length = 0; start + length <= buf.size(); length += length < 300 ? 1 : 37) {
            ASSERT_EQ(Crc32(buf.data() + start, length), BitwiseCrc(buf.data() + start, length))
                << "start " << start << " length " << length;
        }
    }
    const uint32_t whole = BitwiseCrc(buf.data(), buf.size());
    for (std::size_t split = 0; split <= buf.size(); ++split) {
        // The third argument is the CRC of the bytes before, so two chained calls must equal one
        // call over everything. The end splits matter too: at 0 the seed is the CRC of nothing,
        // and at the full size an empty second part must return the seed unchanged.
        ASSERT_EQ(Crc32(buf.data() + split, buf.size() - split, Crc32(buf.data(), split)), whole) << split;
    }
}

TEST(Wire, PointsRoundTrip) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, kMaxPointsPerPacket}) {
        SCOPED_TRACE(n);
        const auto d = EncodedPoints(n);
        ASSERT_EQ(d.size(), kHeaderSize + n * kPointSize);
        PacketHeader h;
        // ASSERT rather than EXPECT, since the checks below read a header that is only filled in
        // when decoding succeeds.
        ASSERT_EQ(DecodeHeader(d.data(), d.size(), h), DecodeStatus::Ok);
        const PacketHeader want = SampleHeader();
        EXPECT_EQ(h.type, PacketType::Points);
        EXPECT_EQ(h.model, want.model);
        EXPECT_EQ(h.frame, want.frame);
        EXPECT_EQ(h.packet_index, want.packet_index);
        EXPECT_EQ(h.flags, want.flags);
        EXPECT_EQ(h.point_count, n);
        EXPECT_EQ(h.header_length, kHeaderSize);
        EXPECT_EQ(h.stamp_ns, want.stamp_ns);
        // Exact comparison is fine here: -12.625 is a sum of powers of two, so the float holds it
        // without rounding.
        EXPECT_EQ(h.apd_temp, want.apd_temp);
        EXPECT_EQ(h.pulse_code_interval, want.pulse_code_interval);
        const auto pts = SamplePoints(n);
        // The sample ranges are all non-zero, so this comes to n; CountReturnsSkipsRangeZero
        // covers the zero case.
        std::size_t returns = 0;
        for (const WirePoint& p : pts) {
            returns += p.range != 0 ? 1 : 0;
        }
        EXPECT_EQ(CountReturns(d.data(), h), returns);
        for (std::size_t i = 0; i < n; ++i) {
            const WirePoint p = DecodePoint(d.data(), h, i);
            EXPECT_EQ(p.range, pts[i].range) << i;
            EXPECT_EQ(p.azimuth, pts[i].azimuth) << i;
            EXPECT_EQ(p.elevation, pts[i].elevation) << i;
            EXPECT_EQ(p.intensity, pts[i].intensity) << i;
            EXPECT_EQ(p.channel, pts[i].channel) << i;
            EXPECT_EQ(p.echo, pts[i].echo) << i;
            EXPECT_EQ(p.facet, pts[i].facet) << i;
            EXPECT_EQ(p.time_offset_ns, pts[i].time_offset_ns) << i;
        }
    }
    // The byte layout itself, for a sensor implementer reading a hex dump.
    const auto d = EncodedPoints(1);
    // Multi-byte fields are little-endian: frame 0xFEDCBA98 starts with 98 at offset 8 and ends
    // with FE at 11, and the stamp runs from EF at 20 to 01 at 27.
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "KVXP");
    EXPECT_EQ(d[4], 1);
    EXPECT_EQ(d[5], 1);
    EXPECT_EQ(d[6], 3);
    EXPECT_EQ(d[8], 0x98);
    EXPECT_EQ(d[11], 0xFE);
    EXPECT_EQ(d[16], 1);
    EXPECT_EQ(d[18], 40);
    EXPECT_EQ(d[20], 0xEF);
    EXPECT_EQ(d[27], 0x01);
    EXPECT_EQ(d[40 + 11], 0x01);  // echo 1, facet 0
}

TEST(Wire, EchoAndFacetShareOneByte) {
    WirePoint p;
    p.echo = 9;
    p.facet = 2;
    std::vector<uint8_t> d(kMaxDatagram);
    d.resize(EncodePoints(PacketHeader{}, &p, 1, d.data()));
    // The facet takes the high four bits and the echo the low four: 2 << 4 | 9 is 0x29.
    EXPECT_EQ(d[kHeaderSize + 11], 0x29);
}

TEST(Wire, RefusesToEncodeWhatCannotBeCarried) {
    std::vector<uint8_t> d(kMaxDatagram);
    const auto pts = SamplePoints(kMaxPointsPerPacket + 1);
    // One point or one text byte over the limit makes the encoder return 0 instead of cutting the
    // data short.
    EXPECT_EQ(EncodePoints(PacketHeader{}, pts.data(), pts.size(), d.data()), 0U);
    EXPECT_EQ(EncodeDeviceInfo(PacketHeader{}, SampleInfo(65, 0), d.data()), 0U);
    EXPECT_EQ(EncodeDeviceInfo(PacketHeader{}, SampleInfo(0, 65), d.data()), 0U);
}

TEST(Wire, DeviceInfoRoundTrip) {
    struct Case {
        std::size_t ps, pl;
    };
    for (const Case c : {Case{0, 0}, Case{64, 64}, Case{8, 63}, Case{0, 64}}) {
        SCOPED_TRACE(std::to_string(c.ps) + "/" + std::to_string(c.pl));
        const RawDeviceInfo in = SampleInfo(c.ps, c.pl);
        const auto d = EncodedInfo(in);
        ASSERT_EQ(d.size(), kDeviceInfoDatagramSize);
        PacketHeader h;
        ASSERT_EQ(DecodeHeader(d.data(), d.size(), h), DecodeStatus::Ok);
        EXPECT_EQ(h.type, PacketType::DeviceInfo);
        EXPECT_EQ(h.point_count, 0);
        EXPECT_EQ(h.frame, SampleHeader().frame);
        RawDeviceInfo out;
        // Decoding must replace old text, not append to it or skip it, which shows most clearly in
        // the cases where the sent length is 0.
        out.ps_version = "stale";
        ASSERT_EQ(DecodeDeviceInfo(d.data(), d.size(), h, out), DecodeStatus::Ok);
        EXPECT_EQ(out.header, in.header);
        EXPECT_EQ(out.type, in.type);
        EXPECT_EQ(out.number, in.number);
        EXPECT_EQ(out.mode, in.mode);
        EXPECT_EQ(out.status, in.status);
        EXPECT_EQ(out.ps_version, in.ps_version);
        EXPECT_EQ(out.pl_version, in.pl_version);
        EXPECT_EQ(std::memcmp(out.private_data, in.private_data, kPrivateDataSize), 0);
        // Text bytes past the length are zero on the wire.
        const std::size_t pl_text = kHeaderSize + 16 + kVersionTextSize;
        for (std::size_t i = c.pl; i < kVersionTextSize; ++i) {
            ASSERT_EQ(d[pl_text + i], 0) << i;
        }
    }
}

// Points without a return (range 0) are not counted, and nothing past the records is read.
TEST(Wire, CountReturnsSkipsRangeZero) {
    auto d = EncodedPoints(7);
    for (const std::size_t i : {1U, 3U, 6U}) {
        // The range is the first four bytes of a record. Clearing it in points 1, 3 and 6 leaves 4
        // of the 7 as returns.
        std::memset(d.data() + kHeaderSize + i * kPointSize, 0, 4);
    }
    Reseal(d);
    PacketHeader h;
    ASSERT_EQ(DecodeHeader(d.data(), d.size(), h), DecodeStatus::Ok);
    EXPECT_EQ(CountReturns(d.data(), h), 4U);
    // Only records 0 and 1 are now in view, and 1 was cleared, so one return is left.
    h.point_count = 2;  // fewer records than the datagram holds: only those
    EXPECT_EQ(CountReturns(d.data(), h), 1U);
}

// A newer sender may put more header before the body; a reader skips it.
TEST(Wire, LongerHeaderIsSkipped) {
    auto widen = [](std::vector<uint8_t> d) {
        // The filler is non-zero, so a reader that assumed a 40-byte header would decode it as
        // point data and fail the comparisons. The length field must grow to 48 along with it, and
        // the CRC covers the added bytes.
        d.insert(d.begin() + kHeaderSize, 8, 0xEE);
        Put16(d, 18, kHeaderSize + 8);
        Reseal(d);
        return d;
    };
    const auto points = widen(EncodedPoints(5));
    PacketHeader h;
    ASSERT_EQ(DecodeHeader(points.data(), points.size(), h), DecodeStatus::Ok);
    EXPECT_EQ(h.header_length, kHeaderSize + 8);
    EXPECT_EQ(DecodePoint(points.data(), h, 4).range, SamplePoints(5)[4].range);
    EXPECT_EQ(DecodePoint(points.data(), h, 4).time_offset_ns, SamplePoints(5)[4].time_offset_ns);
    std::size_t returns = 0;
    for (const WirePoint& p : SamplePoints(5)) {
        returns += p.range != 0 ? 1 : 0;
    }
    EXPECT_EQ(CountReturns(points.data(), h), returns);

    const RawDeviceInfo in = SampleInfo(10, 20);
    const auto info = widen(EncodedInfo(in));
    ASSERT_EQ(DecodeHeader(info.data(), info.size(), h), DecodeStatus::Ok);
    RawDeviceInfo out;
    ASSERT_EQ(DecodeDeviceInfo(info.data(), info.size(), h, out), DecodeStatus::Ok);
    EXPECT_EQ(out.number, in.number);
    EXPECT_EQ(out.pl_version, in.pl_version);
    EXPECT_EQ(out.private_data[1023], in.private_data[1023]);
}

TEST(Wire, BadDatagrams) {
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* name;
        bool device_info;
        Edit edit;
        // True where another check is meant to refuse the datagram, so that a stale CRC cannot be
        // the reason. False where the CRC mismatch is the subject or the datagram is too short to
        // hold a header.
        bool reseal;
        DecodeStatus want;
    };
    // Lengths fail in two ways: a header length below 40, or a size that disagrees with the count,
    // is BadLength, while a header said to reach past the end of the datagram is TooShort.
    const std::vector<Case> cases = {
        {"empty", false, [](auto& d) { d.clear(); }, false, DecodeStatus::TooShort},
        {"39 bytes", false, [](auto& d) { d.resize(39); }, false, DecodeStatus::TooShort},
        {"bad magic", false, [](auto& d) { d[3] = 'Q'; }, true, DecodeStatus::BadMagic},
        {"version 0", false, [](auto& d) { d[4] = 0; }, true, DecodeStatus::BadVersion},
        {"version 2", false, [](auto& d) { d[4] = 2; }, true, DecodeStatus::BadVersion},
        {"type 0", false, [](auto& d) { d[5] = 0; }, true, DecodeStatus::BadType},
        {"type 3", false, [](auto& d) { d[5] = 3; }, true, DecodeStatus::BadType},
        {"one byte more", false, [](auto& d) { d.push_back(0); }, true, DecodeStatus::BadLength},
        {"one byte less", false, [](auto& d) { d.pop_back(); }, true, DecodeStatus::BadLength},
        {"one point less", false, [](auto& d) { d.resize(d.size() - kPointSize); }, true, DecodeStatus::BadLength},
        {"count says one more", false, [](auto& d) { Put16(d, 16, 6); }, true, DecodeStatus::BadLength},
        {"count 90 with its bytes", false,
         [](auto& d) {
             // Count and size are changed together so that they agree, which leaves the limit on
             // points per packet as the reason to refuse.
             Put16(d, 16, 90);
             d.resize(kHeaderSize + 90 * kPointSize);
         },
         true, DecodeStatus::BadLength},
        {"header length 39", false, [](auto& d) { Put16(d, 18, 39); }, true, DecodeStatus::BadLength},
        {"header length 0", false, [](auto& d) { Put16(d, 18, 0); }, true, DecodeStatus::BadLength},
        {"header longer than datagram", false, [](auto& d) { Put16(d, 18, 200); }, true, DecodeStatus::TooShort},
        {"flipped byte in a point", false, [](auto& d) { d[kHeaderSize + 17] ^= 0x01; }, false, DecodeStatus::BadCrc},
        {"flipped byte in the header", false, [](auto& d) { d[9] ^= 0x80; }, false, DecodeStatus::BadCrc},
        {"flipped byte in the CRC", false, [](auto& d) { d[38] ^= 0x10; }, false, DecodeStatus::BadCrc},
        {"flipped last byte", false, [](auto& d) { d.back() ^= 0xFF; }, false, DecodeStatus::BadCrc},
        {"device info with a point count", true, [](auto& d) { Put16(d, 16, 1); }, true, DecodeStatus::BadLength},
        {"device info one byte short", true, [](auto& d) { d.pop_back(); }, true, DecodeStatus::BadLength},
        {"device info one byte long", true, [](auto& d) { d.push_back(0); }, true, DecodeStatus::BadLength},
        {"device info flipped byte", true, [](auto& d) { d[600] ^= 0x04; }, false, DecodeStatus::BadCrc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> d = c.device_info ? EncodedInfo(SampleInfo(8, 8)) : EncodedPoints(5);
        c.edit(d);
        if (c.reseal) {
            Reseal(d);
        }
        PacketHeader h;
        // A marker that differs from the sample frame number, so a decoder that stored fields
        // before its last check had passed would be caught.
        h.frame = 77;
        // An empty datagram is passed as a null pointer with size 0, so the size has to be checked
        // before any byte is read.
        EXPECT_EQ(DecodeHeader(d.empty() ? nullptr : d.data(), d.size(), h), c.want) << ToString(c.want);
        EXPECT_EQ(h.frame, 77U) << "a refused datagram leaves the output alone";
    }
}

TEST(Wire, VersionLengthOver64IsBadLength) {
    // These two body bytes hold the text lengths. The datagram size does not depend on them, so
    // DecodeHeader still accepts it and DecodeDeviceInfo has to refuse 65 itself.
    for (const std::size_t at : {kHeaderSize + 14, kHeaderSize + 15}) {
        auto d = EncodedInfo(SampleInfo(4, 4));
        d[at] = 65;
        Reseal(d);
        PacketHeader h;
        ASSERT_EQ(DecodeHeader(d.data(), d.size(), h), DecodeStatus::Ok);
        RawDeviceInfo out;
        EXPECT_EQ(DecodeDeviceInfo(d.data(), d.size(), h, out), DecodeStatus::BadLength) << at;
    }
}

}  // namespace
}  // namespace kalvix::devlib::wire
