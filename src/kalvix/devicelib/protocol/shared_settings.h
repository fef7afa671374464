// Point settings as a device shares them between threads: control calls
// change them from any thread, and the thread that assembles frames picks up
// a change before its next datagram. Never held across a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "devicelib/protocol/assembler.h"

namespace kalvix::devlib {

class SharedSettings {
public:
    explicit SharedSettings(LidarType model) { settings_.model = model; }

    void SetDistanceRange(double min, double max) {
        Update([&](PointSettings& s) {
            s.min_distance = min;
            s.max_distance = max;
        });
    }
    void SetAngleRange(double min, double max) {
        Update([&](PointSettings& s) {
            s.min_azimuth = min;
            s.max_azimuth = max;
        });
    }
    void SetEchoNum(int echo) {
        Update([&](PointSettings& s) { s.echo = echo; });
    }
    void SetMirrorOffsets(float a, float b, float c) {
        Update([&](PointSettings& s) {
            s.mirror_offset[0] = a;
            s.mirror_offset[1] = b;
            s.mirror_offset[2] = c;
        });
    }

    PointSettings Snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }

    // The settings with their version, which every change raises.
    PointSettings Snapshot(uint64_t& version) const {
        std::lock_guard<std::mutex> lock(mutex_);
        version = version_.load();
        return settings_;
    }
    uint64_t version() const { return version_.load(); }

    // Hands the assembler the settings if they changed since the last call.
    void Refresh(FrameAssembler& assembler) {
        if (version_.load() == seen_version_) {
            return;
        }
        PointSettings fresh;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fresh = settings_;
            seen_version_ = version_.load();
        }
        assembler.SetSettings(fresh);
    }

private:
    template <typename F>
    void Update(F&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(settings_);
        version_.fetch_add(1);
    }

    mutable std::mutex mutex_;
    PointSettings settings_;
    std::atomic<uint64_t> version_{0};
    uint64_t seen_version_ = 0;  // the assembling thread's alone
};

}  // namespace kalvix::devlib
