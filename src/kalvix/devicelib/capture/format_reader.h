// Inside CaptureReader: the file, and one reader per format (classic pcap,
// pcapng) behind one interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devicelib/base/byte_reader.h"
#include "devicelib/base/unique_fd.h"
#include "devicelib/capture/capture_reader.h"

namespace kalvix::devlib {

// The largest packet we hand out. Longer records cannot come from any link we
// replay and would let a corrupt length drive a huge read.
constexpr uint32_t kMaxCaplen = 262144;

// The file under a reader: checked and opened once, then read with
// positioned reads into one reusable window, so memory stays bounded
// whatever the file size.
class CaptureFile {
public:
    // The largest single fetch: a packet plus its block header fits. The
    // window is this large, or the file's size if that is smaller.
    static constexpr std::size_t kWindowSize = std::size_t{1} << 20;
    static_assert(kWindowSize >= kMaxCaplen + 64, "a packet must fit the window");

    // Throws CaptureError for a missing, unreadable, non-regular or empty file.
    explicit CaptureFile(const std::string& path);

    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }

    // Bytes [offset, offset + n) of the file (n <= kWindowSize) as a reader
    // in `order`, valid until the next Fetch. False if the file is shorter,
    // or the read failed: read_error() then says why.
    bool Fetch(uint64_t offset, std::size_t n, ByteOrder order, ByteReader& out) {
        if (offset >= window_start_ && n <= window_length_ && offset - window_start_ <= window_length_ - n) {
            out = ByteReader(window_.data() + (offset - window_start_), n, order);
            return true;
        }
        return Refill(offset, n, order, out);
    }

    // Why a read itself failed since the last TakeReadError; empty if none did.
    const std::string& read_error() const { return read_error_; }
    std::string TakeReadError();

    // Throws CaptureError "<path>: <problem>".
    [[noreturn]] void Fail(const std::string& problem) const;

private:
    bool Refill(uint64_t offset, std::size_t n, ByteOrder order, ByteReader& out);

    std::string path_;
    UniqueFd fd_;
    uint64_t size_ = 0;
    std::vector<uint8_t> window_;
    uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
    std::string read_error_;
};

// What the pcap and the pcapng reader share: the file, where and why reading
// ended, and the counters. CaptureReader forwards to one of them.
class FormatReader {
public:
    virtual ~FormatReader() = default;
    FormatReader(const FormatReader&) = delete;
    FormatReader& operator=(const FormatReader&) = delete;

    virtual CaptureReader::Format format() const = 0;
    virtual CapturePosition Tell() const = 0;
    // Throws CaptureError for a position that is not one of this file's.
    virtual void SeekTo(const CapturePosition& position) = 0;
    virtual void Rewind() = 0;

    bool Next(CaptureRecord& out);

    const CaptureFile& file() const { return file_; }
    CaptureEnd end() const { return end_; }
    const std::string& end_message() const { return end_message_; }
    const CaptureCounters& counters() const { return counters_; }

protected:
    enum class Step { Packet, Continue, Stop };

    explicit FormatReader(CaptureFile file) : file_(std::move(file)) {}

    // One record or block at the cursor.
    virtual Step ReadStep(CaptureRecord& out) = 0;

    // Ends the reading at `offset`; a failed read turns any end into
    // Malformed with the read's own reason.
    Step Stop(CaptureEnd why, uint64_t offset, const std::string& problem);
    Step Bad() {
        ++counters_.bad_records;
        return Step::Continue;
    }
    void ClearEnd() {
        end_ = CaptureEnd::None;
        end_message_.clear();
    }

    CaptureFile file_;
    CaptureEnd end_ = CaptureEnd::None;
    std::string end_message_;
    CaptureCounters counters_;
};

// Readers of a file whose first four bytes, `magic`, name the format; they
// check the file header and throw CaptureError if it is not one they read.
std::unique_ptr<FormatReader> OpenPcap(CaptureFile file, const uint8_t* magic);
std::unique_ptr<FormatReader> OpenPcapNg(CaptureFile file);

}  // namespace kalvix::devlib
