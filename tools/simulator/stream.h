// `kalvix-sim stream`: the packetiser's datagrams sent live over UDP, paced
// like the sensor (or as fast as possible, or at a fixed datagram rate), with
// device information on a steady interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "packetizer.h"
#include "record.h"

namespace kalvix::sim {

struct SentDeviceInfo {
    DeviceInfoSummary summary;   // summary.before_frame: the frame of the next point datagram
    uint16_t before_packet = 0;  // packet index of that datagram
    uint64_t sent_ns = 0;        // after the start of the stream
};

struct StreamResult {
    std::vector<FrameSummary> frames;     // every frame sent, each whole
    std::vector<uint64_t> frame_sent_ns;  // when each frame's first datagram went, after the start
    std::vector<SentDeviceInfo> device_infos;
    std::vector<CorruptedDatagram> corrupted;
    uint32_t datagrams_per_frame = 0;
    uint64_t point_datagrams = 0;
    double seconds = 0.0;      // from the start to the last datagram sent
    bool interrupted = false;  // *stop was raised before a bound was reached
};

// Sends until a bound of the options is reached or *stop (if given) turns
// true. Throws std::runtime_error if the socket cannot be set up or a send
// fails, and if the manifest cannot be written.
StreamResult Stream(const StreamOptions& options, const std::atomic<bool>* stop);

// The manifest as JSON text.
std::string StreamManifestJson(const StreamOptions& options, const StreamResult& result);

// "frames N datagrams D device_infos I seconds S"
std::string SummaryLine(const StreamResult& result);

}  // namespace kalvix::sim
