/*
 * Builds small captures with predictable content for the player tests and opens them through the
 * factory. Whole frames are split into datagrams by Frame, which hands each one to Packet; there
 * it is encoded and passed to the shared CaptureWriter, and device information takes the same way.
 * Raw skips the encoding and stores the bytes it is given. Records land in the file in call order
 * with the capture times the callers choose, so a test can place stragglers and repeats by calling
 * in that order. Call Close before the recording is opened for playback.
 */
#include "support/recordings.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace support {

ScratchDir::ScratchDir() {
    // mkdtemp overwrites the XXXXXX in place, so it needs this writable string, and path_ can take
    // the name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "kalvix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // folder is then left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

uint32_t SensorAddress() { return kalvix::devlib::ParseIpv4("10.20.30.40"); }

UdpEndpoints SensorEndpoints(uint16_t dst_port) {
    UdpEndpoints e;
    e.src_ip = SensorAddress();
    e.dst_ip = kalvix::devlib::ParseIpv4("10.20.30.1");
    e.src_port = 51000;
    e.dst_port = dst_port;
    return e;
}

RecordingWriter::RecordingWriter(const std::string& path, CaptureWriterOptions options)
    : writer_(std::make_unique<kalvix::devlib::CaptureWriter>(path, options)) {}

void RecordingWriter::Packet(uint32_t counter, uint16_t index, int points, uint64_t time_ns, bool last,
                             const UdpEndpoints& endpoints, uint16_t model, bool corrupt) {
    wire::PacketHeader header;
    header.model = model;
    header.frame = counter;
    header.packet_index = index;
    header.flags = last ? wire::kFlagLastPacket : 0;
    // Stamp and temperature depend on the counter alone, not on time_ns, so datagrams of one frame
    // agree even when recorded late or twice.
    header.stamp_ns = StampOf(counter);
    header.apd_temp = TempOf(counter);
    header.pulse_code_interval = 250;
    std::vector<wire::WirePoint> wps(static_cast<std::size_t>(points));
    for (int i = 0; i < points; ++i) {
        wire::WirePoint& p = wps[static_cast<std::size_t>(i)];
        // Packet 2, point 5 gets 10000 + 200 + 5 = 10205, which is 1.0205 m.
        p.range = 10000U + static_cast<uint32_t>(index) * 100U + static_cast<uint32_t>(i);  // from 1 m
        // Runs on across packets of 89 points: point 88 of packet 0 gets 616 and point 0 of packet
        // 1 gets 623. The modulo keeps it below 36000.
        p.azimuth = static_cast<uint16_t>((index * 89 + i) * 7 % 36000);
        p.elevation = static_cast<int16_t>(i % 30 * 10);
        p.intensity = static_cast<uint16_t>(i);
        p.channel = static_cast<uint8_t>(i % 16);
        p.echo = 1;
        p.facet = static_cast<uint8_t>(i % 3);
    }
    uint8_t buffer[wire::kMaxDatagram];
    const std::size_t length = wire::EncodePoints(header, wps.data(), wps.size(), buffer);
    if (length == 0) {
        throw std::logic_error("too many points for one datagram");
    }
    if (corrupt) {
        // Done after encoding, so the length stays right while the content no longer matches what
        // was encoded. XOR with a nonzero value is certain to change the byte.
        buffer[length - 1] ^= 0x5A;
    }
    writer_->WriteUdp(time_ns, endpoints, buffer, length);
}

int RecordingWriter::Frame(const FrameSpec& spec) {
    // Rounds up: 200 points at 89 a packet make 288 / 89 = 3 packets of 89, 89 and 22. A frame
    // without points still gets one empty datagram.
    const int packets = std::max(1, (spec.points + spec.per_packet - 1) / spec.per_packet);
    int left = spec.points;
    for (int i = 0; i < packets; ++i) {
        const int n = std::min(left, spec.per_packet);
        // Subtracted before the drop test, so a dropped packet takes its points with it: 300
        // points without packet 1 leave packets 0, 2 and 3 with 89, 89 and 33 points.
        left -= n;
        if (std::find(spec.drop_packets.begin(), spec.drop_packets.end(), i) != spec.drop_packets.end()) {
            continue;
        }
        Packet(spec.counter, static_cast<uint16_t>(i), n, spec.time_ns + static_cast<uint64_t>(i) * 10000,
               spec.last_flag && i == packets - 1, spec.endpoints, spec.model);
    }
    // Dropped packets are counted too, so this can exceed the number of records written.
    return packets;
}

void RecordingWriter::DeviceInfo(uint32_t number, uint64_t time_ns, const UdpEndpoints& endpoints) {
    wire::PacketHeader header;
    header.model = static_cast<uint16_t>(kalvix::LidarType::KL32);
    header.frame = number;
    kalvix::RawDeviceInfo info;
    info.header = 0x4B565850;
    info.type = 2;
    info.number = number;
    // The number shows up in the version text as well, so number 8 reads back as "ps-1.2.8".
    info.ps_version = "ps-1.2." + std::to_string(number);
    info.pl_version = "pl-7";
    info.mode = 1;
    info.status = 3;
    info.private_data[0] = static_cast<uint8_t>(number);
    uint8_t buffer[wire::kMaxDatagram];
    const std::size_t length = wire::EncodeDeviceInfo(header, info, buffer);
    if (length == 0) {
        throw std::logic_error("device information does not encode");
    }
    writer_->WriteUdp(time_ns, endpoints, buffer, length);
}

void RecordingWriter::Raw(uint64_t time_ns, const std::vector<uint8_t>& frame) {
    writer_->WriteFrame(time_ns, frame.data(), frame.size());
}

void RecordingWriter::Close() { writer_->Close(); }

void WriteSimple(const std::string& path, int frames, int points, uint64_t spacing_ns, CaptureWriterOptions options) {
    RecordingWriter w(path, options);
    for (int i = 0; i < frames; ++i) {
        FrameSpec f;
        f.counter = static_cast<uint32_t>(i + 1);
        f.points = points;
        f.time_ns = kStart + static_cast<uint64_t>(i) * spacing_ns;
        w.Frame(f);
    }
    w.Close();
}

std::unique_ptr<kalvix::ILidarDevice> Open(const std::string& path, kalvix::ILidarObserver* observer,
                                           const std::string& filter, int point_port, int info_port,
                                           kalvix::LidarType type) {
    return kalvix::ILidarDevice::Create(path, filter, point_port, info_port, observer, type, false, 0);
}

}  // namespace support
