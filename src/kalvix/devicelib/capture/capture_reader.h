// Reads packet records out of a classic pcap or a pcapng file without loading
// the file: records are fetched with positioned reads into a reusable window,
// so memory stays bounded whatever the file size.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvix::devlib {

class FormatReader;

// Thrown when a file cannot be used as a capture at all; the message names
// the path and the problem ("<path>: <problem>").
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a record starts. `section` counts pcapng sections from 0 (always 0 for
// classic pcap); a position is only meaningful to the reader that produced it
// or to another reader of the same file that has read at least that far, or
// to any reader of the same file once it has been handed to SeekTo.
struct CapturePosition {
    uint64_t offset = 0;
    uint32_t section = 0;
    bool operator==(const CapturePosition& o) const { return offset == o.offset && section == o.section; }
    bool operator!=(const CapturePosition& o) const { return !(*this == o); }
};

struct CaptureRecord {
    CapturePosition position;       // start of this record or block
    uint64_t time_ns = 0;           // capture time in ns since the epoch (0 if has_time is false)
    bool has_time = false;          // false for pcapng simple packet blocks
    uint32_t link_type = 0;         // link-layer type of the record's interface (FCS bits masked off)
    const uint8_t* data = nullptr;  // caplen bytes, valid until the next Next() or SeekTo()
    uint32_t caplen = 0;
    uint32_t origlen = 0;
};

struct CaptureCounters {
    uint64_t records = 0;         // packet records returned
    uint64_t skipped_blocks = 0;  // pcapng blocks of unknown or unused types
    uint64_t bad_records = 0;     // records/blocks skipped because they were malformed
};

enum class CaptureEnd {
    None,       // still reading
    EndOfFile,  // the file ended cleanly after the last record
    Truncated,  // the file ends inside a record or block; everything before it was returned
    Malformed,  // a header could not be trusted (e.g. a block length that does not fit); reading stopped there
};

class CaptureReader {
public:
    enum class Format { Pcap, PcapNg };

    // Opens and checks the file header. Throws CaptureError for a missing,
    // unreadable, empty, too short or non-capture file.
    explicit CaptureReader(const std::string& path);
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    Format format() const;
    const std::string& path() const;

    // The next packet record. Returns false once nothing more can be read;
    // end() then says why. Malformed single records whose extent is still
    // known are skipped and counted; a record whose extent cannot be trusted
    // ends the reading.
    bool Next(CaptureRecord& out);

    // Position of the record Next() would return (or of the end).
    CapturePosition Tell() const;

    // Continues at a position obtained from Tell() or CaptureRecord::position.
    // Clears end() back to None.
    void SeekTo(const CapturePosition& position);

    // Back to the first record.
    void Rewind();

    CaptureEnd end() const;
    const std::string& end_message() const;  // human-readable reason for Truncated/Malformed
    const CaptureCounters& counters() const;

private:
    std::unique_ptr<FormatReader> impl_;  // the pcap or the pcapng reader
};

}  // namespace kalvix::devlib
