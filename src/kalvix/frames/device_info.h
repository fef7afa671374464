// A snapshot of the sensor's identity and state, handed to Python unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "device/records.h"
#include "frames/releasable.h"

namespace KalvixPython {

class ReleasableDeviceInfo : public Releasable<kalvix::RawDeviceInfo> {
public:
    ReleasableDeviceInfo() : Releasable(kalvix::RawDeviceInfo{}) {}
    explicit ReleasableDeviceInfo(const kalvix::RawDeviceInfo& info) : Releasable(info) {}
    // Moving copies: the record is small apart from its block of raw bytes.
    ReleasableDeviceInfo(const ReleasableDeviceInfo&) = default;

    uint32_t header() const { return value().header; }
    uint32_t type() const { return value().type; }
    uint32_t number() const { return value().number; }
    std::string ps_version() const { return value().ps_version; }
    std::string pl_version() const { return value().pl_version; }
    uint8_t mode() const { return value().mode; }
    uint8_t status() const { return value().status; }

    // An address outside the block answers 0, released or not.
    int32_t private_data(int32_t address) const {
        if (static_cast<uint32_t>(address) > kalvix::kPrivateDataSize - 1) {
            return 0;
        }
        return value().private_data[address];
    }
};

}  // namespace KalvixPython
