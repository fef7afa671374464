// Byte-level builders for crafting capture files and frames in tests, and a
// temporary file that removes itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kalvix::devlib::testbytes {

using Bytes = std::vector<uint8_t>;

// Appends integers in a chosen byte order.
class Writer {
public:
    // The byte order is fixed for the writer's lifetime. Each integer method returns the writer,
    // so a chain of calls lists the fields in the order they land in the buffer.
    explicit Writer(bool big = false) : big_(big) {}
    Writer& u8(uint8_t v) {
        b_.push_back(v);
        return *this;
    }
    Writer& u16(uint16_t v) {
        return big_ ? u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v))
                    : u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8));
    }
    // Wider integers are split into halves, and each half goes through the next narrower method,
    // so both levels must agree on the order. For 0x01020304, little-endian writes the half 0x0304
    // as 04 03 and then 0x0102 as 02 01.
    Writer& u32(uint32_t v) {
        return big_ ? u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v))
                    : u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
    }
    Writer& u64(uint64_t v) {
        return big_ ? u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v))
                    : u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
    }
    Writer& raw(const Bytes& v) {
        b_.insert(b_.end(), v.begin(), v.end());
        return *this;
    }
    // Alignment is counted from the start of this writer, not from the last raw() call, so
    // whatever was appended before the data matters too.
    Writer& pad4() {
        while (b_.size() % 4) {
            b_.push_back(0);
        }
        return *this;
    }
    // Returns a reference into the writer. The builders below chain this on a temporary and return
    // Bytes by value, which copies before the temporary dies; a reference kept past that statement
    // would dangle.
    const Bytes& bytes() const { return b_; }

private:
    bool big_;
    Bytes b_;
};

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// n must not exceed b.size(), as the iterator would otherwise run past the end. Used to cut a
// capture short at a chosen byte.
inline Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // The cast wraps at 256, and because 7 is odd the values repeat only after 256 bytes.
        // Pattern(3, 0x30) gives 30 37 3E.
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

// ---- classic pcap ----

inline Bytes PcapHeader(bool big, bool nano, uint32_t snaplen = 65535, uint32_t link_word = 1, uint16_t major = 2,
                        uint16_t minor = 4) {
    // The magic number goes through the same writer as the other fields, so its byte order on disk
    // tells a reader how to decode the rest. Its value selects nanosecond or microsecond
    // fractions.
    return Writer(big)
        .u32(nano ? 0xA1B23C4Du : 0xA1B2C3D4u)
        .u16(major)
        .u16(minor)
        .u32(0)
        .u32(0)
        .u32(snaplen)
        .u32(link_word)
        .bytes();
}

// A record header claiming `caplen` followed by `data` (which may be shorter
// than caplen, to cut a record).
inline Bytes PcapRecord(bool big, uint32_t sec, uint32_t frac, const Bytes& data, uint32_t origlen, uint32_t caplen) {
    // The file stores caplen before origlen, the reverse of the parameter order here.
    return Writer(big).u32(sec).u32(frac).u32(caplen).u32(origlen).raw(data).bytes();
}
inline Bytes PcapRecord(bool big, uint32_t sec, uint32_t frac, const Bytes& data) {
    return PcapRecord(big, sec, frac, data, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()));
}

// ---- pcapng ----

// A block with its body padded and both lengths filled in.
inline Bytes Block(bool big, uint32_t type, const Bytes& body) {
    Bytes padded = body;
    while (padded.size() % 4) {
        padded.push_back(0);
    }
    // The 12 bytes are the type and the two copies of the length. A 5-byte body is padded to 8 and
    // gives a length of 20.
    uint32_t len = static_cast<uint32_t>(padded.size() + 12);
    return Writer(big).u32(type).u32(len).raw(padded).u32(len).bytes();
}

inline Bytes Option(bool big, uint16_t code, const Bytes& value) {
    // The length field holds the unpadded size. The code and length take 4 bytes, so pad4() pads
    // just the value: one byte of value makes an option of 8 bytes with length 1.
    return Writer(big).u16(code).u16(static_cast<uint16_t>(value.size())).raw(value).pad4().bytes();
}
inline Bytes EndOfOptions(bool big) { return Writer(big).u32(0).bytes(); }
inline Bytes Tsresol(bool big, uint8_t v) { return Option(big, 9, {v}); }
inline Bytes Tsoffset(bool big, int64_t seconds) {
    // A negative offset keeps its two's complement bits through the cast.
    return Option(big, 14, Writer(big).u64(static_cast<uint64_t>(seconds)).bytes());
}

