#include "devicelib/player/frame_job.h"

#include <stdexcept>

namespace kalvix::devlib {

namespace {

// A frame at least this large is streamed past the caches as it is decoded:
// with the frames decoded ahead of it and the copies since made, it is out
// of them by the time it is handed out, so caching its stores would only
// read every line first and evict what others use.
constexpr std::size_t kStreamBytes = std::size_t{4} << 20;

}  // namespace

FrameJob::FrameJob()
    : assembler_([this](RawPointCloud& cloud, bool complete) {
          frame_ = &cloud;
          complete_ = complete;
      }) {}

void FrameJob::Clear() {
    bytes_.clear();
    datagrams_.clear();
    points_ = 0;
}

void FrameJob::Add(const wire::PacketHeader& header, const uint8_t* datagram, std::size_t length) {
    datagrams_.push_back(Entry{header, bytes_.size()});
    bytes_.insert(bytes_.end(), datagram, datagram + length);
    points_ += header.point_count;
}

void FrameJob::Decode(const PointSettings& decode_settings) {
    frame_ = nullptr;
    complete_ = false;
    // From a clean boundary state: the job holds one frame's datagrams only,
    // and a state left by an earlier frame would call some of them late.
    assembler_.Reset();
    assembler_.SetSettings(decode_settings);
    // At most every record of its datagrams: one allocation for a frame
    // larger than any before, none otherwise.
    assembler_.Reserve(points_);
    assembler_.StreamRecords(points_ * sizeof(RawPoint) >= kStreamBytes);
    for (const Entry& entry : datagrams_) {
        assembler_.Add(entry.header, bytes_.data() + entry.offset);
    }
    // Ended by the next frame's first datagram or by the end of the input:
    // handed out as incomplete, as the tracker saw it.
    assembler_.Flush();
    if (frame_ == nullptr) {
        throw std::logic_error("a frame job held no datagram that starts a frame");
    }
}

}  // namespace kalvix::devlib
