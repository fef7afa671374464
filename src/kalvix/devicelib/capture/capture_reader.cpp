#include "devicelib/capture/capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "devicelib/base/errno_text.h"

namespace kalvix::devlib {
namespace {

// 128-bit arithmetic keeps time-stamp conversion exact for any 64-bit count.
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

// The largest packet we hand out. Longer records cannot come from any link we
// replay and would let a corrupt length drive a huge read.
constexpr uint32_t kMaxCaplen = 262144;
// Every read goes through one window of this size, refilled as the cursor
// moves; the largest single fetch is a packet plus its block header.
constexpr size_t kWindowSize = static_cast<size_t>(1) << 20;
static_assert(kWindowSize >= kMaxCaplen + 64, "a packet must fit the window");

// A block length past the end of the file is taken for a cut-off file when a
// writer could plausibly have produced it, and for garbage otherwise.
constexpr uint64_t kPlausibleBlock = static_cast<uint64_t>(16) << 20;
// Caps on the tables kept for seeking, so a file made of nothing but section
// or interface headers cannot grow memory without bound.
constexpr size_t kMaxSections = static_cast<size_t>(1) << 16;
constexpr size_t kMaxInterfaces = static_cast<size_t>(1) << 18;  // over all sections

constexpr uint64_t kPcapHeader = 24;
constexpr uint64_t kPcapRecordHeader = 16;
constexpr uint32_t kPcapSnapDefault = 262144;
// The link-type word carries the link type in bits 0..15, an FCS-present
// flag in bit 26 and an FCS length in bits 28..31 (both ignored); bits 16..25
// and 27 are reserved, and a file setting them is not one we understand.
constexpr uint32_t kPcapLinkReserved = 0x0BFF0000u;

constexpr uint32_t kShbType = 0x0A0D0D0Au;  // reads the same in both byte orders
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4Du;
constexpr uint32_t kIdbType = 1;
constexpr uint32_t kPbType = 2;
constexpr uint32_t kSpbType = 3;
constexpr uint32_t kEpbType = 6;
constexpr uint64_t kShbMin = 28;  // header, magic, version, section length, trailer
constexpr uint64_t kIdbMin = 20;  // header, link type, reserved, snap length, trailer
constexpr uint64_t kEpbMin = 32;  // header, 5 words, trailer (PB has the same size)
constexpr uint64_t kSpbMin = 16;  // header, original length, trailer
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptTsresol = 9;
constexpr uint16_t kOptTsoffset = 14;
// Finer time units than these leave a 64-bit tick count meaningless.
constexpr uint32_t kMaxTsresolDecimal = 18;
constexpr uint32_t kMaxTsresolBinary = 63;

uint16_t Rd16(const uint8_t* p, bool big) {
    return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t Rd32(const uint8_t* p, bool big) {
    return big ? static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                     static_cast<uint32_t>(p[2]) << 8 | p[3]
               : static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
                     static_cast<uint32_t>(p[1]) << 8 | p[0];
}
uint64_t Rd64(const uint8_t* p, bool big) {
    return big ? static_cast<uint64_t>(Rd32(p, true)) << 32 | Rd32(p + 4, true)
               : static_cast<uint64_t>(Rd32(p + 4, false)) << 32 | Rd32(p, false);
}
uint64_t Pad4(uint64_t n) { return (n + 3) & ~static_cast<uint64_t>(3); }

std::string At(uint64_t offset) { return "offset " + std::to_string(offset) + ": "; }

// Owns the descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void Fail(const std::string& path, const std::string& problem) {
    throw CaptureError(path + ": " + problem);
}

int OpenFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            Fail(path, "no such file");
        }
        if (errno == EACCES) {
            Fail(path, "permission denied");
        }
        Fail(path, ErrnoText(errno));
    }
    // Checked before open(): opening a FIFO would block.
    if (S_ISDIR(st.st_mode)) {
        Fail(path, "is a directory, not a capture file");
    }
    if (!S_ISREG(st.st_mode)) {
        Fail(path, "not a regular file");
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            Fail(path, "permission denied");
        }
        Fail(path, ErrnoText(errno));
    }
    return fd;
}

