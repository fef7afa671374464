/*
 * Turns datagrams into headers, points and device information and back, with a CRC-32 over the
 * whole datagram. A receiver calls DecodeHeader first: it settles sizes, type and checksum, and
 * the point and device-information decoders then work from the header it filled in. The encoders
 * run the other way: PutHeader lays out the 40 bytes, the body follows, and SealCrc comes last
 * because the checksum covers both. Calls share nothing but constant tables and a CPU check made
 * once.
 */
#include "devicelib/protocol/wire.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "devicelib/protocol/point_record.h"

namespace kalvix::devlib::wire {
namespace {

// Field offsets of the header; docs/packet-format.md lists the same table.
constexpr std::size_t kOffMagic = 0;
// Only the encoding side and DatagramCrc use these offsets. DecodeHeader reads the same fields in
// sequence, so moving or resizing a field means changing both places.
constexpr std::size_t kOffVersion = 4;
constexpr std::size_t kOffType = 5;
constexpr std::size_t kOffModel = 6;
constexpr std::size_t kOffFrame = 8;
constexpr std::size_t kOffPacketIndex = 12;
constexpr std::size_t kOffFlags = 14;
constexpr std::size_t kOffPointCount = 16;
constexpr std::size_t kOffHeaderLength = 18;
constexpr std::size_t kOffStamp = 20;
constexpr std::size_t kOffApdTemp = 28;
constexpr std::size_t kOffPulseCodeInterval = 32;
constexpr std::size_t kOffCrc = 36;
// Ties the last field to the header size; a shift among the earlier fields goes unnoticed here.
static_assert(kOffCrc + 4 == kHeaderSize, "the CRC closes the header");

// Offsets within the device-information body.
constexpr std::size_t kInfoHeader = 0;
// As with the header, EncodeDeviceInfo writes by offset while DecodeDeviceInfo reads in sequence,
// so the two must be changed together.
constexpr std::size_t kInfoType = 4;
constexpr std::size_t kInfoNumber = 8;
constexpr std::size_t kInfoMode = 12;
constexpr std::size_t kInfoStatus = 13;
constexpr std::size_t kInfoPsLength = 14;
constexpr std::size_t kInfoPlLength = 15;
constexpr std::size_t kInfoPsText = 16;
constexpr std::size_t kInfoPlText = kInfoPsText + kVersionTextSize;
constexpr std::size_t kInfoPrivate = kInfoPlText + kVersionTextSize;
static_assert(kInfoPrivate + kPrivateDataSize == kDeviceInfoBodySize, "device-information body layout");
// 40 header bytes, 16 of fixed fields, 128 of version text and 1024 of private data. A change to
// kPrivateDataSize in the device records therefore stops the build instead of silently changing
// the format.
static_assert(kDeviceInfoDatagramSize == 1208, "device-information datagram size");
static_assert(kMaxPointsPerPacket == 89, "points per datagram");

inline void Put16(uint8_t* p, uint16_t v) { bytes::Store16(p, v, kByteOrder); }
inline void Put32(uint8_t* p, uint32_t v) { bytes::Store32(p, v, kByteOrder); }
inline void Put64(uint8_t* p, uint64_t v) { bytes::Store64(p, v, kByteOrder); }

// Slicing-by-8: eight table look-ups per 8 input bytes instead of one per
// byte; the checksum runs over every datagram the library receives.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 is the usual byte table. Entry i of table s is the register after byte i followed by s
// zero bytes, which lets Crc32 look up eight bytes independently and XOR the results.
constexpr CrcTables MakeCrcTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // The register is reflected: the lowest bit leaves first, and the polynomial is
            // applied when that bit is 1.
            c = (c & 1U) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
        }
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (std::size_t s = 1; s < 8; ++s) {
            // Pushes one more zero byte through the previous table's entry, so table s - 1 must be
            // filled for this i before table s.
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFU];
        }
    }
    return t;
}

// Built at compile time, 8 KiB in all, so it is ready even for a call made during static
// initialization.
constexpr CrcTables kCrcTables = MakeCrcTables();
static_assert(kCrcTables[0][1] == 0x77073096U, "reflected IEEE 802.3 polynomial");

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Crc32 tests this macro, so on other targets it compiles to the table loops alone.
#define KALVIX_CRC_CLMUL 1

