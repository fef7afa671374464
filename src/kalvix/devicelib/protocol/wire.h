// The sensor's datagram format (docs/packet-format.md): little-endian, a
// 40-byte header protected by CRC-32, then 16-byte point records or one
// device-information body. Encoding and decoding go byte by byte, so nothing
// here depends on the host's struct packing or byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/records.h"
#include "devicelib/base/byte_reader.h"

namespace kalvix::devlib::wire {

constexpr ByteOrder kByteOrder = ByteOrder::Little;
constexpr uint8_t kMagic[4] = {'K', 'V', 'X', 'P'};
constexpr uint8_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kPointSize = 16;
constexpr std::size_t kMaxDatagram = 1472;  // 1500-byte MTU less IPv4 and UDP headers
constexpr std::size_t kMaxPointsPerPacket = (kMaxDatagram - kHeaderSize) / kPointSize;  // 89
constexpr std::size_t kVersionTextSize = 64;
constexpr std::size_t kDeviceInfoBodySize = 4 + 4 + 4 + 1 + 1 + 1 + 1 + 2 * kVersionTextSize + kPrivateDataSize;
constexpr std::size_t kDeviceInfoDatagramSize = kHeaderSize + kDeviceInfoBodySize;
static_assert(kHeaderSize + kMaxPointsPerPacket * kPointSize <= kMaxDatagram, "point datagram fits one MTU");
static_assert(kDeviceInfoDatagramSize <= kMaxDatagram, "device-information datagram fits one MTU");

enum class PacketType : uint8_t { Points = 1, DeviceInfo = 2 };

constexpr uint16_t kFlagLastPacket = 0x0001;  // last datagram of its frame

struct PacketHeader {
    uint8_t version = kFormatVersion;
    PacketType type = PacketType::Points;
    uint16_t model = 0;         // LidarType of the sensor
    uint32_t frame = 0;         // frame counter (device-info: sequence number); wraps at 2^32
    uint16_t packet_index = 0;  // index of this datagram within its frame, from 0
    uint16_t flags = 0;
    uint16_t point_count = 0;  // point records that follow (0 for device info)
    uint16_t header_length = kHeaderSize;
    uint64_t stamp_ns = 0;            // frame start time, ns since the epoch, sensor clock
    float apd_temp = 0.0F;            // avalanche photodiode temperature, degrees Celsius
    int32_t pulse_code_interval = 0;  // ns between coded pulses
    uint32_t crc = 0;                 // CRC-32 over the datagram with this field taken as zero
};

struct WirePoint {
    uint32_t range = 0;           // units of 0.1 mm; 0 means no return
    uint16_t azimuth = 0;         // units of 0.01 degree, 0 to 35999
    int16_t elevation = 0;        // units of 0.01 degree, -9000 to 9000, before mirror offsets
    uint16_t intensity = 0;       // reflectivity, 0 to 65535
    uint8_t channel = 0;          // laser line
    uint8_t echo = 1;             // echo index 1 to 15 (low nibble on the wire)
    uint8_t facet = 0;            // mirror facet 0 to 2 (high nibble on the wire)
    uint32_t time_offset_ns = 0;  // time of the point after the frame's stamp
};

enum class DecodeStatus {
    Ok,
    TooShort,  // fewer bytes than the header or than the header announces
    BadMagic,
    BadVersion,  // a format version this library does not read
    BadType,
    BadLength,  // header_length, point_count and the datagram size disagree
    BadCrc,
};

const char* ToString(DecodeStatus status);

uint32_t Crc32(const uint8_t* data, std::size_t length, uint32_t crc = 0);

// Checks size, magic, version, type, lengths and CRC of a whole datagram.
DecodeStatus DecodeHeader(const uint8_t* data, std::size_t length, PacketHeader& out);

// Point record i of a points datagram whose header decoded Ok.
WirePoint DecodePoint(const uint8_t* datagram, const PacketHeader& header, std::size_t i);

// Point records with a return (range not 0) of a points datagram whose header
// decoded Ok: what DecodePoint would tell of each, reading only the ranges.
std::size_t CountReturns(const uint8_t* datagram, const PacketHeader& header);

// Body of a device-information datagram whose header decoded Ok.
DecodeStatus DecodeDeviceInfo(const uint8_t* datagram, std::size_t length, const PacketHeader& header,
                              RawDeviceInfo& out);

// Writes a whole datagram into out (at least kMaxDatagram bytes), fills in
// point_count, header_length and crc, and returns its size.
std::size_t EncodePoints(PacketHeader header, const WirePoint* points, std::size_t count, uint8_t* out);
std::size_t EncodeDeviceInfo(PacketHeader header, const RawDeviceInfo& info, uint8_t* out);

}  // namespace kalvix::devlib::wire
