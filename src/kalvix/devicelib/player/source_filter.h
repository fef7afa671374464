// Which datagrams of a recording belong to the device: the sender address,
// the destination ports and the sensor model chosen at Create. The player and
// the frame index classify every record with the same function, so both see
// exactly the same datagrams.
#pragma once

#include <cstdint>

#include "device/lidar.h"
#include "devicelib/capture/capture_reader.h"
#include "devicelib/capture/udp.h"
#include "devicelib/protocol/wire.h"

namespace kalvix::devlib {

struct SourceFilter {
    bool by_address = false;
    uint32_t address = 0;     // host byte order; used when by_address
    uint16_t point_port = 0;  // 0: any
    uint16_t info_port = 0;   // 0: any
    LidarType model = LidarType::Any;
};

enum class Verdict {
    Points,      // a points datagram of ours; header decoded
    DeviceInfo,  // a device-information datagram of ours; header decoded
    NotUdp,
    Malformed,  // link, IP or UDP header shorter than it claims
    Address,
    Port,
    BadDatagram,  // magic, version, type, length or model
    Crc,
};

// Classifies one capture record. On Points and DeviceInfo, `udp` and `header`
// describe the datagram (udp.payload points into the record's data).
Verdict Classify(const SourceFilter& filter, const CaptureRecord& record, UdpDatagram& udp, wire::PacketHeader& header);

// Adds a skip verdict to the matching counter; Points and DeviceInfo count nothing.
void CountSkip(Verdict verdict, DeviceStatistics& stats);

}  // namespace kalvix::devlib