// The target attribute lets these functions use the instructions while the rest of the file is
// built for the baseline CPU. They may run only after HaveClmul has said yes. The load is an
// unaligned one, so datagrams need no alignment.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x times the two halves of k, added to the next 128 bits.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold128(__m128i x, __m128i k, __m128i next) {
    // Selector 0x00 multiplies the low halves and 0x11 the high halves; in this arithmetic, adding
    // is XOR.
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Carry-less multiplication folds 64 bytes at a time into four 128-bit
// lanes, then reduces them to the 32-bit remainder (Barrett), about five
// times faster than the tables on the 1.4 kB body of a full points datagram.
// The constants are powers of x modulo the reflected polynomial; the result
// equals the table loop's, which the tests compare bit for bit. `state` and
// the return value are the register between the initial and final
// inversion; length is a multiple of 16, at least 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t ClmulFold(const uint8_t* data, std::size_t length, uint32_t state) {
    // k1k2 carries a lane 64 bytes forward, the stride of the main loop; k3k4 carries it 16 bytes,
    // the distance between neighbouring lanes. Swapping the pairs would give a wrong checksum
    // without any other sign.
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
    // Keeps the low 32 bits of each 64-bit half.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    // The incoming register is XORed into the first four bytes, just as the table loop does, so a
    // checksum can continue from an earlier piece.
    __m128i x1 = _mm_xor_si128(Load128(data), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = Load128(data + 16);
    __m128i x3 = Load128(data + 32);
    __m128i x4 = Load128(data + 48);
    data += 64;
    length -= 64;
    // A full points body of 1424 bytes loads 64 before this loop, runs it 21 times for 1344 more
    // and leaves 16 for the single-lane loop below.
    while (length >= 64) {
        x1 = Fold128(x1, k1k2, Load128(data));
        x2 = Fold128(x2, k1k2, Load128(data + 16));
        x3 = Fold128(x3, k1k2, Load128(data + 32));
        x4 = Fold128(x4, k1k2, Load128(data + 48));
        data += 64;
        length -= 64;
    }
    // Joins the lanes in data order: x1 holds the earliest bytes, so it is moved 16 bytes on to
    // meet x2, then x3, then x4.
    x1 = Fold128(x1, k3k4, x2);
    x1 = Fold128(x1, k3k4, x3);
    x1 = Fold128(x1, k3k4, x4);
    while (length >= 16) {
        x1 = Fold128(x1, k3k4, Load128(data));
        data += 16;
        length -= 16;
    }
    // 128 bits to 64.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00), _mm_srli_si128(x, 4));
    // Barrett reduction to 32 bits.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    // The remainder ends up in bits 32 to 63, hence element 1.
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// The CPU is asked once; a local static is initialized a single time even when several threads
// arrive together.
bool HaveClmul() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return have;
}
#endif

// Checksums the datagram as if its CRC field were zero, without touching the buffer: 36 bytes,
// four zeros, then everything from byte 40. The length must be at least kHeaderSize, or the
// subtraction wraps.
uint32_t DatagramCrc(const uint8_t* data, std::size_t length) {
    static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
    uint32_t crc = Crc32(data, kOffCrc);
    crc = Crc32(kZero, sizeof kZero, crc);
    return Crc32(data + kHeaderSize, length - kHeaderSize, crc);
}

// Writes the 40 header bytes from h, except that h.crc is ignored and the field is zeroed; SealCrc
// fills it once the body is in place.
void PutHeader(const PacketHeader& h, uint8_t* out) {
    std::memcpy(out + kOffMagic, kMagic, sizeof kMagic);
    out[kOffVersion] = h.version;
    out[kOffType] = static_cast<uint8_t>(h.type);
    Put16(out + kOffModel, h.model);
    Put32(out + kOffFrame, h.frame);
    Put16(out + kOffPacketIndex, h.packet_index);
    Put16(out + kOffFlags, h.flags);
    Put16(out + kOffPointCount, h.point_count);
    Put16(out + kOffHeaderLength, h.header_length);
    Put64(out + kOffStamp, h.stamp_ns);
    uint32_t temp_bits = 0;
    static_assert(sizeof temp_bits == sizeof h.apd_temp, "IEEE 754 single");
    // Copies the float's bits into an integer so that they go through the same byte-order store as
    // the other fields.
    std::memcpy(&temp_bits, &h.apd_temp, sizeof temp_bits);
    Put32(out + kOffApdTemp, temp_bits);
    Put32(out + kOffPulseCodeInterval, static_cast<uint32_t>(h.pulse_code_interval));
    Put32(out + kOffCrc, 0);
}

