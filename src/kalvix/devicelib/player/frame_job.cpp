#include "devicelib/player/frame_job.h"

#include <stdexcept>

namespace kalvix::devlib {

namespace {

// A frame at least this large is streamed past the caches as it is decoded:
// with the frames decoded ahead of it and the copies since made, it is out
// of them by the time it is handed out, so caching its stores would only
// read every line first and evict what others use.
constexpr std::size_t kStreamBytes = std::size_t{16} << 20;

}  // namespace

FrameDecoder::FrameDecoder()
    : assembler_([this](RawPointCloud& cloud, bool complete) {
          frame_ = &cloud;
          complete_ = complete;
      }) {}

void FrameJob::Clear() {
    bytes_.clear();
    datagrams_.clear();
    points_ = 0;
    std::lock_guard<std::mutex> lock(turn_mutex_);
    turn_ = Turn::Decoding;
}

void FrameJob::MarkDecoded() {
    std::lock_guard<std::mutex> lock(turn_mutex_);
    if (turn_ == Turn::Decoding) {
        turn_ = Turn::Decoded;
    }
}

bool FrameJob::decoded() const {
    std::lock_guard<std::mutex> lock(turn_mutex_);
    return turn_ != Turn::Decoding;
}

void FrameJob::Go(uint32_t epoch) {
    {
        std::lock_guard<std::mutex> lock(turn_mutex_);
        turn_ = Turn::Go;
        epoch_ = epoch;
    }
    turn_changed_.notify_one();
}

void FrameJob::Drop() {
    {
        std::lock_guard<std::mutex> lock(turn_mutex_);
        if (turn_ == Turn::Go) {
            return;
        }
        turn_ = Turn::Dropped;
    }
    turn_changed_.notify_one();
}

bool FrameJob::AwaitGo(uint32_t& epoch) {
    std::unique_lock<std::mutex> lock(turn_mutex_);
    turn_changed_.wait(lock, [this] { return turn_ == Turn::Go || turn_ == Turn::Dropped; });
    epoch = epoch_;
    return turn_ == Turn::Go;
}

void FrameJob::Add(const wire::PacketHeader& header, const uint8_t* datagram, std::size_t length) {
    datagrams_.push_back(Entry{header, bytes_.size()});
    bytes_.insert(bytes_.end(), datagram, datagram + length);
    points_ += header.point_count;
}

void FrameJob::Decode(const PointSettings& decode_settings, FrameDecoder& decoder) {
    frame_ = nullptr;
    complete_ = false;
    decoder.frame_ = nullptr;
    decoder.complete_ = false;
    FrameAssembler& assembler = decoder.assembler_;
    // From a clean boundary state: the job holds one frame's datagrams only,
    // and a state left by an earlier frame would call some of them late.
    assembler.Reset();
    assembler.SetSettings(decode_settings);
    // At most every record of its datagrams: one allocation for a frame
    // larger than any before, none otherwise.
    assembler.Reserve(points_);
    assembler.StreamRecords(points_ * sizeof(RawPoint) >= kStreamBytes);
    for (const Entry& entry : datagrams_) {
        assembler.Add(entry.header, bytes_.data() + entry.offset);
    }
    // Ended by the next frame's first datagram or by the end of the input:
    // handed out as incomplete, as the tracker saw it.
    assembler.Flush();
    if (decoder.frame_ == nullptr) {
        throw std::logic_error("a frame job held no datagram that starts a frame");
    }
    frame_ = decoder.frame_;
    decoded_points_ = frame_->points.size();
    complete_ = decoder.complete_;
}

}  // namespace kalvix::devlib
