// Cuts a recording down to a run of its frames: the new capture holds the
// datagrams that went into frames first to stop - 1 (as the player numbers
// them, with the same source filter), the device information that came
// with them and the last one before them, so that it replays to exactly
// those frames with the sensor's identity known from the start.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "devicelib/player/source_filter.h"
#include "devicelib/writer/capture_writer.h"

namespace kalvix::toolkit {

struct SliceSummary {
    uint64_t frames = 0;        // frames written
    uint64_t datagrams = 0;     // point datagrams written
    uint64_t device_infos = 0;  // device-information datagrams written
    bool cancelled = false;     // `cancel` was raised: the output is partial
};

// Writes frames [first, stop) of the recording at `path` to `output`. Each
// datagram keeps its capture time, addresses and ports, framed as IPv4/UDP
// on Ethernet with nanosecond time stamps. Throws devlib::CaptureError when
// the recording cannot be read, std::invalid_argument when the range is
// empty or negative, std::runtime_error when the output cannot be written.
// Stops early, with `cancelled` set, once `cancel` (when given) is raised.
SliceSummary SliceRecording(const std::string& path, const devlib::SourceFilter& filter, int64_t first, int64_t stop,
                            const std::string& output, devlib::CaptureWriterOptions::Format format,
                            const std::atomic<bool>* cancel = nullptr);

}  // namespace kalvix::toolkit