void SealCrc(uint8_t* out, std::size_t length) { Put32(out + kOffCrc, DatagramCrc(out, length)); }

}  // namespace

const char* ToString(DecodeStatus status) {
    // No default case, so compilers can warn when an enumerator is missing; a value outside the
    // enum falls to the return at the end.
    switch (status) {
        case DecodeStatus::Ok:
            return "ok";
        case DecodeStatus::TooShort:
            return "datagram too short";
        case DecodeStatus::BadMagic:
            return "bad magic";
        case DecodeStatus::BadVersion:
            return "unsupported format version";
        case DecodeStatus::BadType:
            return "unknown packet type";
        case DecodeStatus::BadLength:
            return "lengths disagree";
        case DecodeStatus::BadCrc:
            return "checksum mismatch";
    }
    return "unknown decode status";
}

// The crc argument is the finished checksum of the bytes before, 0 at the start. The inversions on
// entry and exit cancel between calls, so a datagram can be summed in pieces, and a length of 0
// returns crc unchanged.
uint32_t Crc32(const uint8_t* data, std::size_t length, uint32_t crc) {
    const auto& t = kCrcTables;
    uint32_t c = ~crc;
#ifdef KALVIX_CRC_CLMUL
    if (length >= 64 && HaveClmul()) {
        // The folding needs a multiple of 16. Of 100 bytes it takes 96, and the last 4 go through
        // the byte loop.
        const std::size_t bulk = length & ~std::size_t{15};
        c = ClmulFold(data, bulk, c);
        data += bulk;
        length -= bulk;
    }
#endif
    while (length >= 8) {
        const uint32_t lo = c ^ bytes::Load32(data, kByteOrder);
        const uint32_t hi = bytes::Load32(data + 4, kByteOrder);
        // The first of the eight bytes has seven after it, so it uses table 7; the last uses table
        // 0. This relies on the little-endian loads, which put the earliest byte in the low bits.
        c = t[7][lo & 0xFFU] ^ t[6][(lo >> 8) & 0xFFU] ^ t[5][(lo >> 16) & 0xFFU] ^ t[4][lo >> 24] ^ t[3][hi & 0xFFU] ^
            t[2][(hi >> 8) & 0xFFU] ^ t[1][(hi >> 16) & 0xFFU] ^ t[0][hi >> 24];
        data += 8;
        length -= 8;
    }
    while (length-- > 0) {
        c = t[0][(c ^ *data++) & 0xFFU] ^ (c >> 8);
    }
    return ~c;
}

