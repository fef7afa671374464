#include "devicelib/capture/capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace kalvix::devlib {
namespace {

// 128-bit arithmetic keeps time-stamp conversion exact for any 64-bit count.
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

// The largest packet we hand out. Longer records cannot come from any link we
// replay and would let a corrupt length drive a huge read.
constexpr uint32_t kMaxCaplen = 262144;
// Every read goes through one window of this size, refilled as the cursor
// moves; the largest single fetch is a packet block header plus kMaxCaplen.
constexpr size_t kWindowSize = 1u << 20;
static_assert(kWindowSize >= kMaxCaplen + 64, "a packet must fit the window");

// A block length past the end of the file is taken for a cut-off file when a
// writer could plausibly have produced it, and for garbage otherwise.
constexpr uint64_t kPlausibleBlock = 16u << 20;

constexpr size_t kPcapHeader = 24;
constexpr size_t kPcapRecordHeader = 16;
constexpr uint32_t kPcapSnapDefault = 262144;
// The upper bits of the pcap link-type word: FCS length (top 4 bits) and the
// FCS-present bit may be set; the others must be zero.
constexpr uint32_t kPcapLinkReserved = 0x0BFF0000u;

constexpr uint32_t kShbType = 0x0A0D0D0Au;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4Du;
constexpr uint32_t kIdbType = 1;
constexpr uint32_t kPbType = 2;
constexpr uint32_t kSpbType = 3;
constexpr uint32_t kEpbType = 6;
constexpr uint64_t kShbMin = 28;  // header, magic, version, section length, trailer
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptTsresol = 9;
constexpr uint16_t kOptTsoffset = 14;

uint16_t Rd16(const uint8_t* p, bool big) {
    return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
uint32_t Rd32(const uint8_t* p, bool big) {
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
uint64_t Rd64(const uint8_t* p, bool big) {
    return big ? uint64_t(Rd32(p, true)) << 32 | Rd32(p + 4, true)
               : uint64_t(Rd32(p + 4, false)) << 32 | Rd32(p, false);
}

std::string Off(uint64_t offset) { return "offset " + std::to_string(offset) + ": "; }

// Owns the descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Time base of one pcapng interface: ticks of 10^-exp or 2^-exp seconds.
struct Interface {
    uint64_t idb_offset = 0;  // an interface exists only for blocks after its IDB
    bool usable = true;       // false when its IDB could not be trusted
    uint32_t link_type = 0;
    uint32_t snaplen = 0;     // 0: no limit
    bool base2 = false;
    uint32_t exp = 6;
    int64_t offset_s = 0;
};

struct Section {
    uint64_t start = 0;  // offset of its SHB
    bool big = false;
    std::vector<Interface> interfaces;
};

// Converts interface ticks to ns since the epoch; false if the result does
// not fit 64 bits or lies before the epoch.
bool TicksToNs(const Interface& ifc, uint64_t ticks, uint64_t& ns) {
    U128 v = 0;
    if (ifc.base2) {
        v = (U128(ticks) * 1000000000u) >> ifc.exp;
    } else if (ifc.exp <= 9) {
        U128 mul = 1;
        for (uint32_t i = ifc.exp; i < 9; ++i) mul *= 10;
        v = U128(ticks) * mul;
    } else {
        uint64_t div = 1;
        for (uint32_t i = 9; i < ifc.exp; ++i) div *= 10;
        v = ticks / div;
    }
    // v < 2^98 and offset_s * 1e9 < 2^93: the signed sum cannot overflow.
    I128 total = I128(v) + I128(ifc.offset_s) * 1000000000;
    if (total < 0 || total > I128(std::numeric_limits<uint64_t>::max())) return false;
    ns = uint64_t(total);
    return true;
}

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
    uint32_t snaplen = 0;  // effective limit for captured lengths

    // pcapng: every section met so far, so positions in earlier sections stay
    // usable; `section` indexes it. All blocks before `scanned_to` have been
    // looked at in file order, so the tables hold everything they define.
    std::vector<Section> sections;
    uint32_t section = 0;
    uint64_t scanned_to = 0;
    uint32_t scanned_section = 0;

    [[noreturn]] void Fail(const std::string& problem) const { throw CaptureError(path + ": " + problem); }

    // Bytes [offset, offset + n) of the file, or nullptr if the file is
    // shorter (or the read failed: read_error says so). n <= kWindowSize.
    const uint8_t* Fetch(uint64_t offset, size_t n) {
        if (offset >= window_start && offset + n <= window_start + window_len)
            return window.data() + (offset - window_start);
        if (offset > file_size || n > file_size - offset) return nullptr;
        size_t want = size_t(std::min<uint64_t>(kWindowSize, file_size - offset));
        window_start = offset;
        window_len = 0;
        while (window_len < want) {
            ssize_t got = ::pread(fd.get(), window.data() + window_len, want - window_len,
                                  off_t(offset + window_len));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                read_error = std::string("read failed: ") + std::strerror(errno);
                break;
            }
            if (got == 0) break;  // the file shrank since it was opened
            window_len += size_t(got);
        }
        return n <= window_len ? window.data() : nullptr;
    }

    bool Stop(CaptureEnd why, uint64_t offset, const std::string& problem) {
        end = why;
        if (!read_error.empty()) {
            end = CaptureEnd::Malformed;
            end_message = Off(offset) + read_error;
            read_error.clear();
        } else {
            end_message = Off(offset) + problem;
        }
        return false;
    }

    void Open() {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) Fail("no such file");
            Fail(std::strerror(errno));
        }
        if (S_ISDIR(st.st_mode)) Fail("is a directory, not a capture file");
        if (!S_ISREG(st.st_mode)) Fail("not a regular file");
        int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (raw < 0) {
            if (errno == EACCES || errno == EPERM) Fail("permission denied");
            Fail(std::strerror(errno));
        }
        Fd owned(raw);
        std::swap(const_cast<int&>(reinterpret_cast<const int&>(fd)), raw);  // placeholder, replaced below
        (void)owned;
    }
};

}  // namespace kalvix::devlib
