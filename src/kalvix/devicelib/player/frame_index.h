// Where every frame of a recording starts, found in one pass that reads
// headers only. An entry holds what the player needs to continue at that
// frame exactly as if it had played up to it: the record position, the
// frame's capture time and the boundary state just before its first datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "devicelib/capture/capture_reader.h"
#include "devicelib/player/frame_tracker.h"
#include "devicelib/player/source_filter.h"

namespace kalvix::devlib {

struct FrameIndexEntry {
    CapturePosition position;  // record of the frame's first datagram
    uint64_t time_ns = 0;      // its capture time (inherited when the record has none)
    TrackerState before;       // boundary state before that datagram
};

// Capture time carried forward over records without one (pcapng simple
// packet blocks), as the player does.
inline uint64_t RecordTime(const CaptureRecord& record, uint64_t previous_ns) {
    return record.has_time ? record.time_ns : previous_ns;
}

// Indexes the recording at `path` with a reader of its own. Returns false
// when `cancel` was raised before the pass finished (out is then partial).
// Throws CaptureError when the file cannot be opened as a capture.
bool BuildFrameIndex(const std::string& path, const SourceFilter& filter, const std::atomic<bool>* cancel,
                     std::vector<FrameIndexEntry>& out);

}  // namespace kalvix::devlib