// Cheap checks come first and the checksum last. `out` is written only when the result is Ok, so a
// refused datagram leaves the caller's header as it was.
DecodeStatus DecodeHeader(const uint8_t* data, std::size_t length, PacketHeader& out) {
    ByteReader datagram(data, length, kByteOrder);
    ByteReader r;
    if (!datagram.ReadSub(kHeaderSize, r)) {
        return DecodeStatus::TooShort;
    }
    // Field by field in the order of the header table, read through to the
    // end before the fields are judged.
    const uint8_t* magic = nullptr;
    PacketHeader h;
    uint8_t type = 0;
    uint32_t temp_bits = 0;
    uint32_t pulse_code_interval = 0;
    // The fields add up to exactly the 40 bytes ReadSub secured, which is why the results of these
    // reads are not tested.
    r.ReadBytes(sizeof kMagic, magic);
    r.ReadU8(h.version);
    r.ReadU8(type);
    r.ReadU16(h.model);
    r.ReadU32(h.frame);
    r.ReadU16(h.packet_index);
    r.ReadU16(h.flags);
    r.ReadU16(h.point_count);
    r.ReadU16(h.header_length);
    r.ReadU64(h.stamp_ns);
    r.ReadU32(temp_bits);
    r.ReadU32(pulse_code_interval);
    r.ReadU32(h.crc);
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
        return DecodeStatus::BadMagic;
    }
    if (h.version != kFormatVersion) {
        return DecodeStatus::BadVersion;
    }
    // The raw byte is judged before the cast, so h.type holds one of the two named values from
    // here on.
    if (type != static_cast<uint8_t>(PacketType::Points) && type != static_cast<uint8_t>(PacketType::DeviceInfo)) {
        return DecodeStatus::BadType;
    }
    h.type = static_cast<PacketType>(type);
    std::memcpy(&h.apd_temp, &temp_bits, sizeof h.apd_temp);
    h.pulse_code_interval = static_cast<int32_t>(pulse_code_interval);

    // A header longer than 40 bytes is accepted: the extra bytes are covered by the CRC, and the
    // body decoders skip them by starting at header_length.
    if (h.header_length < kHeaderSize || length > kMaxDatagram) {
        return DecodeStatus::BadLength;
    }
    if (h.header_length > length) {
        return DecodeStatus::TooShort;
    }
    // Sizes are summed in std::size_t: both terms are at most 16 bits wide,
    // so the sum cannot wrap.
    std::size_t expected = 0;
    if (h.type == PacketType::Points) {
        if (h.point_count > kMaxPointsPerPacket) {
            return DecodeStatus::BadLength;
        }
        // 89 points after a 40-byte header give 40 + 1424 = 1464 bytes.
        expected = std::size_t{h.header_length} + kPointSize * h.point_count;
    } else {
        if (h.point_count != 0) {
            return DecodeStatus::BadLength;
        }
        expected = std::size_t{h.header_length} + kDeviceInfoBodySize;
    }
    // The size must match exactly; trailing bytes are refused as well as missing ones.
    if (length != expected) {
        return DecodeStatus::BadLength;
    }
    if (DatagramCrc(data, length) != h.crc) {
        return DecodeStatus::BadCrc;
    }
    out = h;
    return DecodeStatus::Ok;
}

// The datagram's length is not passed in, so the bound comes from header.point_count, which
// DecodeHeader has matched to the real size. An index past the end yields a record with range 0.
WirePoint DecodePoint(const uint8_t* datagram, const PacketHeader& header, std::size_t i) {
    WirePoint p;
    ByteReader records(datagram + header.header_length, std::size_t{header.point_count} * kPointSize, kByteOrder);
    // The index is compared first, so i * kPointSize cannot overflow; point 3 starts 48 bytes into
    // the records.
    if (i >= header.point_count || !records.Seek(i * kPointSize) || !detail::ReadPointRecord(records, p)) {
        p = WirePoint{};
        p.range = 0;  // reads as "no return" rather than past the datagram
    }
    return p;
}

std::size_t CountReturns(const uint8_t* datagram, const PacketHeader& header) {
    ByteReader records(datagram + header.header_length, std::size_t{header.point_count} * kPointSize, kByteOrder);
    std::size_t returns = 0;
    const uint8_t* r = nullptr;
    // Steps a whole record at a time and stops when none is left, so zero points give zero
    // returns.
    while (records.ReadBytes(kPointSize, r)) {
        returns += bytes::Load32(r, kByteOrder) != 0 ? 1 : 0;  // the range leads the record
    }
    return returns;
}

DecodeStatus DecodeDeviceInfo(const uint8_t* datagram, std::size_t length, const PacketHeader& header,
                              RawDeviceInfo& out) {
    if (header.type != PacketType::DeviceInfo) {
        return DecodeStatus::BadType;
    }
    ByteReader whole(datagram, length, kByteOrder);
    ByteReader b;
    // Starts at header_length rather than at kHeaderSize, so a longer header is passed over.
    if (header.header_length < kHeaderSize || !whole.Seek(header.header_length) ||
        !whole.ReadSub(kDeviceInfoBodySize, b)) {
        return DecodeStatus::TooShort;
    }
    // In the order of the body's table.
    uint32_t info_header = 0;
    uint32_t type = 0;
    uint32_t number = 0;
    uint8_t mode = 0;
    uint8_t status = 0;
    uint8_t ps_length = 0;
    uint8_t pl_length = 0;
    const uint8_t* ps_text = nullptr;
    const uint8_t* pl_text = nullptr;
    const uint8_t* private_data = nullptr;
    b.ReadU32(info_header);
    b.ReadU32(type);
    b.ReadU32(number);
    b.ReadU8(mode);
    b.ReadU8(status);
    b.ReadU8(ps_length);
    b.ReadU8(pl_length);
    b.ReadBytes(kVersionTextSize, ps_text);
    b.ReadBytes(kVersionTextSize, pl_text);
    b.ReadBytes(kPrivateDataSize, private_data);
    // Checked before `out` is touched and before the lengths are used, since a length byte can say
    // up to 255 while the text field has 64 bytes.
    if (ps_length > kVersionTextSize || pl_length > kVersionTextSize) {
        return DecodeStatus::BadLength;
    }
    out.header = info_header;
    out.type = type;
    out.number = number;
    out.mode = mode;
    out.status = status;
    // Takes the length from its byte, not from a terminator: a text of 64 bytes fills its field
    // with no zero after it.
    out.ps_version.assign(reinterpret_cast<const char*>(ps_text), ps_length);
    out.pl_version.assign(reinterpret_cast<const char*>(pl_text), pl_length);
    std::memcpy(out.private_data, private_data, kPrivateDataSize);
    return DecodeStatus::Ok;
}