// One pcapng interface: its link and its time base, ticks of 10^-exp or
// 2^-exp seconds plus a fixed offset.
struct Interface {
    uint64_t idb_offset = 0;  // it exists only for blocks after its IDB
    bool usable = true;       // false when its IDB could not be trusted
    uint32_t link_type = 0;
    uint32_t snaplen = 0;  // 0: no limit
    bool base2 = false;
    uint32_t exp = 6;
    int64_t offset_s = 0;
};

struct Section {
    uint64_t start = 0;  // offset of its section header block
    bool big = false;
    std::vector<Interface> interfaces;
};

// Interface ticks to ns since the epoch; false if the result lies before the
// epoch or does not fit 64 bits.
bool TicksToNs(const Interface& ifc, uint64_t ticks, uint64_t& ns) {
    U128 v = 0;
    if (ifc.base2) {
        v = (static_cast<U128>(ticks) * 1000000000u) >> ifc.exp;
    } else if (ifc.exp <= 9) {
        uint64_t mul = 1;
        for (uint32_t i = ifc.exp; i < 9; ++i) {
            mul *= 10;
        }
        v = static_cast<U128>(ticks) * mul;
    } else {
        uint64_t div = 1;
        for (uint32_t i = 9; i < ifc.exp; ++i) {
            div *= 10;
        }
        v = ticks / div;
    }
    // v < 2^94 and |offset_s * 1e9| < 2^93: the signed sum cannot overflow.
    I128 total = static_cast<I128>(v) + static_cast<I128>(ifc.offset_s) * 1000000000;
    if (total < 0 || total > static_cast<I128>(std::numeric_limits<uint64_t>::max())) {
        return false;
    }
    ns = static_cast<uint64_t>(total);
    return true;
}

enum class Step { Packet, Continue, Stop };

}  // namespace

struct CaptureReader::Impl {
    std::string path;
    Fd fd;
    uint64_t file_size = 0;
    Format format = Format::Pcap;

    std::vector<uint8_t> window;
    uint64_t window_start = 0;
    size_t window_len = 0;
    std::string read_error;  // set when pread itself failed

    CaptureEnd end = CaptureEnd::None;
    std::string end_message;
    CaptureCounters counters;

    uint64_t cursor = 0;

    // Classic pcap.
    bool big = false;
    bool nano = false;
    uint32_t link_type = 0;
    uint32_t caplen_limit = 0;

    // pcapng: every section met so far, so positions in earlier sections stay
    // usable; `section` indexes it. Every block before `scanned_to` has been
    // looked at in file order, so the tables hold all that those blocks define.
    std::vector<Section> sections;
    uint32_t section = 0;
    uint64_t scanned_to = 0;
    uint32_t scanned_section = 0;
    size_t interface_count = 0;

    explicit Impl(const std::string& p) : path(p), fd(OpenFile(p)) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            Fail(path, ErrnoText(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            Fail(path, "not a regular file");
        }
        file_size = static_cast<uint64_t>(st.st_size);
        window.resize(kWindowSize);
        if (file_size == 0) {
            Fail(path, "empty file");
        }
        if (file_size < 4) {
            Fail(path, "too short to be a capture file");
        }
        const uint8_t* m = Fetch(0, 4);
        if (m == nullptr) {
            Fail(path, read_error.empty() ? "cannot read the file header" : read_error);
        }
        if (Rd32(m, false) == kShbType) {
            OpenPcapNg();
        } else {
            OpenPcap(m);
        }
    }

