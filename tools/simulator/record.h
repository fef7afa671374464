// `kalvix-sim record`: the packetiser's datagrams into a capture file, and
// optionally a manifest of what was sent.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "packetizer.h"

namespace kalvix::sim {

struct CorruptedDatagram {
    uint32_t frame_index = 0;
    uint16_t packet_index = 0;
    std::size_t offset = 0;
};

struct RecordResult {
    std::vector<FrameSummary> frames;
    std::vector<CorruptedDatagram> corrupted;
    uint64_t datagrams = 0;
};

// Throws std::runtime_error if the capture or the manifest cannot be written.
RecordResult Record(const RecordOptions& options);

// The manifest as JSON text.
std::string ManifestJson(const RecordOptions& options, const Packetizer& packetizer, const RecordResult& result);

}  // namespace kalvix::sim