// Returns 0 with nothing written when the count is too large or points are missing. A count of 0
// is valid and gives a 40-byte datagram. The header is a copy, so the caller's own stays
// unchanged.
std::size_t EncodePoints(PacketHeader header, const WirePoint* points, std::size_t count, uint8_t* out) {
    if (count > kMaxPointsPerPacket || (count > 0 && points == nullptr)) {
        return 0;
    }
    header.type = PacketType::Points;
    header.point_count = static_cast<uint16_t>(count);
    header.header_length = static_cast<uint16_t>(kHeaderSize);
    PutHeader(header, out);
    uint8_t* w = out + kHeaderSize;
    for (std::size_t i = 0; i < count; ++i, w += kPointSize) {
        const WirePoint& p = points[i];
        Put32(w + 0, p.range);
        Put16(w + 4, p.azimuth);
        // Goes out as two's complement: -9000 becomes 56536, and ReadPointRecord's cast turns it
        // back.
        Put16(w + 6, static_cast<uint16_t>(p.elevation));
        Put16(w + 8, p.intensity);
        w[10] = p.channel;
        // Echo 1 on facet 2 gives 0x21. Both values are cut to four bits, so an echo of 16 would
        // be sent as 0.
        w[11] = static_cast<uint8_t>((p.echo & 0x0FU) | ((p.facet & 0x0FU) << 4));
        Put32(w + 12, p.time_offset_ns);
    }
    const std::size_t length = kHeaderSize + count * kPointSize;
    SealCrc(out, length);
    return length;
}

std::size_t EncodeDeviceInfo(PacketHeader header, const RawDeviceInfo& info, uint8_t* out) {
    // A longer text cannot be carried; cutting it would hand the receiver a
    // version the sensor never reported.
    if (info.ps_version.size() > kVersionTextSize || info.pl_version.size() > kVersionTextSize) {
        return 0;
    }
    header.type = PacketType::DeviceInfo;
    header.point_count = 0;
    header.header_length = static_cast<uint16_t>(kHeaderSize);
    PutHeader(header, out);
    uint8_t* b = out + kHeaderSize;
    // Clears what an earlier use of the buffer left behind, so the unused ends of the text fields
    // go out as zeros.
    std::memset(b, 0, kDeviceInfoBodySize);
    Put32(b + kInfoHeader, info.header);
    Put32(b + kInfoType, info.type);
    Put32(b + kInfoNumber, info.number);
    b[kInfoMode] = info.mode;
    b[kInfoStatus] = info.status;
    b[kInfoPsLength] = static_cast<uint8_t>(info.ps_version.size());
    b[kInfoPlLength] = static_cast<uint8_t>(info.pl_version.size());
    // Texts go by their length bytes, with no terminator.
    std::copy(info.ps_version.begin(), info.ps_version.end(), b + kInfoPsText);
    std::copy(info.pl_version.begin(), info.pl_version.end(), b + kInfoPlText);
    std::memcpy(b + kInfoPrivate, info.private_data, kPrivateDataSize);
    SealCrc(out, kDeviceInfoDatagramSize);
    return kDeviceInfoDatagramSize;
}

}  // namespace kalvix::devlib::wire
