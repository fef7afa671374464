/*
 * Records UDP datagrams or ready-made frames in a pcap or pcapng file. WriteUdp builds link, IPv4
 * and UDP headers around a payload in a reused packet buffer; WriteRecord then adds the record
 * framing and appends it to memory. Drain moves that memory to the file when it reaches 1 MiB, on
 * Flush and on Close. After a failed write the writer stays failed and repeats its first error.
 * Nothing here takes a lock, so calls on one writer must not overlap. Two helpers convert IPv4
 * addresses to and from text.
 */
#include "devicelib/writer/capture_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "devicelib/base/byte_reader.h"
#include "devicelib/base/errno_text.h"
#include "devicelib/base/text.h"
#include "devicelib/base/unique_fd.h"

namespace kalvix::devlib {
namespace {

constexpr uint32_t kLinkNull = 0;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkRaw = 101;
constexpr uint32_t kLinkLoop = 108;
constexpr uint32_t kLinkLinuxSll = 113;
constexpr uint32_t kLinkIpv4 = 228;
constexpr uint32_t kLinkLinuxSll2 = 276;

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kVlanId = 100;
constexpr uint16_t kArphrdEther = 1;
constexpr uint32_t kAfInet = 2;
constexpr uint8_t kTtl = 64;
constexpr uint8_t kProtocolUdp = 17;
constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
// 65507 bytes, the most that keeps the IPv4 total length within its 16-bit field.
constexpr std::size_t kMaxUdpPayload = 65535 - kIpv4HeaderSize - kUdpHeaderSize;
// WriteUdp sizes its packet buffer by this, so a longer link header would need a larger value
// here.
constexpr std::size_t kMaxLinkHeader = 20;  // SLL2 is the longest

// Written out in large pieces: the simulator appends tens of thousands of
// small records per second of recording.
constexpr std::size_t kFlushThreshold = 1U << 20;

// The file's own structures are little-endian on every host, and the magic numbers tell readers
// so. Packet headers use the big-endian setters below, as network order demands.
void PutLe16(std::vector<uint8_t>& b, uint16_t v) {
    uint8_t x[2];
    bytes::Store16(x, v, ByteOrder::Little);
    b.insert(b.end(), x, x + sizeof x);
}
void PutLe32(std::vector<uint8_t>& b, uint32_t v) {
    uint8_t x[4];
    bytes::Store32(x, v, ByteOrder::Little);
    b.insert(b.end(), x, x + sizeof x);
}
void PutLe64(std::vector<uint8_t>& b, uint64_t v) {
    uint8_t x[8];
    bytes::Store64(x, v, ByteOrder::Little);
    b.insert(b.end(), x, x + sizeof x);
}
inline void SetBe16(uint8_t* p, uint16_t v) { bytes::Store16(p, v, ByteOrder::Big); }
inline void SetBe32(uint8_t* p, uint32_t v) { bytes::Store32(p, v, ByteOrder::Big); }

// One's-complement sum of big-endian 16-bit words, not yet folded.
uint32_t SumWords(const uint8_t* data, std::size_t length, uint32_t sum) {
    // The 32-bit sum cannot overflow for one packet: 32768 words of 0xFFFF stay below 2^31. Pieces
    // may be chained through `sum` as long as each one but the last has an even length.
    for (; length >= 2; data += 2, length -= 2) {
        sum += bytes::Load16(data, ByteOrder::Big);
    }
    // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
    if (length == 1) {
        sum += static_cast<uint32_t>(data[0] << 8);
    }
    return sum;
}
uint16_t Fold(uint32_t sum) {
    // One pass may carry again: 0x1FFFF becomes 0x10000, then 1, and the result is its complement,
    // 0xFFFE.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFFU) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFFU);
}

// Locally administered, unicast, derived from the address so that each host
// keeps one MAC across the file.
void MacFor(uint32_t ip, uint8_t* mac) {
    mac[0] = 0x02;
    mac[1] = 0x00;
    SetBe32(mac + 2, ip);
}

// Both Ethernet forms share one type, because the VLAN tag is part of the frame. The throw for an
// unknown value is what the constructor uses to check its options.
uint32_t LinkTypeOf(CaptureWriterOptions::Link link) {
    using Link = CaptureWriterOptions::Link;
    switch (link) {
        case Link::Ethernet:
        case Link::EthernetVlan:
            return kLinkEthernet;
        case Link::LinuxSll:
            return kLinkLinuxSll;
        case Link::LinuxSll2:
            return kLinkLinuxSll2;
        case Link::RawIp:
            return kLinkRaw;
        case Link::Ipv4:
            return kLinkIpv4;
        case Link::Null:
            return kLinkNull;
        case Link::Loop:
            return kLinkLoop;
    }
    throw std::invalid_argument("unknown capture link type");
}

// Writes the link header for an IPv4 packet into out; returns its size.
std::size_t PutLinkHeader(CaptureWriterOptions::Link link, const UdpEndpoints& ep, uint8_t* out) {
    using Link = CaptureWriterOptions::Link;
    switch (link) {
        case Link::Ethernet:
            MacFor(ep.dst_ip, out);
            MacFor(ep.src_ip, out + 6);
            SetBe16(out + 12, kEtherTypeIpv4);
            return 14;
        case Link::EthernetVlan:
            MacFor(ep.dst_ip, out);
            MacFor(ep.src_ip, out + 6);
            // The four tag bytes sit between the MAC addresses and the inner type, which makes the
            // header 14 + 4 = 18 bytes.
            SetBe16(out + 12, kEtherTypeVlan);
            SetBe16(out + 14, kVlanId);  // priority 0, drop eligible 0
            SetBe16(out + 16, kEtherTypeIpv4);
            return 18;
        case Link::LinuxSll:
            SetBe16(out + 0, 0);  // sent to this host
            SetBe16(out + 2, kArphrdEther);
            SetBe16(out + 4, 6);
            MacFor(ep.src_ip, out + 6);
            // The address field is eight bytes wide, so a six-byte MAC leaves two bytes to clear.
            out[12] = 0;
            out[13] = 0;
            SetBe16(out + 14, kEtherTypeIpv4);
            return 16;
        case Link::LinuxSll2:
            // Here the protocol leads the header, whereas in the older SLL form it comes last.
            SetBe16(out + 0, kEtherTypeIpv4);
            SetBe16(out + 2, 0);
            SetBe32(out + 4, 1);  // interface index
            SetBe16(out + 8, kArphrdEther);
            out[10] = 0;  // sent to this host
            out[11] = 6;
            MacFor(ep.src_ip, out + 12);
            out[18] = 0;
            out[19] = 0;
            return 20;
        // With these link types the packet begins directly with the IPv4 header.
        case Link::RawIp:
        case Link::Ipv4:
            return 0;
        case Link::Null:
            // The null link type stores the address family in the writer's byte order,
            // little-endian here (02 00 00 00); the loop type below always uses network order (00
            // 00 00 02).
            out[0] = static_cast<uint8_t>(kAfInet);
            out[1] = out[2] = out[3] = 0;
            return 4;
        case Link::Loop:
            SetBe32(out, kAfInet);
            return 4;
    }
    return 0;
}

}  // namespace

struct CaptureWriter::Impl {
    std::string path;  // as messages quote it
    CaptureWriterOptions options;
    UniqueFd file;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> packet;  // link + IPv4 + UDP + payload of the record being written
    // Where each record in `buffer` ends, and how much of it is the file
    // header (until that is written out): what a failed write may keep.
    std::vector<std::size_t> record_ends;
    std::size_t header_bytes = 0;
    // Together with the offsets in record_ends this gives the length to cut the file back to after
    // a failed write.
    uint64_t file_bytes = 0;    // in the file: the header and whole records only
    uint64_t file_records = 0;  // whole records in the file
    uint16_t ip_id = 0;
    // Never reset: once set, Drain and WriteRecord only rethrow the stored message.
    bool failed = false;
    std::string error;