inline Bytes Shb(bool big, uint16_t major = 1, uint16_t minor = 0) {
    // The block type reads the same in both byte orders, so the magic number after it is what
    // reveals the order. The all-ones section length means the length is not specified.
    return Block(big, 0x0A0D0D0Au,
                 Writer(big).u32(0x1A2B3C4Du).u16(major).u16(minor).u64(~static_cast<uint64_t>(0)).bytes());
}
inline Bytes Idb(bool big, uint16_t link, uint32_t snaplen = 0, const Bytes& options = {}) {
    return Block(big, 1, Writer(big).u16(link).u16(0).u32(snaplen).raw(options).bytes());
}
inline Bytes Epb(bool big, uint32_t iface, uint64_t ticks, const Bytes& data, uint32_t origlen,
                 const Bytes& options = {}) {
    // The timestamp is stored as two 32-bit words, high word first in either byte order. The fixed
    // fields take 20 bytes, so pad4() aligns the options that follow the data; without it, data of
    // 5 bytes would put them 3 bytes too early.
    return Block(big, 6,
                 Writer(big)
                     .u32(iface)
                     .u32(static_cast<uint32_t>(ticks >> 32))
                     .u32(static_cast<uint32_t>(ticks))
                     .u32(static_cast<uint32_t>(data.size()))
                     .u32(origlen)
                     .raw(data)
                     .pad4()
                     .raw(options)
                     .bytes());
}
inline Bytes Epb(bool big, uint32_t iface, uint64_t ticks, const Bytes& data) {
    return Epb(big, iface, ticks, data, static_cast<uint32_t>(data.size()));
}
inline Bytes Spb(bool big, uint32_t origlen, const Bytes& data) {
    // This block type has no captured-length field, so a reader must work it out from origlen, the
    // snap length and the block length.
    return Block(big, 3, Writer(big).u32(origlen).raw(data).bytes());
}
inline Bytes Pb(bool big, uint16_t iface, uint16_t drops, uint64_t ticks, const Bytes& data) {
    return Block(big, 2,
                 Writer(big)
                     .u16(iface)
                     .u16(drops)
                     .u32(static_cast<uint32_t>(ticks >> 32))
                     .u32(static_cast<uint32_t>(ticks))
                     .u32(static_cast<uint32_t>(data.size()))
                     .u32(static_cast<uint32_t>(data.size()))
                     .raw(data)
                     .bytes());
}

// ---- frames ----

struct Ipv4Fields {
    uint32_t src = 0xC0A80001;  // 192.168.0.1
    uint32_t dst = 0xC0A800FE;
    uint16_t sport = 40001;
    uint16_t dport = 40002;
    Bytes payload = Pattern(12, 0x30);
    Bytes options;  // IP options, a multiple of 4 bytes
    uint8_t version = 4;
    // Any negative value means computed. Zero is a real override and is written as zero.
    int ihl = -1;  // -1: from the options
    uint8_t proto = 17;
    uint16_t frag = 0x4000;  // DF
    int total = -1;          // -1: correct
    int udp_len = -1;        // -1: correct
};

inline Bytes Ipv4Udp(const Ipv4Fields& s) {
    // Each length follows the real contents unless overridden, and an override changes only that
    // field, not the bytes emitted. By default, with 12 bytes of payload, ihl is 5, udp_len 20 and
    // total 40; 4 bytes of options raise ihl to 6 and total to 44.
    uint32_t ihl = s.ihl >= 0 ? static_cast<uint32_t>(s.ihl) : static_cast<uint32_t>(5 + s.options.size() / 4);
    uint32_t udp_len = s.udp_len >= 0 ? static_cast<uint32_t>(s.udp_len) : static_cast<uint32_t>(8 + s.payload.size());
    uint32_t total = s.total >= 0 ? static_cast<uint32_t>(s.total)
                                  : static_cast<uint32_t>(20 + s.options.size() + 8 + s.payload.size());
    // Network headers are big-endian whatever order the capture file uses. Both checksum fields
    // are written as zero.
    return Writer(true)
        .u8(static_cast<uint8_t>(s.version << 4 | (ihl & 0x0F)))
        .u8(0)
        .u16(static_cast<uint16_t>(total))
        .u16(0x1234)
        .u16(s.frag)
        .u8(64)
        .u8(s.proto)
        .u16(0)
        .u32(s.src)
        .u32(s.dst)
        .raw(s.options)
        .u16(s.sport)
        .u16(s.dport)
        .u16(static_cast<uint16_t>(udp_len))
        .u16(0)
        .raw(s.payload)
        .bytes();
}

inline Bytes EthernetHeader(std::initializer_list<uint16_t> types) {
    Writer w(true);
    w.raw({0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01});
    bool first = true;
    for (uint16_t t : types) {
        // A tag value goes between two types, never after the last. {0x8100, 0x0800} yields 81 00
        // 00 64 08 00, an 18-byte header; a single type yields 14.
        if (!first) {
            w.u16(0x0064);  // TCI of the tag before
        }
        w.u16(t);
        first = false;
    }
    return w.bytes();
}

// ---- files ----

// A file under the test temporary folder, removed when the object goes away.
class TempFile {
public:
    explicit TempFile(const Bytes& content, const std::string& suffix = ".cap") {
        // The counter separates files within one process and the process id separates test
        // processes running at once.
        static int counter = 0;
        path_ = ::testing::TempDir() + "kalvix_capture_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter++) + suffix;
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        if (!f) {
            ADD_FAILURE() << "cannot write " << path_;
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    // A copy would delete the same path a second time, or while the other object still needs it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kalvix::devlib::testbytes
