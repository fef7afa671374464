// What a recording holds, learnt in one pass that decodes datagram headers
// and reads point ranges but converts no point: every frame the player
// would hand out (same filters, same boundaries, same datagrams dropped),
// whether each arrived whole, the counters of what playback would skip, and
// the device information. The kalvix Python package answers len(), frame
// completeness and `kalvix info` from it, and slices recordings by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "device/lidar.h"
#include "devicelib/capture/capture_reader.h"
#include "devicelib/player/source_filter.h"

namespace kalvix::toolkit {

// The datagrams a device keeps, chosen as ILidarDevice::Create chooses them
// for a recording: `sender`, when it is a dotted IPv4 address, keeps only
// that sender's datagrams; a port that is not 0 keeps only datagrams to it
// (to either, when both are given); `model` keeps one sensor model.
// Throws std::invalid_argument for a port outside 0 to 65535 or a model
// outside 0 to 4, with the factory's messages.
devlib::SourceFilter MakeSourceFilter(const std::string& sender, int pointPort, int difPort, int model);

struct FrameSummary {
    uint64_t stamp_ns = 0;          // stamp of the frame's first datagram, as the delivered cloud carries it
    uint64_t time_ns = 0;           // capture time of that datagram
    uint32_t counter = 0;           // frame counter on the wire
    uint16_t model = 0;             // model of the first datagram
    uint32_t datagrams = 0;         // datagrams that went into the frame
    uint64_t returns = 0;           // point records with a return (range not 0), before any point setting
    bool complete = true;           // every datagram from index 0 to the one flagged last arrived, in order
    devlib::CapturePosition first;  // record of the first datagram
};

// One address that sent datagrams of the sensor format (to the ports and of
// the model the filter keeps, whatever sender it keeps), as a device that
// kept only that sender would see them.
struct SenderSummary {
    uint32_t address = 0;          // host byte order
    std::vector<uint16_t> ports;   // destination ports of its datagrams, ascending
    uint16_t model = 0;            // model of its first datagram
    uint64_t point_datagrams = 0;  // points datagrams, late ones included
    uint64_t device_info_datagrams = 0;
    uint64_t frames = 0;  // frames a device keeping only this sender hands out
    bool have_device_info = false;
    uint32_t serial = 0;  // serial number of its first decodable device information
};

// Device information as it changes through a recording: each decodable
// record that differs from the one before it, and the first frame it
// applies to (the number of frames begun before it arrived).
struct DeviceInfoChange {
    uint64_t first_frame = 0;
    RawDeviceInfo info;
};

struct RecordingSurvey {
    std::vector<FrameSummary> frames;
    // Every sender, in the order of its first datagram: also those the
    // filter leaves out, so that a caller can tell which were kept.
    std::vector<SenderSummary> senders;
    // What playing the whole recording once counts: packets_seen,
    // packets_accepted, the skipped_* counters, frames_delivered,
    // frames_incomplete, device_infos_delivered and capture_errors.
    DeviceStatistics stats;
    uint64_t device_infos = 0;  // decodable device-information records
    bool have_device_info = false;
    RawDeviceInfo first_device_info;  // the first of them
    RawDeviceInfo last_device_info;   // the last of them
    std::vector<DeviceInfoChange> device_info_changes;
    std::string end_problem;  // why reading stopped early (a truncated or damaged file); empty when clean
};

// Surveys the recording at `path`. Returns false when `cancel` was raised
// (out is then partial). Throws devlib::CaptureError ("<path>: <problem>")
// when the file cannot be opened as a capture.
bool SurveyRecording(const std::string& path, const devlib::SourceFilter& filter, const std::atomic<bool>* cancel,
                     RecordingSurvey& out);

}  // namespace kalvix::toolkit
