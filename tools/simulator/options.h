// Command line of kalvix-sim.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "devicelib/writer/capture_writer.h"
#include "packetizer.h"

namespace kalvix::sim {

// The project's version, handed down by the build.
#ifndef KALVIX_VERSION
#error "KALVIX_VERSION must be defined by the build (the project version)"
#endif
constexpr const char* kVersion = KALVIX_VERSION;

// A command line the simulator cannot act on; the message says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RecordOptions {
    std::string output;
    std::string manifest;
    devlib::CaptureWriterOptions capture;
    uint32_t frames = 10;
    SimConfig sim;
    uint32_t sensor_ip = 0xC0A801C9;  // 192.168.1.201
    uint32_t host_ip = 0xC0A80164;    // 192.168.1.100
    uint16_t point_port = 47100;
    uint16_t dif_port = 47101;
};

// Arguments after "record". Throws UsageError.
RecordOptions ParseRecordOptions(const std::vector<std::string>& args);

struct StreamOptions {
    enum class Pace {
        Sensor,        // each frame's datagrams spread evenly over its period
        Fast,          // as fast as the socket takes them
        DatagramRate,  // point datagrams at a fixed rate, whatever the frame rate
    };
    std::string manifest;
    SimConfig sim;         // device_info_every is 0: a stream sends device information by time
    uint32_t frames = 0;   // 0: no bound on frames
    double seconds = 0.0;  // 0: no bound on time
    Pace pace = Pace::Sensor;
    double datagram_rate = 0.0;               // point datagrams per second, for Pace::DatagramRate
    uint32_t device_info_interval_ms = 1000;  // 0: no device information
    uint32_t sensor_ip = 0x7F000001;          // 127.0.0.1
    uint32_t host_ip = 0x7F000001;
    uint16_t point_port = 47100;
    uint16_t dif_port = 47101;
    bool allow_non_loopback = false;
    bool segmented = true;  // runs of datagrams in one segmented send, where the kernel can
};

// Arguments after "stream". Throws UsageError, also for a destination outside
// 127.0.0.0/8 unless allow_non_loopback is given.
StreamOptions ParseStreamOptions(const std::vector<std::string>& args);

bool IsLoopback(uint32_t address);

const char* FormatName(devlib::CaptureWriterOptions::Format format);
const char* LinkName(devlib::CaptureWriterOptions::Link link);

std::string UsageText();

}  // namespace kalvix::sim
