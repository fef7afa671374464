/*
 * Sorts a capture record by a chain of checks running from the link layer inward to the wire
 * header, where the first check that fails decides the verdict. Classification counts nothing
 * itself; the caller passes the verdict on to have a skip added to the statistics. No state is
 * kept between records.
 */
#include "devicelib/player/source_filter.h"

namespace kalvix::devlib {

Verdict Classify(const SourceFilter& filter, const CaptureRecord& record, UdpDatagram& udp,
                 wire::PacketHeader& header) {
    switch (ExtractUdp(record.link_type, record.data, record.caplen, udp)) {
        case UdpExtract::Ok:
            break;
        case UdpExtract::NotUdp:
            return Verdict::NotUdp;
        case UdpExtract::Malformed:
            return Verdict::Malformed;
    }
    // Tested before decoding, so a foreign sender's corrupt datagram yields Address, not Crc, and
    // header stays untouched.
    if (filter.by_address && udp.src_ip != filter.address) {
        return Verdict::Address;
    }
    // Point and device-information datagrams are told apart by their header,
    // so a datagram to either port may be of either kind.
    if (filter.point_port != 0 || filter.info_port != 0) {
        // A port of 0 matches nothing once the other is set: with point_port 5000 and info_port 0,
        // a datagram to 5001 yields Port.
        const bool to_point_port = filter.point_port != 0 && udp.dst_port == filter.point_port;
        const bool to_info_port = filter.info_port != 0 && udp.dst_port == filter.info_port;
        if (!to_point_port && !to_info_port) {
            return Verdict::Port;
        }
    }
    switch (wire::DecodeHeader(udp.payload, udp.length, header)) {
        case wire::DecodeStatus::Ok:
            break;
        case wire::DecodeStatus::BadCrc:
            return Verdict::Crc;
        default:
            return Verdict::BadDatagram;
    }
    // Must follow DecodeHeader, which fills header.model.
    if (filter.model != LidarType::Any && header.model != static_cast<uint16_t>(filter.model)) {
        return Verdict::BadDatagram;
    }
    // Every decoded type other than Points becomes DeviceInfo, including any type DecodeHeader
    // might later accept.
    return header.type == wire::PacketType::Points ? Verdict::Points : Verdict::DeviceInfo;
}

void CountSkip(Verdict verdict, DeviceStatistics& stats) {
    // Without a default, a new verdict needs its own case or goes uncounted.
    switch (verdict) {
        case Verdict::Points:
        case Verdict::DeviceInfo:
            break;
        case Verdict::NotUdp:
            ++stats.skipped_not_udp;
            break;
        case Verdict::Malformed:
            ++stats.skipped_malformed;
            break;
        case Verdict::Address:
            ++stats.skipped_address;
            break;
        case Verdict::Port:
            ++stats.skipped_port;
            break;
        case Verdict::BadDatagram:
            ++stats.skipped_bad_datagram;
            break;
        case Verdict::Crc:
            ++stats.skipped_crc;
            break;
    }
}

}  // namespace kalvix::devlib