    // Bytes [offset, offset + n) of the file, or nullptr if the file is
    // shorter (or the read failed: read_error says so). n <= kWindowSize.
    const uint8_t* Fetch(uint64_t offset, size_t n) {
        if (offset >= window_start && offset + n <= window_start + window_len) {
            return window.data() + (offset - window_start);
        }
        if (offset > file_size || n > file_size - offset) {
            return nullptr;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(kWindowSize, file_size - offset));
        window_start = offset;
        window_len = 0;
        while (window_len < want) {
            ssize_t got = ::pread(fd.get(), window.data() + window_len, want - window_len,
                                  static_cast<off_t>(offset + window_len));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                read_error = std::string("read failed: ") + ErrnoText(errno);
                break;
            }
            if (got == 0) {
                break;  // the file shrank since it was opened
            }
            window_len += static_cast<size_t>(got);
        }
        return n <= window_len ? window.data() : nullptr;
    }

    Step Stop(CaptureEnd why, uint64_t offset, const std::string& problem) {
        end = why;
        end_message = At(offset) + problem;
        if (!read_error.empty()) {
            end = CaptureEnd::Malformed;
            end_message = At(offset) + read_error;
            read_error.clear();
        }
        return Step::Stop;
    }

    // ---- classic pcap -------------------------------------------------

    void OpenPcap(const uint8_t* m) {
        static const uint8_t kMagic[4][4] = {
            {0xD4, 0xC3, 0xB2, 0xA1},
            {0xA1, 0xB2, 0xC3, 0xD4},  // µs: LE, BE
            {0x4D, 0x3C, 0xB2, 0xA1},
            {0xA1, 0xB2, 0x3C, 0x4D},  // ns: LE, BE
        };
        int kind = -1;
        for (int i = 0; i < 4; ++i) {
            if (std::memcmp(m, kMagic[i], 4) == 0) {
                kind = i;
            }
        }
        if (kind < 0) {
            Fail(path, "not a capture file (neither pcap nor pcapng)");
        }
        big = (kind % 2) == 1;
        nano = kind >= 2;
        format = Format::Pcap;
        if (file_size < kPcapHeader) {
            Fail(path, "too short for a pcap file header");
        }
        const uint8_t* h = Fetch(0, kPcapHeader);
        if (h == nullptr) {
            Fail(path, read_error);
        }
        uint16_t major = Rd16(h + 4, big), minor = Rd16(h + 6, big);
        // 2.x is the only format there is; minors have never changed the layout.
        if (major != 2) {
            Fail(path, "pcap version " + std::to_string(major) + "." + std::to_string(minor) + " is not supported");
        }
        uint32_t snaplen = Rd32(h + 16, big);
        uint32_t word = Rd32(h + 20, big);
        if (word & kPcapLinkReserved) {
            Fail(path, "pcap link-type field has reserved bits set");
        }
        link_type = word & 0xFFFFu;
        if (snaplen == 0 || snaplen > 0x7FFFFFFFu) {
            snaplen = kPcapSnapDefault;
        }
        caplen_limit = std::min(snaplen, kMaxCaplen);
        cursor = kPcapHeader;
    }

    Step PcapStep(CaptureRecord& out) {
        uint64_t at = cursor;
        uint64_t left = file_size - at;
        if (left == 0) {
            end = CaptureEnd::EndOfFile;
            return Step::Stop;
        }
        if (left < kPcapRecordHeader) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a record header");
        }
        const uint8_t* h = Fetch(at, kPcapRecordHeader);
        if (h == nullptr) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a record header");
        }
        uint32_t sec = Rd32(h, big), frac = Rd32(h + 4, big);
        uint32_t caplen = Rd32(h + 8, big), origlen = Rd32(h + 12, big);
        // Checked before anything is read: a length beyond the snap length
        // means the header is garbage, whatever the rest of the file holds.
        if (caplen > caplen_limit) {
            return Stop(CaptureEnd::Malformed, at,
                        "captured length " + std::to_string(caplen) + " exceeds the snap length " +
                            std::to_string(caplen_limit));
        }
        if (caplen > left - kPcapRecordHeader) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a record of " + std::to_string(caplen) + " bytes");
        }
        const uint8_t* data = Fetch(at + kPcapRecordHeader, caplen);
        if (data == nullptr) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a record");
        }
        out = CaptureRecord{};
        out.position = CapturePosition{at, 0};
        // A fraction out of range (>= 1 s) is carried into the seconds rather
        // than refused: the record itself is intact, and the sum keeps time
        // monotonic for writers that emit such values. Both terms fit: at most
        // (2^32-1)*1e9 + (2^32-1)*1e3 < 2^64.
        out.time_ns = static_cast<uint64_t>(sec) * 1000000000u +
                      (nano ? static_cast<uint64_t>(frac) : static_cast<uint64_t>(frac) * 1000u);
        out.has_time = true;
        out.link_type = link_type;
        out.data = data;
        out.caplen = caplen;
        out.origlen = origlen;
        cursor = at + kPcapRecordHeader + caplen;
        return Step::Packet;
    }

    // ---- pcapng -------------------------------------------------------

    // Reads the byte order of a section header whose first 12 bytes are at h.
    static bool ShbOrder(const uint8_t* h, bool& big_out) {
        if (Rd32(h + 8, false) == kByteOrderMagic) {
            big_out = false;
            return true;
        }
        if (Rd32(h + 8, true) == kByteOrderMagic) {
            big_out = true;
            return true;
        }
        return false;
    }

    static bool VersionOk(uint16_t major, uint16_t minor) { return major == 1 && (minor == 0 || minor == 2); }

    void OpenPcapNg() {
        format = Format::PcapNg;
        if (file_size < kShbMin) {
            Fail(path, "too short for a pcapng section header");
        }
        const uint8_t* h = Fetch(0, 16);
        if (h == nullptr) {
            Fail(path, read_error);
        }
        bool order = false;
        if (!ShbOrder(h, order)) {
            Fail(path, "pcapng section header has an unknown byte-order magic");
        }
        uint16_t major = Rd16(h + 12, order), minor = Rd16(h + 14, order);
        if (!VersionOk(major, minor)) {
            Fail(path, "pcapng version " + std::to_string(major) + "." + std::to_string(minor) + " is not supported");
        }
        uint32_t len = Rd32(h + 4, order);
        if (len < kShbMin || len % 4 != 0) {
            Fail(path, "pcapng section header has a bad length");
        }
        if (len > file_size) {
            Fail(path, "file ends inside the pcapng section header");
        }
        const uint8_t* t = Fetch(len - 4, 4);
        if (t == nullptr) {
            Fail(path, read_error);
        }
        if (Rd32(t, order) != len) {
            Fail(path, "pcapng section header has a bad length");
        }
        sections.push_back(Section{0, order, {}});
        // The first Next() passes over this header again as the current section.
        cursor = 0;
    }

    // Calls fn(code, value, length) for each option in [from, to); false when
    // an option runs past `to`. The value pointer is valid only during the call.
    template <typename Fn>
    bool WalkOptions(uint64_t from, uint64_t to, bool order, Fn fn) {
        while (from < to) {
            if (to - from < 4) {
                return false;
            }
            const uint8_t* h = Fetch(from, 4);
            if (h == nullptr) {
                return false;
            }
            uint16_t code = Rd16(h, order), len = Rd16(h + 2, order);
            if (Pad4(len) > to - from - 4) {
                return false;
            }
            if (code == kOptEnd) {
                return true;
            }
            const uint8_t* v = Fetch(from + 4, len);
            if (v == nullptr) {
                return false;
            }
            if (!fn(code, v, len)) {
                return false;
            }
            from += 4 + Pad4(len);
        }
        return true;
    }

    Step OnShb(uint64_t at, uint32_t len, bool order) {
        if (len < kShbMin) {
            return Stop(CaptureEnd::Malformed, at, "section header block too short");
        }
        const uint8_t* h = Fetch(at, 16);
        if (h == nullptr) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a section header");
        }
        uint16_t major = Rd16(h + 12, order), minor = Rd16(h + 14, order);
        if (!VersionOk(major, minor)) {
            return Stop(CaptureEnd::Malformed, at,
                        "section of pcapng version " + std::to_string(major) + "." + std::to_string(minor) +
                            " is not supported");
        }
        if (section < sections.size() && sections[section].start == at) {
            return Step::Continue;  // read again
        }
        uint32_t next = section + 1;
        if (next < sections.size()) {
            if (sections[next].start != at) {
                return Stop(CaptureEnd::Malformed, at, "section header where none was met before");
            }
        } else {
            if (sections.size() >= kMaxSections) {
                return Stop(CaptureEnd::Malformed, at, "too many sections");
            }
            sections.push_back(Section{at, order, {}});
        }
        section = next;
        return Step::Continue;
    }

    Step OnIdb(uint64_t at, uint32_t len, bool order) {
        Section& s = sections[section];
        if (!s.interfaces.empty() && s.interfaces.back().idb_offset >= at) {
            return Step::Continue;  // known
        }
        if (interface_count >= kMaxInterfaces) {
            return Stop(CaptureEnd::Malformed, at, "too many interfaces");
        }
        // A broken IDB still takes its number, so the interfaces after it keep
        // theirs; packets naming it are skipped as bad.
        Interface ifc;
        ifc.idb_offset = at;
        if (len < kIdbMin) {
            ifc.usable = false;
        } else {
            const uint8_t* p = Fetch(at + 8, 8);
            if (p == nullptr) {
                return Stop(CaptureEnd::Truncated, at, "file ends inside an interface block");
            }
            ifc.link_type = Rd16(p, order);
            ifc.snaplen = Rd32(p + 4, order);
            bool ok = WalkOptions(at + 16, at + len - 4, order, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                if (code == kOptTsresol) {
                    if (n != 1) {
                        return false;
                    }
                    ifc.base2 = (v[0] & 0x80) != 0;
                    ifc.exp = v[0] & 0x7Fu;
                    return ifc.exp <= (ifc.base2 ? kMaxTsresolBinary : kMaxTsresolDecimal);
                }
                if (code == kOptTsoffset) {
                    if (n != 8) {
                        return false;
                    }
                    ifc.offset_s = static_cast<int64_t>(Rd64(v, order));
                }
                return true;
            });
            if (!read_error.empty()) {
                return Stop(CaptureEnd::Malformed, at, "");
            }
            ifc.usable = ok;
        }
        if (!ifc.usable) {
            ++counters.bad_records;
        }
        s.interfaces.push_back(ifc);
        ++interface_count;
        return Step::Continue;
    }

    const Interface* FindInterface(uint32_t id, uint64_t at) const {
        const Section& s = sections[section];
        if (id >= s.interfaces.size() || s.interfaces[id].idb_offset >= at || !s.interfaces[id].usable) {
            return nullptr;
        }
        return &s.interfaces[id];
    }

    Step Bad() {
        ++counters.bad_records;
        return Step::Continue;
    }

    Step OnPacket(uint64_t at, uint32_t type, uint32_t len, bool order, CaptureRecord& out) {
        uint32_t caplen = 0, origlen = 0;
        uint64_t data_at = 0, ticks = 0;
        bool has_time = true;
        const Interface* ifc = nullptr;
        if (type == kSpbType) {
            if (len < kSpbMin) {
                return Bad();
            }
            const uint8_t* p = Fetch(at + 8, 4);
            if (p == nullptr) {
                return Stop(CaptureEnd::Truncated, at, "file ends inside a packet block");
            }
            origlen = Rd32(p, order);
            ifc = FindInterface(0, at);
            if (ifc == nullptr) {
                return Bad();
            }
            uint64_t holds = len - kSpbMin;
            uint64_t n = std::min<uint64_t>(origlen, holds);
            if (ifc->snaplen != 0) {
                n = std::min<uint64_t>(n, ifc->snaplen);
            }
            caplen = static_cast<uint32_t>(n);
            data_at = at + 12;
            has_time = false;
        } else {
            if (len < kEpbMin) {
                return Bad();
            }
            const uint8_t* p = Fetch(at + 8, 20);
            if (p == nullptr) {
                return Stop(CaptureEnd::Truncated, at, "file ends inside a packet block");
            }
            uint32_t id = type == kEpbType ? Rd32(p, order) : Rd16(p, order);
            ticks = static_cast<uint64_t>(Rd32(p + 4, order)) << 32 | Rd32(p + 8, order);
            caplen = Rd32(p + 12, order);
            origlen = Rd32(p + 16, order);
            if (caplen > len - kEpbMin) {
                return Bad();
            }
            ifc = FindInterface(id, at);
            if (ifc == nullptr) {
                return Bad();
            }
            data_at = at + 28;
            bool ok = WalkOptions(data_at + Pad4(caplen), at + len - 4, order,
                                  [](uint16_t, const uint8_t*, uint16_t) { return true; });
            if (!read_error.empty()) {
                return Stop(CaptureEnd::Malformed, at, "");
            }
            if (!ok) {
                return Bad();
            }
        }
        if (caplen > kMaxCaplen) {
            return Bad();
        }
        uint64_t ns = 0;
        if (has_time && !TicksToNs(*ifc, ticks, ns)) {
            return Bad();
        }
        const uint8_t* data = Fetch(data_at, caplen);
        if (data == nullptr) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a packet block");
        }
        out = CaptureRecord{};
        out.position = CapturePosition{at, section};
        out.time_ns = ns;
        out.has_time = has_time;
        out.link_type = ifc->link_type;
        out.data = data;
        out.caplen = caplen;
        out.origlen = origlen;
        return Step::Packet;
    }

    // One block at the cursor. With `deliver` false only the section and
    // interface tables are updated (used to reach a position not read yet).
    Step NgStep(bool deliver, CaptureRecord* out) {
        uint64_t at = cursor;
        uint64_t left = file_size - at;
        if (left == 0) {
            end = CaptureEnd::EndOfFile;
            return Step::Stop;
        }
        if (left < 12) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a block header");
        }
        const uint8_t* h = Fetch(at, 12);
        if (h == nullptr) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a block header");
        }
        uint32_t type = Rd32(h, false);
        bool order = sections[section].big;
        if (type == kShbType) {
            if (!ShbOrder(h, order)) {
                return Stop(CaptureEnd::Malformed, at, "section header with an unknown byte-order magic");
            }
        } else {
            type = Rd32(h, order);
        }
        uint32_t len = Rd32(h + 4, order);
        const std::string len_text = "block length " + std::to_string(len);
        if (len < 12) {
            return Stop(CaptureEnd::Malformed, at, len_text + " is below 12");
        }
        if (len % 4 != 0) {
            return Stop(CaptureEnd::Malformed, at, len_text + " is not a multiple of 4");
        }
        if (len > left) {
            if (len <= kPlausibleBlock) {
                return Stop(CaptureEnd::Truncated, at, "file ends inside a block of " + std::to_string(len) + " bytes");
            }
            return Stop(CaptureEnd::Malformed, at, len_text + " runs past the end of the file");
        }
        const uint8_t* t = Fetch(at + len - 4, 4);
        if (t == nullptr) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a block");
        }
        uint32_t trailer = Rd32(t, order);
        if (trailer != len) {
            return Stop(CaptureEnd::Malformed, at, len_text + " differs from its trailer " + std::to_string(trailer));
        }

        // From here the block's extent is trusted: a bad body skips only it.
        Step step = Step::Continue;
        switch (type) {
            case kShbType:
                step = OnShb(at, len, order);
                break;
            case kIdbType:
                step = OnIdb(at, len, order);
                break;
            case kEpbType:
            case kPbType:
            case kSpbType:
                if (deliver) {
                    step = OnPacket(at, type, len, order, *out);
                }
                break;
            default:  // passed over on its header and trailer alone; its body is never read
                if (deliver) {
                    ++counters.skipped_blocks;
                }
                break;
        }
        if (step != Step::Stop) {
            cursor = at + len;
        }
        return step;
    }

    Step DoStep(bool deliver, CaptureRecord* out) {
        // Classic pcap has no tables to build, so it is only read to deliver.
        Step s = format == Format::Pcap ? PcapStep(*out) : NgStep(deliver, out);
        if (cursor > scanned_to) {
            scanned_to = cursor;
            scanned_section = section;
        }
        return s;
    }

    // Reads section and interface headers forward up to `target`, so that a
    // position this reader has not reached yet can be used.
    void ScanTo(uint64_t target) {
        cursor = scanned_to;
        section = scanned_section;
        end = CaptureEnd::None;
        while (cursor < target) {
            if (DoStep(false, nullptr) == Step::Stop) {
                Fail(path, "cannot seek to offset " + std::to_string(target) + ": " +
                               (end == CaptureEnd::EndOfFile ? "beyond the end of the file" : end_message));
            }
        }
        if (cursor != target) {
            Fail(path, "cannot seek to offset " + std::to_string(target) + ": not a record position");
        }
    }

    void SeekTo(const CapturePosition& pos) {
        const std::string where =
            "cannot seek to offset " + std::to_string(pos.offset) + " of section " + std::to_string(pos.section) + ": ";
        if (format == Format::Pcap) {
            if (pos.section != 0 || pos.offset < kPcapHeader || pos.offset > file_size) {
                Fail(path, where + "not a record position");
            }
            cursor = pos.offset;
        } else {
            if (pos.offset > scanned_to) {
                // Leave the reader as it was if the position is unusable.
                const uint64_t old_cursor = cursor;
                const uint32_t old_section = section;
                const CaptureEnd old_end = end;
                const std::string old_message = end_message;
                try {
                    ScanTo(pos.offset);
                } catch (...) {
                    cursor = old_cursor;
                    section = old_section;
                    end = old_end;
                    end_message = old_message;
                    throw;
                }
            }
            // A section runs from its header up to and including the offset of
            // the next header (where Tell() stands before reading it).
            const bool inside = pos.section < sections.size() && sections[pos.section].start <= pos.offset &&
                                (pos.section + 1 >= sections.size() || pos.offset <= sections[pos.section + 1].start);
            if (!inside) {
                Fail(path, where + "not in that section");
            }
            cursor = pos.offset;
            section = pos.section;
        }
        end = CaptureEnd::None;
        end_message.clear();
    }
};

CaptureReader::CaptureReader(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
CaptureReader::~CaptureReader() = default;

CaptureReader::Format CaptureReader::format() const { return impl_->format; }
const std::string& CaptureReader::path() const { return impl_->path; }

bool CaptureReader::Next(CaptureRecord& out) {
    Impl& m = *impl_;
    if (m.end != CaptureEnd::None) {
        return false;
    }
    for (;;) {
        Step s = m.DoStep(true, &out);
        if (s == Step::Packet) {
            ++m.counters.records;
            return true;
        }
        if (s == Step::Stop) {
            return false;
        }
    }
}

CapturePosition CaptureReader::Tell() const {
    return CapturePosition{impl_->cursor, impl_->format == Format::PcapNg ? impl_->section : 0};
}

void CaptureReader::SeekTo(const CapturePosition& position) { impl_->SeekTo(position); }

void CaptureReader::Rewind() { impl_->SeekTo(CapturePosition{impl_->format == Format::Pcap ? kPcapHeader : 0, 0}); }

CaptureEnd CaptureReader::end() const { return impl_->end; }
const std::string& CaptureReader::end_message() const { return impl_->end_message; }
const CaptureCounters& CaptureReader::counters() const { return impl_->counters; }

}  // namespace kalvix::devlib
