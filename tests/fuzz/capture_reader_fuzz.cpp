// The capture reader on any bytes, pcap or pcapng: every record it hands out
// lies inside the file, in file order, and reading again after Rewind, after
// SeekTo a recorded position, or from a second reader that seeks there first,
// gives the very same records and the same end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/capture/capture_reader.h"
#include "devicelib/capture/format_reader.h"
#include "fuzz_support.h"

namespace {

using kalvix::devlib::CaptureEnd;
using kalvix::devlib::CaptureError;
using kalvix::devlib::CapturePosition;
using kalvix::devlib::CaptureReader;
using kalvix::devlib::CaptureRecord;

// Far above what a fuzz input of the sizes run can hold (a record takes at
// least 16 bytes): reaching it means the reader loops.
constexpr std::size_t kMostRecords = 1U << 20;

// A record as read; its bytes by length and hash, so that a pass over a
// large input costs no copy of it.
struct Seen {
    CapturePosition position;
    uint64_t time_ns = 0;
    bool has_time = false;
    uint32_t link_type = 0;
    uint32_t caplen = 0;
    uint32_t origlen = 0;
    uint64_t hash = 0;

    bool operator==(const Seen& o) const {
        return position == o.position && time_ns == o.time_ns && has_time == o.has_time && link_type == o.link_type &&
               caplen == o.caplen && origlen == o.origlen && hash == o.hash;
    }
};

FUZZ_REFERENCE uint64_t HashOf(const uint8_t* data, uint32_t n) {
    uint64_t h = 1469598103934665603ULL;
    for (uint32_t i = 0; i < n; ++i) {
        h = (h ^ data[i]) * 1099511628211ULL;
    }
    return h;
}

struct Pass {
    std::vector<Seen> records;
    std::vector<CapturePosition> before;  // Tell() before each record's Next
    CapturePosition end_position;
    CaptureEnd end = CaptureEnd::None;
    std::string end_message;
};

std::string Describe(const CapturePosition& p) {
    return "offset " + std::to_string(p.offset) + " of section " + std::to_string(p.section);
}

// Reads to the end, checking what a record promises on its own.
Pass ReadAll(CaptureReader& reader, uint64_t file_size) {
    Pass pass;
    CaptureRecord record;
    for (;;) {
        const CapturePosition before = reader.Tell();
        if (!reader.Next(record)) {
            break;
        }
        FUZZ_CHECK(pass.records.size() < kMostRecords, "the reader does not come to an end");
        FUZZ_CHECK(record.caplen <= kalvix::devlib::kMaxCaplen, std::to_string(record.caplen));
        FUZZ_CHECK(record.caplen == 0 || record.data != nullptr, "");
        // A record starts at or after where the reader stood, inside the file,
        // and after the record before it.
        FUZZ_CHECK(record.position.offset >= before.offset && record.position.section >= before.section,
                   Describe(record.position) + " before " + Describe(before));
        FUZZ_CHECK(record.position.offset + record.caplen <= file_size, Describe(record.position));
        if (!pass.records.empty()) {
            FUZZ_CHECK(record.position.offset > pass.records.back().position.offset, Describe(record.position));
        }
        FUZZ_CHECK(record.has_time || record.time_ns == 0, "");
        pass.records.push_back(Seen{record.position, record.time_ns, record.has_time, record.link_type, record.caplen,
                                    record.origlen, HashOf(record.data, record.caplen)});
        pass.before.push_back(before);
    }
    pass.end = reader.end();
    pass.end_message = reader.end_message();
    pass.end_position = reader.Tell();
    FUZZ_CHECK(pass.end != CaptureEnd::None, "Next() returned false with no end");
    FUZZ_CHECK(pass.end == CaptureEnd::EndOfFile || !pass.end_message.empty(), "an end of input without a reason");
    FUZZ_CHECK(reader.counters().records >= pass.records.size(), "");
    // At the end, it stays there.
    FUZZ_CHECK(!reader.Next(record) && reader.end() == pass.end, "");
    return pass;
}

// The records of `all` from the k-th on, and its end, are what `again` read.
void CheckSame(const Pass& all, std::size_t k, const Pass& again, const char* how) {
    const std::string what = std::string(how) + " record " + std::to_string(k);
    FUZZ_CHECK(again.records.size() == all.records.size() - k, what + ": " + std::to_string(again.records.size()) +
                                                                   " records instead of " +
                                                                   std::to_string(all.records.size() - k));
    for (std::size_t i = 0; i < again.records.size(); ++i) {
        FUZZ_CHECK(again.records[i] == all.records[k + i], what + ": record " + std::to_string(k + i) + " differs");
    }
    FUZZ_CHECK(again.end == all.end && again.end_message == all.end_message,
               what + ": ends with '" + again.end_message + "' instead of '" + all.end_message + "'");
    FUZZ_CHECK(again.end_position == all.end_position, what + ": ends at another position");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static kalvix::fuzz::MemoryFile file;
    file.Write(data, size);
    std::unique_ptr<CaptureReader> opened;
    try {
        opened = std::make_unique<CaptureReader>(file.path());
    } catch (const CaptureError& e) {
        // Refused as a whole, with a reason that names the file.
        const std::string what = e.what();
        FUZZ_CHECK(what.rfind(file.path() + ": ", 0) == 0 && what.size() > file.path().size() + 2, what);
        return 0;
    }
    CaptureReader& reader = *opened;
    try {
        const Pass all = ReadAll(reader, size);
        reader.Rewind();
        CheckSame(all, 0, ReadAll(reader, size), "after Rewind,");

        // A record chosen by the bytes (every position is some input's
        // choice), and the end itself.
        const std::size_t n = all.records.size();
        std::vector<std::size_t> picks;
        if (n > 0) {
            picks.push_back(static_cast<std::size_t>(data[size / 2]) % n);
        }
        picks.push_back(n);
        for (const std::size_t k : picks) {
            const CapturePosition at = k < n ? all.records[k].position : all.end_position;
            reader.SeekTo(at);
            CheckSame(all, k, ReadAll(reader, size), "after SeekTo");
            // The position before the record's Next (a block that is no
            // packet may stand there) leads to the same record.
            if (k < n) {
                reader.SeekTo(all.before[k]);
                CheckSame(all, k, ReadAll(reader, size), "after SeekTo the position before");
            }
            // A reader that has not read that far yet.
            CaptureReader fresh(file.path());
            fresh.SeekTo(at);
            CheckSame(all, k, ReadAll(fresh, size), "in a fresh reader after SeekTo");
        }
    } catch (const CaptureError& e) {
        FUZZ_CHECK(false, std::string("a position the reader gave was refused: ") + e.what());
    }
    return 0;
}
