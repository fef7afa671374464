// Classic pcap: a 24-byte file header, then records of a 16-byte header and
// the packet, in the byte order the magic number shows.
#include <algorithm>
#include <cstring>

#include "devicelib/capture/format_reader.h"

namespace kalvix::devlib {
namespace {

constexpr uint64_t kFileHeader = 24;
constexpr uint64_t kRecordHeader = 16;
constexpr uint32_t kSnapDefault = 262144;
// The link-type word carries the link type in bits 0..15, an FCS-present
// flag in bit 26 and an FCS length in bits 28..31 (both ignored); bits 16..25
// and 27 are reserved, and a file setting them is not one we understand.
constexpr uint32_t kLinkReserved = 0x0BFF0000U;

class PcapReader final : public FormatReader {
public:
    PcapReader(CaptureFile file, const uint8_t* magic) : FormatReader(std::move(file)) {
        // As bytes on disk: microseconds little- and big-endian, then nanoseconds.
        static const uint8_t kMagic[4][4] = {
            {0xD4, 0xC3, 0xB2, 0xA1},
            {0xA1, 0xB2, 0xC3, 0xD4},
            {0x4D, 0x3C, 0xB2, 0xA1},
            {0xA1, 0xB2, 0x3C, 0x4D},
        };
        int kind = -1;
        for (int i = 0; i < 4; ++i) {
            if (std::memcmp(magic, kMagic[i], 4) == 0) {
                kind = i;
            }
        }
        if (kind < 0) {
            file_.Fail("not a capture file (neither pcap nor pcapng)");
        }
        order_ = (kind % 2) == 1 ? ByteOrder::Big : ByteOrder::Little;
        nano_ = kind >= 2;
        if (file_.size() < kFileHeader) {
            file_.Fail("too short for a pcap file header");
        }
        ByteReader h;
        if (!file_.Fetch(0, kFileHeader, order_, h)) {
            file_.Fail(file_.read_error());
        }
        uint16_t major = 0;
        uint16_t minor = 0;
        uint32_t snaplen = 0;
        uint32_t word = 0;
        h.Skip(4);  // magic
        h.ReadU16(major);
        h.ReadU16(minor);
        h.Skip(8);  // time zone, accuracy
        h.ReadU32(snaplen);
        h.ReadU32(word);
        // 2.x is the only format there is; minors have never changed the layout.
        if (major != 2) {
            file_.Fail("pcap version " + std::to_string(major) + "." + std::to_string(minor) + " is not supported");
        }
        if ((word & kLinkReserved) != 0) {
            file_.Fail("pcap link-type field has reserved bits set");
        }
        link_type_ = word & 0xFFFFU;
        if (snaplen == 0 || snaplen > 0x7FFFFFFFU) {
            snaplen = kSnapDefault;
        }
        caplen_limit_ = std::min(snaplen, kMaxCaplen);
        cursor_ = kFileHeader;
    }

    CaptureReader::Format format() const override { return CaptureReader::Format::Pcap; }
    CapturePosition Tell() const override { return CapturePosition{cursor_, 0}; }

    void SeekTo(const CapturePosition& pos) override {
        if (pos.section != 0 || pos.offset < kFileHeader || pos.offset > file_.size()) {
            file_.Fail("cannot seek to offset " + std::to_string(pos.offset) + " of section " +
                       std::to_string(pos.section) + ": not a record position");
        }
        cursor_ = pos.offset;
        ClearEnd();
    }

    void Rewind() override { SeekTo(CapturePosition{kFileHeader, 0}); }

private:
    Step ReadStep(CaptureRecord& out) override {
        const uint64_t at = cursor_;
        const uint64_t left = file_.size() - at;
        if (left == 0) {
            end_ = CaptureEnd::EndOfFile;
            return Step::Stop;
        }
        ByteReader h;
        if (left < kRecordHeader || !file_.Fetch(at, kRecordHeader, order_, h)) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a record header");
        }
        uint32_t sec = 0;
        uint32_t frac = 0;
        uint32_t caplen = 0;
        uint32_t origlen = 0;
        h.ReadU32(sec);
        h.ReadU32(frac);
        h.ReadU32(caplen);
        h.ReadU32(origlen);
        // Checked before anything is read: a length beyond the snap length
        // means the header is garbage, whatever the rest of the file holds.
        if (caplen > caplen_limit_) {
            return Stop(CaptureEnd::Malformed, at,
                        "captured length " + std::to_string(caplen) + " exceeds the snap length " +
                            std::to_string(caplen_limit_));
        }
        if (caplen > left - kRecordHeader) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a record of " + std::to_string(caplen) + " bytes");
        }
        ByteReader packet;
        const uint8_t* data = nullptr;
        if (!file_.Fetch(at + kRecordHeader, caplen, order_, packet) || !packet.ReadBytes(caplen, data)) {
            return Stop(CaptureEnd::Truncated, at, "file ends inside a record");
        }
        out = CaptureRecord{};
        out.position = CapturePosition{at, 0};
        // A fraction out of range (>= 1 s) is carried into the seconds rather
        // than refused: the record itself is intact, and the sum keeps time
        // monotonic for writers that emit such values. Both terms fit: at most
        // (2^32-1)*1e9 + (2^32-1)*1e3 < 2^64.
        out.time_ns = static_cast<uint64_t>(sec) * 1000000000U +
                      (nano_ ? static_cast<uint64_t>(frac) : static_cast<uint64_t>(frac) * 1000U);
        out.has_time = true;
        out.link_type = link_type_;
        out.data = data;
        out.caplen = caplen;
        out.origlen = origlen;
        cursor_ = at + kRecordHeader + caplen;
        return Step::Packet;
    }

    ByteOrder order_ = ByteOrder::Little;
    bool nano_ = false;
    uint32_t link_type_ = 0;
    uint32_t caplen_limit_ = 0;
    uint64_t cursor_ = 0;
};

}  // namespace

std::unique_ptr<FormatReader> OpenPcap(CaptureFile file, const uint8_t* magic) {
    return std::make_unique<PcapReader>(std::move(file), magic);
}

}  // namespace kalvix::devlib
