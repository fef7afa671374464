// Decoding of one 16-byte point record, inline so the assembler's per-point
// loop does not pay a call and a bounds check per record; wire::DecodePoint
// uses the same code, so the two cannot drift apart.
#pragma once

#include <cstdint>

#include "devicelib/protocol/wire.h"

namespace kalvix::devlib::wire::detail {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// `record` points at kPointSize readable bytes.
inline WirePoint DecodePointRecord(const uint8_t* record) {
    WirePoint p;
    p.range = Load32(record + 0);
    p.azimuth = Load16(record + 4);
    p.elevation = static_cast<int16_t>(Load16(record + 6));
    p.intensity = Load16(record + 8);
    p.channel = record[10];
    p.echo = static_cast<uint8_t>(record[11] & 0x0FU);
    p.facet = static_cast<uint8_t>(record[11] >> 4);
    p.time_offset_ns = Load32(record + 12);
    return p;
}

}  // namespace kalvix::devlib::wire::detail
