// Command line of kalvix-sim.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "devicelib/writer/capture_writer.h"
#include "packetizer.h"

namespace kalvix::sim {

constexpr const char* kVersion = "3.0.12";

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

const char* FormatName(devlib::CaptureWriterOptions::Format format);
const char* LinkName(devlib::CaptureWriterOptions::Link link);

std::string UsageText();

}  // namespace kalvix::sim
