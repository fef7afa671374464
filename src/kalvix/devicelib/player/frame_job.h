// One frame of a recording as the player cuts it: the datagrams its frame
// tracker gave the frame, copied out of the reader's window, and the
// assembler that turns them into the frame, on a decode worker or on the
// player thread. The assembler keeps its record between jobs, so a frame is
// written into the capacity of an earlier one and handed out from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/lidar.h"
#include "devicelib/protocol/assembler.h"
#include "devicelib/protocol/wire.h"

namespace kalvix::devlib {

class FrameJob {
public:
    FrameJob();
    // The assembler hands its record to this object: it stays in place.
    FrameJob(const FrameJob&) = delete;
    FrameJob& operator=(const FrameJob&) = delete;

    // Forgets the datagrams, keeping the buffers' capacity.
    void Clear();
    // A points datagram whose header decoded Ok, which the tracker took.
    void Add(const wire::PacketHeader& header, const uint8_t* datagram, std::size_t length);
    bool empty() const { return datagrams_.empty(); }
    std::size_t datagrams() const { return datagrams_.size(); }

    // Assembles the datagrams under `settings` into frame(): the same
    // points, and the same completeness, as an assembler fed the whole
    // recording, since the tracker that cut the job follows its rule.
    void Decode(const PointSettings& settings);

    // After Decode: the frame, valid until the next Decode.
    RawPointCloud& frame() { return *frame_; }
    bool complete() const { return complete_; }

    // The settings the frame is to be decoded under and their version (set
    // by the player).
    PointSettings settings;
    uint64_t settings_version = 0;

private:
    struct Entry {
        wire::PacketHeader header;
        std::size_t offset = 0;
    };

    FrameAssembler assembler_;
    std::vector<uint8_t> bytes_;
    std::vector<Entry> datagrams_;
    std::size_t points_ = 0;  // point records in datagrams_
    RawPointCloud* frame_ = nullptr;
    bool complete_ = false;
};

}  // namespace kalvix::devlib