    // Makes the failure permanent and keeps the first message, so later calls report the original
    // cause. Bad arguments are thrown as invalid_argument instead and leave the writer usable.
    [[noreturn]] void Fail(const std::string& what) {
        failed = true;
        if (error.empty()) {
            error = path + ": " + what;
        }
        throw std::runtime_error(error);
    }

    // Appends the buffer to the file. A write that fails (a full disk, a
    // file size limit, an I/O error) leaves the file as it was after the
    // last whole record that reached it, so that it stays a valid capture,
    // and fails the writer: nothing is written after it.
    void Drain() {
        if (failed) {
            Fail(error);
        }
        if (buffer.empty() || !file) {
            return;
        }
        std::size_t done = 0;
        // write() may accept only part of the buffer, so the loop goes on from where it stopped.
        while (done < buffer.size()) {
            const ssize_t n = ::write(file.get(), buffer.data() + done, buffer.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            // A signal arrived before anything was written; the same bytes are tried again.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            const int reason = n < 0 ? errno : ENOSPC;  // a write of nothing: no room for a byte more
            std::size_t keep = 0;
            uint64_t kept_records = 0;
            // With a 24-byte header, record ends at 64, 104 and 144 and 110 bytes written, two
            // records are whole and 104 bytes are kept. With 30 written just the header is kept,
            // and with fewer than 24 nothing is.
            if (done >= header_bytes) {
                // upper_bound finds the first record ending beyond `done`, so a record that ends
                // exactly there counts as whole.
                const auto whole = std::upper_bound(record_ends.begin(), record_ends.end(), done);
                kept_records = static_cast<uint64_t>(whole - record_ends.begin());
                keep = kept_records > 0 ? *(whole - 1) : header_bytes;
            }
            std::string what = std::string("write failed: ") + ErrnoText(reason);
            // The counters move only if the cut succeeds, so they keep describing whole records.
            if (::ftruncate(file.get(), static_cast<off_t>(file_bytes + keep)) == 0) {
                file_bytes += keep;
                file_records += kept_records;
            } else {
                what += "; its last record is cut short";
            }
            buffer.clear();
            record_ends.clear();
            Fail(what);
        }
        file_bytes += buffer.size();
        file_records += record_ends.size();
        // The header is in the file now, so later record ends count from a buffer that starts with
        // a record.
        header_bytes = 0;
        buffer.clear();
        record_ends.clear();
    }

    void Pad4() {
        // Aligns the buffer, not the file position. That is enough because the pcapng header takes
        // 60 bytes, each block is a multiple of four, and a successful Drain empties the buffer
        // completely.
        while (buffer.size() % 4 != 0) {
            buffer.push_back(0);
        }
    }

    void WriteFileHeader() {
        const uint32_t link = LinkTypeOf(options.link);
        if (options.format == CaptureWriterOptions::Format::Pcap) {
            // The magic number also tells readers whether the fraction in each stamp counts
            // nanoseconds or microseconds, so it must agree with WriteRecord.
            PutLe32(buffer, options.nanosecond ? 0xA1B23C4DU : 0xA1B2C3D4U);
            PutLe16(buffer, 2);
            PutLe16(buffer, 4);
            PutLe32(buffer, 0);  // time zone: stamps are UTC
            PutLe32(buffer, 0);  // accuracy of stamps: not stated
            PutLe32(buffer, options.snaplen);
            PutLe32(buffer, link);
            return;
        }
        // Section header: byte-order magic, version 1.0, length unknown (-1).
        const uint32_t shb_length = 28;
        PutLe32(buffer, 0x0A0D0D0AU);
        PutLe32(buffer, shb_length);
        PutLe32(buffer, 0x1A2B3C4DU);
        PutLe16(buffer, 1);
        PutLe16(buffer, 0);
        PutLe64(buffer, ~uint64_t{0});
        // Block lengths are repeated at the end of each block, which lets readers walk the file
        // backwards.
        PutLe32(buffer, shb_length);
        // Interface description with if_tsresol and the end-of-options mark.
        const uint32_t idb_length = 20 + 8 + 4;
        PutLe32(buffer, 1);
        PutLe32(buffer, idb_length);
        PutLe16(buffer, static_cast<uint16_t>(link));
        PutLe16(buffer, 0);
        PutLe32(buffer, options.snaplen);
        PutLe16(buffer, 9);  // if_tsresol
        PutLe16(buffer, 1);
        // The stamp unit as a negative power of ten: 9 for nanoseconds, 6 for microseconds.
        // WriteRecord must divide its stamps to match.
        buffer.push_back(options.nanosecond ? 9 : 6);
        buffer.push_back(0);
        buffer.push_back(0);
        buffer.push_back(0);
        PutLe16(buffer, 0);  // opt_endofopt
        PutLe16(buffer, 0);
        PutLe32(buffer, idb_length);
    }

    // `length` bytes of a frame that was `original` bytes long.
    void WriteRecord(uint64_t time_ns, const uint8_t* frame, std::size_t length, std::size_t original) {
        if (failed) {
            Fail(error);
        }
        if (!file) {
            Fail("write after close");
        }
        // The margin of 64 leaves room for the block framing and padding, so block_length below
        // cannot wrap.
        if (original > 0xFFFFFFFFU - 64) {
            Fail("record too large");
        }
        const auto orig = static_cast<uint32_t>(std::max(length, original));
        // The snap length cuts what is stored, while `orig` still records the full size of the
        // frame.
        const uint32_t caplen = std::min({static_cast<uint32_t>(length), orig, options.snaplen});
        if (options.format == CaptureWriterOptions::Format::Pcap) {
            // The seconds field has 32 bits. The check comes before anything is appended, so a
            // refused stamp leaves no partial record in the buffer.
            if (time_ns / 1000000000U > 0xFFFFFFFFU) {
                throw std::invalid_argument(path + ": time stamp past the year 2106 does not fit a pcap record");
            }
            PutLe32(buffer, static_cast<uint32_t>(time_ns / 1000000000U));
            const uint64_t fraction = time_ns % 1000000000U;
            // Microseconds are cut off, not rounded: 1999999999 ns is stored as 1 s and 999999 us.
            PutLe32(buffer, static_cast<uint32_t>(options.nanosecond ? fraction : fraction / 1000U));
            PutLe32(buffer, caplen);
            PutLe32(buffer, orig);
            buffer.insert(buffer.end(), frame, frame + caplen);
        } else {
            // Rounds up to a multiple of four: 61 captured bytes take 64, and the block is 32 + 64
            // = 96 bytes long. The 32 are seven fields before the data and the repeated length
            // after it.
            const uint32_t padded = (caplen + 3U) & ~3U;
            const uint32_t block_length = 32 + padded;
            const uint64_t units = options.nanosecond ? time_ns : time_ns / 1000U;
            PutLe32(buffer, 6);
            PutLe32(buffer, block_length);
            PutLe32(buffer, 0);  // interface 0
            // The 64-bit stamp is stored as two words, the high one first, even though each word
            // is little-endian.
            PutLe32(buffer, static_cast<uint32_t>(units >> 32));
            PutLe32(buffer, static_cast<uint32_t>(units));
            PutLe32(buffer, caplen);
            PutLe32(buffer, orig);
            buffer.insert(buffer.end(), frame, frame + caplen);
            Pad4();
            PutLe32(buffer, block_length);
        }
        // Noted only after the complete record is in the buffer, because Drain takes each of these
        // offsets as a point where the file may end.
        record_ends.push_back(buffer.size());
        if (buffer.size() >= kFlushThreshold) {
            Drain();
        }
    }
};

// Creates or empties the file and queues its header. The header reaches the file with the first
// Drain, so a writer closed without records still leaves a valid, empty capture. Failure to open
// throws.
CaptureWriter::CaptureWriter(const std::string& path, const CaptureWriterOptions& options)
    : impl_(std::make_unique<Impl>()) {
    // The printable form is for messages; open() below gets the path as given.
    impl_->path = Printable(path);
    impl_->options = options;
    LinkTypeOf(options.link);  // refuses an out-of-range value before the file is made
    impl_->file = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!impl_->file) {
        throw std::runtime_error(impl_->path + ": cannot create capture file: " + ErrnoText(errno));
    }
    // Leaves room for the threshold plus one largest UDP record, so appending datagrams does not
    // reallocate. A larger raw frame simply makes the vector grow.
    impl_->buffer.reserve(kFlushThreshold + 70000);
    impl_->record_ends.reserve(kFlushThreshold / 64);
    impl_->packet.reserve(kMaxLinkHeader + 65535);
    impl_->WriteFileHeader();
    // Must follow WriteFileHeader: Drain needs to know where the header ends to tell it from
    // records.
    impl_->header_bytes = impl_->buffer.size();
}

CaptureWriter::~CaptureWriter() {
    try {
        Close();
    } catch (...) {
        // A destructor cannot report; Close() is there for callers who care.
    }
}

void CaptureWriter::WriteUdp(uint64_t time_ns, const UdpEndpoints& ep, const uint8_t* payload, std::size_t length) {
    WriteUdp(time_ns, ep, payload, length, length);
}

// original_length is the datagram's real size and `length` the part at hand. When they differ, the
// headers announce the full size and the record is marked as cut. Arguments are checked before
// anything is written, so a refusal leaves the writer as it was.
void CaptureWriter::WriteUdp(uint64_t time_ns, const UdpEndpoints& ep, const uint8_t* payload, std::size_t length,
                             std::size_t original_length) {
    if (original_length < length) {
        throw std::invalid_argument(impl_->path + ": a datagram of " + std::to_string(original_length) +
                                    " bytes cannot hold " + std::to_string(length));
    }
    if (original_length > kMaxUdpPayload) {
        throw std::invalid_argument(impl_->path + ": UDP payload of " + std::to_string(original_length) +
                                    " bytes does not fit one IPv4 packet");
    }
    const bool cut = length < original_length;
    if (length > 0 && payload == nullptr) {
        throw std::invalid_argument(impl_->path + ": no payload");
    }
    auto& pkt = impl_->packet;
    // Sized for the longest link header; `captured` below gives the bytes really used. Bytes of
    // the previous packet remain in place, so each header field has to be set, zeros included.
    pkt.resize(kMaxLinkHeader + kIpv4HeaderSize + kUdpHeaderSize + length);
    const std::size_t link_size = PutLinkHeader(impl_->options.link, ep, pkt.data());
    uint8_t* ip = pkt.data() + link_size;
    // The real size, even when the payload is cut: 1464 bytes give 1492.
    const auto ip_length = static_cast<uint16_t>(kIpv4HeaderSize + kUdpHeaderSize + original_length);
    ip[0] = 0x45;  // version 4, five-word header
    ip[1] = 0;
    SetBe16(ip + 2, ip_length);
    // Counts up per packet and wraps to 0 after 65535.
    SetBe16(ip + 4, impl_->ip_id++);
    SetBe16(ip + 6, 0x4000);  // don't fragment
    ip[8] = kTtl;
    ip[9] = kProtocolUdp;
    // The checksum covers its own field, which must be zero while the sum is taken. The same holds
    // for the UDP checksum below.
    SetBe16(ip + 10, 0);
    SetBe32(ip + 12, ep.src_ip);
    SetBe32(ip + 16, ep.dst_ip);
    SetBe16(ip + 10, Fold(SumWords(ip, kIpv4HeaderSize, 0)));

    uint8_t* udp = ip + kIpv4HeaderSize;
    const auto udp_length = static_cast<uint16_t>(kUdpHeaderSize + original_length);
    SetBe16(udp + 0, ep.src_port);
    SetBe16(udp + 2, ep.dst_port);
    SetBe16(udp + 4, udp_length);
    SetBe16(udp + 6, 0);
    if (length > 0) {
        std::memcpy(udp + kUdpHeaderSize, payload, length);
    }
    const std::size_t captured = link_size + kIpv4HeaderSize + kUdpHeaderSize + length;
    // The IPv4 checksum is right even for a cut datagram, since it covers just the header. The
    // record's original size includes the bytes left out, so readers can see the cut.
    if (cut) {
        // Over bytes that were never received no checksum can be computed:
        // 0 says the datagram carries none.
        impl_->WriteRecord(time_ns, pkt.data(), captured, link_size + ip_length);
        return;
    }
    // Pseudo-header: addresses, protocol, UDP length; then header and data.
    uint32_t sum = SumWords(ip + 12, 8, 0);
    sum += kProtocolUdp;
    // The UDP length enters the sum twice, here for the pseudo-header and again as a field of the
    // UDP header.
    sum += udp_length;
    // Reads udp_length bytes, which is possible only because cut datagrams have returned above and
    // the whole payload is in the buffer.
    sum = SumWords(udp, udp_length, sum);
    uint16_t check = Fold(sum);
    if (check == 0) {
        check = 0xFFFF;  // zero would mean "no checksum"
    }
    SetBe16(udp + 6, check);

    impl_->WriteRecord(time_ns, pkt.data(), captured, captured);
}

// Stores the frame as given. It must already start with the kind of link header chosen in the
// options, because the file declares one link type for all its records.
void CaptureWriter::WriteFrame(uint64_t time_ns, const uint8_t* frame, std::size_t length) {
    if (length > 0 && frame == nullptr) {
        throw std::invalid_argument(impl_->path + ": no frame data");
    }
    impl_->WriteRecord(time_ns, frame, length, length);
}

// Hands buffered records to the operating system and throws if that fails. It does not force them
// onto the disk.
void CaptureWriter::Flush() { impl_->Drain(); }

// Records still in the buffer are not counted; call Flush first to include them.
uint64_t CaptureWriter::RecordsInFile() const { return impl_->file_records; }

// Writes out the rest, closes the file and throws the first error met. After a failed write it
// reports that failure again; a second Close does nothing.
void CaptureWriter::Close() {
    Impl& m = *impl_;
    if (!m.file) {
        return;  // closed before; any failure was reported then
    }
    // The error is held back so that the descriptor is closed even when the last write fails.
    std::string error;
    try {
        m.Drain();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // Release gives up ownership first, so the descriptor is not closed a second time when the
    // UniqueFd goes away.
    if (::close(m.file.Release()) != 0 && error.empty()) {
        error = m.path + ": close failed: " + ErrnoText(errno);
    }
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

// Accepts exactly four decimal parts from 0 to 255 and returns them with the first part in the
// highest byte: parts 1, 2, 3 and 4 give 0x01020304. Anything else throws invalid_argument.
uint32_t ParseIpv4(const std::string& text) {
    uint32_t address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                break;
            }
            ++pos;
        }
        const std::size_t start = pos;
        uint32_t value = 0;
        // At most three digits are read, so the value stays below 1000 and cannot overflow. A
        // fourth digit is left over and fails the test for a dot or for the end of the text.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        // A leading zero is refused: some tools read "010" as octal.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            throw std::invalid_argument("not a dotted IPv4 address: \"" + text + "\"");
        }
        address = (address << 8) | value;
        if (part == 3) {
            // Text after the last part, even a space, is refused.
            if (pos == text.size()) {
                return address;
            }
            break;
        }
    }
    throw std::invalid_argument("not a dotted IPv4 address: \"" + text + "\"");
}

// The inverse of ParseIpv4: the highest byte is printed first, without leading zeros, so the
// result can be parsed again.
std::string FormatIpv4(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFU) + "." +
           std::to_string((address >> 8) & 0xFFU) + "." + std::to_string(address & 0xFFU);
}

}  // namespace kalvix::devlib
