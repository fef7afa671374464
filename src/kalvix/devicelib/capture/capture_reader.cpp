/*
 * Picks the pcapng or the pcap reader from the first four bytes of the file and forwards the
 * public calls to it. CaptureReader keeps nothing but impl_, so position, counters and end reason
 * all come from the chosen reader.
 */
#include "devicelib/capture/capture_reader.h"

#include <cstring>

#include "devicelib/capture/format_reader.h"

namespace kalvix::devlib {
namespace {

constexpr uint32_t kPcapNgSectionHeader = 0x0A0D0D0AU;  // reads the same in both byte orders

std::unique_ptr<FormatReader> Open(const std::string& path) {
    CaptureFile file(path);
    if (file.size() < 4) {
        file.Fail("too short to be a capture file");
    }
    ByteReader m;
    const uint8_t* head = nullptr;
    if (!file.Fetch(0, 4, ByteOrder::Little, m) || !m.ReadBytes(4, head)) {
        file.Fail(file.read_error().empty() ? "cannot read the file header" : file.read_error());
    }
    // head points into the window of file, which is moved from below, so OpenPcap is given a copy
    // with storage of its own.
    uint8_t magic[4];
    std::memcpy(magic, head, sizeof magic);
    if (bytes::Load32(magic, ByteOrder::Little) == kPcapNgSectionHeader) {
        return OpenPcapNg(std::move(file));
    }
    // No magic is rejected here: whatever is not a pcapng section header goes to OpenPcap.
    return OpenPcap(std::move(file), magic);
}

}  // namespace

CaptureReader::CaptureReader(const std::string& path) : impl_(Open(path)) {}
// Defined where FormatReader is complete, because unique_ptr needs the full type to delete it.
CaptureReader::~CaptureReader() = default;

CaptureReader::Format CaptureReader::format() const { return impl_->format(); }
const std::string& CaptureReader::path() const { return impl_->file().path(); }
bool CaptureReader::Next(CaptureRecord& out) { return impl_->Next(out); }
CapturePosition CaptureReader::Tell() const { return impl_->Tell(); }
void CaptureReader::SeekTo(const CapturePosition& position) { impl_->SeekTo(position); }
void CaptureReader::Rewind() { impl_->Rewind(); }
CaptureEnd CaptureReader::end() const { return impl_->end(); }
const std::string& CaptureReader::end_message() const { return impl_->end_message(); }
const CaptureCounters& CaptureReader::counters() const { return impl_->counters(); }

}  // namespace kalvix::devlib
