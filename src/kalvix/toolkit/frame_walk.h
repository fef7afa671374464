// One walk through a recording's records with the player's own rules: the
// source filter classifies each record, and the frame boundary rule that the
// assembler and the frame index follow decides which point datagram is late,
// where frames begin and end, and whether a frame arrived whole. The survey
// and the slicer both walk with it, so they agree with playback and with
// each other frame for frame.
#pragma once

#include <cstdint>
#include <vector>

#include "devicelib/capture/capture_reader.h"
#include "devicelib/capture/udp.h"
#include "devicelib/player/source_filter.h"
#include "devicelib/protocol/frame_boundary.h"
#include "devicelib/protocol/wire.h"
#include "toolkit/recording_survey.h"

namespace kalvix::toolkit {

class FrameWalk {
public:
    struct Step {
        devlib::Verdict verdict = devlib::Verdict::NotUdp;
        bool late = false;     // a point datagram the player drops as late
        bool started = false;  // this datagram began frame `frame`
        int64_t frame = -1;    // the frame an accepted point datagram went into
    };

    explicit FrameWalk(const devlib::SourceFilter& filter) : filter_(filter) {}

    // Classifies one record captured at `time_ns` (carried forward for
    // records without a time). On Points and DeviceInfo, `udp` and `header`
    // describe the datagram.
    Step Add(const devlib::CaptureRecord& record, uint64_t time_ns, devlib::UdpDatagram& udp,
             devlib::wire::PacketHeader& header);

    // The same for a record already classified as `verdict` (by this walk's
    // filter, or by one that differs only in the sender it keeps).
    Step Place(devlib::Verdict verdict, const devlib::CaptureRecord& record, uint64_t time_ns,
               const devlib::UdpDatagram& udp, const devlib::wire::PacketHeader& header);

    const devlib::SourceFilter& filter() const { return filter_; }

    // End of input: a frame still in progress lacked its last datagram.
    void Finish();

    const std::vector<FrameSummary>& frames() const { return frames_; }
    std::vector<FrameSummary>& frames() { return frames_; }

private:
    devlib::SourceFilter filter_;
    devlib::FrameBoundary boundary_;
    std::vector<FrameSummary> frames_;
};

}  // namespace kalvix::toolkit
