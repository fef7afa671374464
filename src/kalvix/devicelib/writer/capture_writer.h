// Writes capture files that standard tools read: classic pcap (microsecond or
// nanosecond time stamps) or pcapng (one section, one interface), with each
// datagram framed as IPv4/UDP on the chosen link layer. Records are written
// out in large pieces; whatever happens, the file holds the header and whole
// records only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace kalvix::devlib {

struct CaptureWriterOptions {
    enum class Format { Pcap, PcapNg };
    enum class Link { Ethernet, EthernetVlan, LinuxSll, LinuxSll2, RawIp, Ipv4, Null, Loop };
    Format format = Format::Pcap;
    bool nanosecond = false;  // pcap: nanosecond magic; pcapng: if_tsresol 9
    Link link = Link::Ethernet;
    uint32_t snaplen = 65535;
};

struct UdpEndpoints {
    uint32_t src_ip = 0;  // host byte order
    uint32_t dst_ip = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
};

class CaptureWriter {
public:
    // Throws std::runtime_error naming the path if the file cannot be written.
    CaptureWriter(const std::string& path, const CaptureWriterOptions& options);
    ~CaptureWriter();  // flushes and closes
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Appends one UDP datagram captured at time_ns (ns since the epoch).
    void WriteUdp(uint64_t time_ns, const UdpEndpoints& endpoints, const uint8_t* payload, std::size_t length);
    // The first `length` bytes of a datagram of `original_length` bytes, as
    // a capture that kept only those (its headers give the whole length,
    // the UDP checksum is 0: none).
    void WriteUdp(uint64_t time_ns, const UdpEndpoints& endpoints, const uint8_t* payload, std::size_t length,
                  std::size_t original_length);

    // Appends a raw link-layer frame as it is (for crafted test captures).
    void WriteFrame(uint64_t time_ns, const uint8_t* frame, std::size_t length);

    // Writes out every record so far. Throws std::runtime_error "<path>:
    // write failed: <reason>" when the file cannot take them; the file then
    // ends with the last whole record that reached it, and every later write
    // throws the same.
    void Flush();

    // Whole records in the file: all written so far after a Flush or Close,
    // those that reached it after a failed write.
    uint64_t RecordsInFile() const;

    // Flushes and closes; throws std::runtime_error if a write failed.
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "192.168.1.201" -> 0xC0A801C9; throws std::invalid_argument for anything else.
uint32_t ParseIpv4(const std::string& text);
std::string FormatIpv4(uint32_t address);

}  // namespace kalvix::devlib
