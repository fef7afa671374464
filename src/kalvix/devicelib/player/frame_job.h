// One frame of a recording as the player cuts it: the datagrams its frame
// tracker gave the frame, copied out of the reader's window, and the
// assembler that turns them into the frame, on a decode worker or on the
// player thread. The assembler keeps its record between jobs, so a frame is
// written into the capacity of an earlier one and handed out from there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "device/lidar.h"
#include "devicelib/protocol/assembler.h"
#include "devicelib/protocol/wire.h"

namespace kalvix::devlib {

// Turns jobs' datagrams into frames, into storage it keeps for the next
// frame. A decode worker that delivers what it decodes has one of its own,
// so a frame is written where the last frame of the same processor was,
// and stays there, in that processor's caches, until it has been handed
// out; otherwise each job has its own, as frames decoded ahead are kept
// until the player hands them out.
class FrameDecoder {
public:
    FrameDecoder();
    // The assembler hands its record to this object: it stays in place.
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

private:
    friend class FrameJob;
    FrameAssembler assembler_;
    RawPointCloud* frame_ = nullptr;
    bool complete_ = false;
};

class FrameJob {
public:
    FrameJob() = default;
    FrameJob(const FrameJob&) = delete;
    FrameJob& operator=(const FrameJob&) = delete;

    // Forgets the datagrams, keeping the buffers' capacity.
    void Clear();
    // A points datagram whose header decoded Ok, which the tracker took.
    void Add(const wire::PacketHeader& header, const uint8_t* datagram, std::size_t length);
    bool empty() const { return datagrams_.empty(); }
    std::size_t datagrams() const { return datagrams_.size(); }

    // Assembles the datagrams under `settings` into frame(), in `decoder`'s
    // storage: the same points, and the same completeness, as an assembler
    // fed the whole recording, since the tracker that cut the job follows
    // its rule.
    void Decode(const PointSettings& settings, FrameDecoder& decoder);

    // After Decode: the frame, valid until `decoder` decodes again; and its
    // number of points, which stays readable after that.
    RawPointCloud& frame() { return *frame_; }
    std::size_t decoded_points() const { return decoded_points_; }
    // The job's own decoder, for frames kept until the player takes them.
    FrameDecoder& own_decoder() { return own_decoder_; }
    bool complete() const { return complete_; }

    // The settings the frame is to be decoded under and their version (set
    // by the player).
    PointSettings settings;
    uint64_t settings_version = 0;

    // The turn of a frame that the worker which decoded it delivers, while
    // the frame is still in that processor's caches. The worker marks it
    // decoded and waits; the player, when the frame is due, lets it go with
    // the epoch it was chosen under, or drops it (seek, stop, destruction).
    void MarkDecoded();
    bool decoded() const;
    void Go(uint32_t epoch);
    void Drop();  // no effect once the job was let go
    // Worker: true with the epoch once let go, false once dropped.
    bool AwaitGo(uint32_t& epoch);

private:
    struct Entry {
        wire::PacketHeader header;
        std::size_t offset = 0;
    };

    FrameDecoder own_decoder_;
    std::vector<uint8_t> bytes_;
    std::vector<Entry> datagrams_;
    std::size_t points_ = 0;  // point records in datagrams_
    RawPointCloud* frame_ = nullptr;
    std::size_t decoded_points_ = 0;
    bool complete_ = false;

    enum class Turn { Decoding, Decoded, Go, Dropped };
    mutable std::mutex turn_mutex_;
    std::condition_variable turn_changed_;
    Turn turn_ = Turn::Decoding;
    uint32_t epoch_ = 0;
};

}  // namespace kalvix::devlib
