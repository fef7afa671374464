// Decoding of one 16-byte point record, inline so the assembler's per-point
// loop does not pay a call per record; wire::DecodePoint uses the same code,
// so the two cannot drift apart.
#pragma once

#include <cstdint>

#include "devicelib/base/byte_reader.h"
#include "devicelib/protocol/wire.h"

namespace kalvix::devlib::wire::detail {

// The record at the reader's position; false (and a zero record) when fewer
// than kPointSize bytes are left. One bounds check for the whole record:
// the per-point loop of the assembler runs this 89 times a datagram.
inline bool ReadPointRecord(ByteReader& records, WirePoint& p) {
    const uint8_t* r = nullptr;
    if (!records.ReadBytes(kPointSize, r)) {
        p = WirePoint{};
        p.echo = 0;
        return false;
    }
    // range u32, azimuth u16, elevation i16, intensity u16, channel u8,
    // echo and facet in one byte, time offset u32.
    static_assert(kPointSize == 16, "the record's fields fill 16 bytes");
    p.range = bytes::Load32(r, kByteOrder);
    p.azimuth = bytes::Load16(r + 4, kByteOrder);
    p.elevation = static_cast<int16_t>(bytes::Load16(r + 6, kByteOrder));
    p.intensity = bytes::Load16(r + 8, kByteOrder);
    p.channel = r[10];
    p.echo = static_cast<uint8_t>(r[11] & 0x0FU);
    p.facet = static_cast<uint8_t>(r[11] >> 4);
    p.time_offset_ns = bytes::Load32(r + 12, kByteOrder);
    return true;
}

}  // namespace kalvix::devlib::wire::detail
