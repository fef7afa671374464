// pcapng: blocks of a type, a length and a body, in sections that each name
// their own byte order and number their own interfaces.
#include <algorithm>
#include <limits>
#include <vector>

#include "devicelib/capture/format_reader.h"

namespace kalvix::devlib {
namespace {

// 128-bit arithmetic keeps time-stamp conversion exact for any 64-bit count.
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

// A block length past the end of the file is taken for a cut-off file when a
// writer could plausibly have produced it, and for garbage otherwise.
constexpr uint64_t kPlausibleBlock = static_cast<uint64_t>(16) << 20;
// Caps on the tables kept for seeking, so a file made of nothing but section
// or interface headers cannot grow memory without bound.
constexpr std::size_t kMaxSections = static_cast<std::size_t>(1) << 16;
constexpr std::size_t kMaxInterfaces = static_cast<std::size_t>(1) << 18;  // over all sections

constexpr uint32_t kShbType = 0x0A0D0D0AU;  // reads the same in both byte orders
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4DU;
constexpr uint32_t kByteOrderMagicSwapped = 0x4D3C2B1AU;  // written big-endian, read little-endian
constexpr uint32_t kIdbType = 1;
constexpr uint32_t kPbType = 2;
constexpr uint32_t kSpbType = 3;
constexpr uint32_t kEpbType = 6;
constexpr uint64_t kBlockHeader = 12;  // type, length, and the section header's byte-order magic
constexpr uint64_t kShbMin = 28;       // header, magic, version, section length, trailer
constexpr uint64_t kIdbMin = 20;       // header, link type, reserved, snap length, trailer
constexpr uint64_t kEpbMin = 32;       // header, 5 words, trailer (PB has the same size)
constexpr uint64_t kSpbMin = 16;       // header, original length, trailer
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptTsresol = 9;
constexpr uint16_t kOptTsoffset = 14;
// Finer time units than these leave a 64-bit tick count meaningless.
constexpr uint32_t kMaxTsresolDecimal = 18;
constexpr uint32_t kMaxTsresolBinary = 63;

uint64_t Pad4(uint64_t n) { return (n + 3) & ~static_cast<uint64_t>(3); }

// One interface: its link and its time base, ticks of 10^-exp or 2^-exp
// seconds plus a fixed offset.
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
    ByteOrder order = ByteOrder::Little;
    std::vector<Interface> interfaces;
};

// Interface ticks to ns since the epoch; false if the result lies before the
// epoch or does not fit 64 bits.
bool TicksToNs(const Interface& ifc, uint64_t ticks, uint64_t& ns) {
    U128 v = 0;
    if (ifc.base2) {
        v = (static_cast<U128>(ticks) * 1000000000U) >> ifc.exp;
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
    const I128 total = static_cast<I128>(v) + static_cast<I128>(ifc.offset_s) * 1000000000;
    if (total < 0 || total > static_cast<I128>(std::numeric_limits<uint64_t>::max())) {
        return false;
    }
    ns = static_cast<uint64_t>(total);
    return true;
}

// The byte order a section header's magic, read as little-endian, shows.
bool OrderOf(uint32_t magic_as_little, ByteOrder& out) {
    if (magic_as_little == kByteOrderMagic) {
        out = ByteOrder::Little;
        return true;
    }
    if (magic_as_little == kByteOrderMagicSwapped) {
        out = ByteOrder::Big;
        return true;
    }
    return false;
}

bool VersionOk(uint16_t major, uint16_t minor) { return major == 1 && (minor == 0 || minor == 2); }

class PcapNgReader final : public FormatReader {
public:
    explicit PcapNgReader(CaptureFile file) : FormatReader(std::move(file)) {
        if (file_.size() < kShbMin) {
            file_.Fail("too short for a pcapng section header");
        }
        ByteReader h;
        if (!file_.Fetch(0, 16, ByteOrder::Little, h)) {
            file_.Fail(file_.read_error());
        }
        uint32_t magic = 0;
        uint32_t length = 0;
        uint16_t major = 0;
        uint16_t minor = 0;
        ByteOrder order = ByteOrder::Little;
        h.Seek(8);
        h.ReadU32(magic);
        if (!OrderOf(magic, order)) {
            file_.Fail("pcapng section header has an unknown byte-order magic");
        }
        h.SetOrder(order);
        h.ReadU16(major);
        h.ReadU16(minor);
        h.Seek(4);
        h.ReadU32(length);
        if (!VersionOk(major, minor)) {
            file_.Fail("pcapng version " + std::to_string(major) + "." + std::to_string(minor) + " is not supported");
        }
        if (length < kShbMin || length % 4 != 0) {
            file_.Fail("pcapng section header has a bad length");
        }
        if (length > file_.size()) {
            file_.Fail("file ends inside the pcapng section header");
        }
        ByteReader t;
        uint32_t trailer = 0;
        if (!file_.Fetch(length - 4, 4, order, t)) {
            file_.Fail(file_.read_error());
        }
        t.ReadU32(trailer);
        if (trailer != length) {
            file_.Fail("pcapng section header has a bad length");
        }
        sections_.push_back(Section{0, order, {}});
        // The first Next() passes over this header again as the current section.
        cursor_ = 0;
    }

    CaptureReader::Format format() const override { return CaptureReader::Format::PcapNg; }
    CapturePosition Tell() const override { return CapturePosition{cursor_, section_}; }

    void SeekTo(const CapturePosition& pos) override {
        if (pos.offset > scanned_to_) {
            // Leave the reader as it was if the position is unusable.
            const uint64_t old_cursor = cursor_;
            const uint32_t old_section = section_;
            const CaptureEnd old_end = end_;
            const std::string old_message = end_message_;
            try {
                ScanTo(pos.offset);
            } catch (...) {
                cursor_ = old_cursor;
                section_ = old_section;
                end_ = old_end;
                end_message_ = old_message;
                throw;
            }
        }
        // A section runs from its header up to and including the offset of
        // the next header (where Tell() stands before reading it).
        const bool inside = pos.section < sections_.size() && sections_[pos.section].start <= pos.offset &&
                            (pos.section + 1 >= sections_.size() || pos.offset <= sections_[pos.section + 1].start);
        if (!inside) {
            file_.Fail("cannot seek to offset " + std::to_string(pos.offset) + " of section " +
                       std::to_string(pos.section) + ": not in that section");
        }
        cursor_ = pos.offset;
        section_ = pos.section;
        ClearEnd();
    }

    void Rewind() override { SeekTo(CapturePosition{0, 0}); }

private:
    Step ReadStep(CaptureRecord& out) override { return Advance(&out); }

    // One block at the cursor. Without `out` only the section and interface
    // tables are updated (used to reach a position not read yet).
    Step Advance(CaptureRecord* out) {
        const Step step = Block(out);
        if (cursor_ > scanned_to_) {
            scanned_to_ = cursor_;
            scanned_section_ = section_;
        }
        return step;
    }

    Step Block(CaptureRecord* out) {
        const uint64_t at = cursor_;
        const uint64_t left = file_.size() - at;
        if (left == 0) {
            end_ = CaptureEnd::EndOfFile;
            return Step::Stop;
        }
        ByteReader h;
        if (left < kBlockHeader || !file_.Fetch(at, kBlockHeader, ByteOrder::Little, h)) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a block header");
        }
        uint32_t type = 0;
        h.ReadU32(type);
        ByteOrder order = sections_[section_].order;
        if (type == kShbType) {
            uint32_t magic = 0;
            h.Seek(8);
            h.ReadU32(magic);
            if (!OrderOf(magic, order)) {
                return Stop(CaptureEnd::Malformed, at, "section header with an unknown byte-order magic");
            }
        }
        h.SetOrder(order);
        h.Seek(0);
        h.ReadU32(type);
        uint32_t len = 0;
        h.ReadU32(len);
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
        ByteReader t;
        if (!file_.Fetch(at + len - 4, 4, order, t)) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a block");
        }
        uint32_t trailer = 0;
        t.ReadU32(trailer);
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
                if (out != nullptr) {
                    step = OnPacket(at, type, len, order, *out);
                }
                break;
            default:  // passed over on its header and trailer alone; its body is never read
                if (out != nullptr) {
                    ++counters_.skipped_blocks;
                }
                break;
        }
        if (step != Step::Stop) {
            cursor_ = at + len;
        }
        return step;
    }

    // Calls fn(code, value) for each option in [from, to), the value as a
    // reader of its own, valid only during the call; false when an option
    // runs past `to`.
    template <typename Fn>
    bool WalkOptions(uint64_t from, uint64_t to, ByteOrder order, Fn fn) {
        while (from < to) {
            ByteReader h;
            if (to - from < 4 || !file_.Fetch(from, 4, order, h)) {
                return false;
            }
            uint16_t code = 0;
            uint16_t len = 0;
            h.ReadU16(code);
            h.ReadU16(len);
            if (Pad4(len) > to - from - 4) {
                return false;
            }
            if (code == kOptEnd) {
                return true;
            }
            ByteReader value;
            if (!file_.Fetch(from + 4, len, order, value)) {
                return false;
            }
            if (!fn(code, value)) {
                return false;
            }
            from += 4 + Pad4(len);
        }
        return true;
    }

    Step OnShb(uint64_t at, uint32_t len, ByteOrder order) {
        if (len < kShbMin) {
            return Stop(CaptureEnd::Malformed, at, "section header block too short");
        }
        ByteReader h;
        if (!file_.Fetch(at, 16, order, h)) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a section header");
        }
        uint16_t major = 0;
        uint16_t minor = 0;
        h.Seek(12);
        h.ReadU16(major);
        h.ReadU16(minor);
        if (!VersionOk(major, minor)) {
            return Stop(CaptureEnd::Malformed, at,
                        "section of pcapng version " + std::to_string(major) + "." + std::to_string(minor) +
                            " is not supported");
        }
        if (section_ < sections_.size() && sections_[section_].start == at) {
            return Step::Continue;  // read again
        }
        const uint32_t next = section_ + 1;
        if (next < sections_.size()) {
            if (sections_[next].start != at) {
                return Stop(CaptureEnd::Malformed, at, "section header where none was met before");
            }
        } else {
            if (sections_.size() >= kMaxSections) {
                return Stop(CaptureEnd::Malformed, at, "too many sections");
            }
            sections_.push_back(Section{at, order, {}});
        }
        section_ = next;
        return Step::Continue;
    }

    Step OnIdb(uint64_t at, uint32_t len, ByteOrder order) {
        Section& s = sections_[section_];
        if (!s.interfaces.empty() && s.interfaces.back().idb_offset >= at) {
            return Step::Continue;  // known
        }
        if (interface_count_ >= kMaxInterfaces) {
            return Stop(CaptureEnd::Malformed, at, "too many interfaces");
        }
        // A broken IDB still takes its number, so the interfaces after it keep
        // theirs; packets naming it are skipped as bad.
        Interface ifc;
        ifc.idb_offset = at;
        if (len < kIdbMin) {
            ifc.usable = false;
        } else {
            ByteReader p;
            if (!file_.Fetch(at + 8, 8, order, p)) {
                return Stop(CaptureEnd::Truncated, at, "file ends inside an interface block");
            }
            uint16_t link_type = 0;
            p.ReadU16(link_type);
            p.Skip(2);  // reserved
            p.ReadU32(ifc.snaplen);
            ifc.link_type = link_type;
            const bool ok = WalkOptions(at + 16, at + len - 4, order, [&](uint16_t code, ByteReader& value) {
                if (code == kOptTsresol) {
                    uint8_t resolution = 0;
                    if (value.size() != 1 || !value.ReadU8(resolution)) {
                        return false;
                    }
                    ifc.base2 = (resolution & 0x80) != 0;
                    ifc.exp = resolution & 0x7FU;
                    return ifc.exp <= (ifc.base2 ? kMaxTsresolBinary : kMaxTsresolDecimal);
                }
                if (code == kOptTsoffset) {
                    uint64_t offset = 0;
                    if (value.size() != 8 || !value.ReadU64(offset)) {
                        return false;
                    }
                    ifc.offset_s = static_cast<int64_t>(offset);
                }
                return true;
            });
            if (!file_.read_error().empty()) {
                return Stop(CaptureEnd::Malformed, at, "");
            }
            ifc.usable = ok;
        }
        if (!ifc.usable) {
            ++counters_.bad_records;
        }
        s.interfaces.push_back(ifc);
        ++interface_count_;
        return Step::Continue;
    }

    const Interface* FindInterface(uint32_t id, uint64_t at) const {
        const Section& s = sections_[section_];
        if (id >= s.interfaces.size() || s.interfaces[id].idb_offset >= at || !s.interfaces[id].usable) {
            return nullptr;
        }
        return &s.interfaces[id];
    }

    Step OnPacket(uint64_t at, uint32_t type, uint32_t len, ByteOrder order, CaptureRecord& out) {
        uint32_t caplen = 0;
        uint32_t origlen = 0;
        uint64_t data_at = 0;
        uint64_t ticks = 0;
        bool has_time = true;
        const Interface* ifc = nullptr;
        if (type == kSpbType) {
            if (len < kSpbMin) {
                return Bad();
            }
            ByteReader p;
            if (!file_.Fetch(at + 8, 4, order, p)) {
                return Stop(CaptureEnd::Truncated, at, "file ends inside a packet block");
            }
            p.ReadU32(origlen);
            ifc = FindInterface(0, at);
            if (ifc == nullptr) {
                return Bad();
            }
            const uint64_t holds = len - kSpbMin;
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
            ByteReader p;
            if (!file_.Fetch(at + 8, 20, order, p)) {
                return Stop(CaptureEnd::Truncated, at, "file ends inside a packet block");
            }
            uint32_t id = 0;
            uint32_t high = 0;
            uint32_t low = 0;
            if (type == kEpbType) {
                p.ReadU32(id);
            } else {
                uint16_t id16 = 0;
                p.ReadU16(id16);
                p.Skip(2);  // drops count
                id = id16;
            }
            p.ReadU32(high);
            p.ReadU32(low);
            p.ReadU32(caplen);
            p.ReadU32(origlen);
            ticks = static_cast<uint64_t>(high) << 32 | low;
            if (caplen > len - kEpbMin) {
                return Bad();
            }
            ifc = FindInterface(id, at);
            if (ifc == nullptr) {
                return Bad();
            }
            data_at = at + 28;
            const bool ok = WalkOptions(data_at + Pad4(caplen), at + len - 4, order,
                                        [](uint16_t /*code*/, ByteReader& /*value*/) { return true; });
            if (!file_.read_error().empty()) {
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
        ByteReader packet;
        const uint8_t* data = nullptr;
        if (!file_.Fetch(data_at, caplen, order, packet) || !packet.ReadBytes(caplen, data)) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a packet block");
        }
        out = CaptureRecord{};
        out.position = CapturePosition{at, section_};
        out.time_ns = ns;
        out.has_time = has_time;
        out.link_type = ifc->link_type;
        out.data = data;
        out.caplen = caplen;
        out.origlen = origlen;
        return Step::Packet;
    }

    // Reads section and interface headers forward up to `target`, so that a
    // position this reader has not reached yet can be used.
    void ScanTo(uint64_t target) {
        cursor_ = scanned_to_;
        section_ = scanned_section_;
        end_ = CaptureEnd::None;
        while (cursor_ < target) {
            if (Advance(nullptr) == Step::Stop) {
                file_.Fail("cannot seek to offset " + std::to_string(target) + ": " +
                           (end_ == CaptureEnd::EndOfFile ? "beyond the end of the file" : end_message_));
            }
        }
        if (cursor_ != target) {
            file_.Fail("cannot seek to offset " + std::to_string(target) + ": not a record position");
        }
    }

    // Every section met so far, so positions in earlier sections stay usable;
    // `section_` indexes it. Every block before `scanned_to_` has been looked
    // at in file order, so the tables hold all that those blocks define.
    std::vector<Section> sections_;
    uint32_t section_ = 0;
    uint64_t cursor_ = 0;
    uint64_t scanned_to_ = 0;
    uint32_t scanned_section_ = 0;
    std::size_t interface_count_ = 0;
};

}  // namespace

std::unique_ptr<FormatReader> OpenPcapNg(CaptureFile file) { return std::make_unique<PcapNgReader>(std::move(file)); }

}  // namespace kalvix::devlib
