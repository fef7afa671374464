// The device library as the module sees it: a source of frames (live sensor
// or recording), an algorithm configuration, and the observer the library
// calls back on threads of its own. The virtual order is the library's ABI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/records.h"

namespace kalvix {

// Sensor models of the product family; the value travels in every datagram.
// Any accepts datagrams of every model.
enum class LidarType : int32_t {
    Any = 0,
    KL16 = 1,
    KL32 = 2,
    KL64 = 3,
    KL128 = 4,
};

// "KL16" to "KL128" for a sensor model; nullptr for Any or a value that
// names no model.
inline const char* LidarTypeName(LidarType type) {
    switch (type) {
        case LidarType::KL16:
            return "KL16";
        case LidarType::KL32:
            return "KL32";
        case LidarType::KL64:
            return "KL64";
        case LidarType::KL128:
            return "KL128";
        case LidarType::Any:
            break;
    }
    return nullptr;
}

class ILidarDevice;

// Counters a device keeps of what it received and what it had to skip.
struct DeviceStatistics {
    uint64_t packets_seen = 0;          // link-layer records or datagrams read
    uint64_t packets_accepted = 0;      // datagrams that went into a frame or a device record
    uint64_t skipped_not_udp = 0;       // not IPv4/UDP, or an IP fragment without ports
    uint64_t skipped_address = 0;       // from another sender than the sensor
    uint64_t skipped_port = 0;          // to another port than the two of the device
    uint64_t skipped_malformed = 0;     // link, IP or UDP header shorter than it claims
    uint64_t skipped_bad_datagram = 0;  // wrong magic, version, model or length
    uint64_t skipped_crc = 0;           // checksum mismatch
    uint64_t skipped_late = 0;          // belongs to a frame already delivered
    uint64_t skipped_frame_bound = 0;   // beyond the most datagrams a frame takes in
    uint64_t frames_delivered = 0;
    uint64_t frames_incomplete = 0;  // delivered with packets missing
    uint64_t device_infos_delivered = 0;
    uint64_t capture_errors = 0;  // malformed capture records or blocks that stopped or were skipped
    // Live reception only; 0 for a recording.
    uint64_t datagrams_truncated = 0;   // longer than a receive buffer: dropped, never cut to size
    uint64_t kernel_drops = 0;          // dropped by the kernel before they could be read (its buffer was full)
    uint64_t ring_overflows = 0;        // read while the device's datagram ring was full: dropped
    uint64_t receive_buffer_bytes = 0;  // receive buffer of the point socket, as the kernel granted it
    uint64_t frames_withheld = 0;       // assembled while delivery was paused, not delivered
};

class ILidarObserver {
public:
    virtual void OnPointCloud(const ILidarDevice* device, const RawPointCloud& cloud) = 0;
    virtual void OnStatistics(const ILidarDevice* device, const DeviceStatistics& stats) = 0;
    virtual void OnException(const ILidarDevice* device, const RawExceptionInfo& info) = 0;
    virtual void OnDeviceInfo(const ILidarDevice* device, const RawDeviceInfo& info) = 0;
    virtual void OnNotify(const ILidarDevice* device, int32_t code) = 0;
    virtual ~ILidarObserver() = default;

protected:
    ILidarObserver() = default;
    ILidarObserver(const ILidarObserver&) = default;
    ILidarObserver& operator=(const ILidarObserver&) = default;
};

class ILidarAlgo;

class ILidarDevice {
public:
    // Opens a live sensor (lidarIPOrPcapPath is the sensor's dotted address;
    // hostIPOrLidarIPForFilter the local address to receive on) or a recording
    // (lidarIPOrPcapPath is the file; hostIPOrLidarIPForFilter, if dotted, the
    // sensor whose datagrams are kept). For a recording a port of 0 accepts
    // every port; a live sensor needs its point port, and a device-information
    // port of 0 means both kinds arrive on the point port.
    // Throws std::runtime_error naming the source and the problem.
    static std::unique_ptr<ILidarDevice> Create(const std::string& lidarIPOrPcapPath,
                                                const std::string& hostIPOrLidarIPForFilter, int pointCloudPort,
                                                int difPort, ILidarObserver* observer, LidarType lidarType,
                                                bool readOnly, int flags);

    virtual bool Start(bool deliver) = 0;                                                 // 1
    virtual void SetPlayRate(float rate) = 0;                                             // 2
    virtual void Stop() = 0;                                                              // 3
    virtual void SetPlaying(bool playing) = 0;                                            // 4
    virtual void Seek(int frameIndex) = 0;                                                // 5
    virtual bool IsPlaying() const = 0;                                                   // 6
    virtual int QueryCurrentFrame() const = 0;                                            // 7
    virtual void SetEchoNum(int echo) = 0;                                                // 8
    virtual int QueryEchoNum() const = 0;                                                 // 9
    virtual void SetMirrorVerticalAngleOffset(float a, float b, float c) = 0;             // 10
    virtual void QueryMirrorVerticalAngleOffset(float& a, float& b, float& c) const = 0;  // 11
    virtual DeviceStatistics QueryStatistics() const = 0;                                 // 12
    virtual bool IsLive() const = 0;                                                      // 13
    virtual float QueryPlayRate() const = 0;                                              // 14
    virtual void SetFrameTimeout(int milliseconds) = 0;                                   // 15
    virtual void SetDistanceRange(double min, double max) = 0;                            // 16
    virtual void SetAngleRange(double min, double max) = 0;                               // 17
    virtual bool ParsePcap() = 0;                                                         // 18
    virtual void QueryDistanceRange(double& min, double& max) const = 0;                  // 19
    virtual int QueryTotalFrames() = 0;                                                   // 20
    virtual void SetAlgo(ILidarAlgo* algo) = 0;                                           // 21
    virtual void QueryAngleRange(double& min, double& max) const = 0;                     // 22
    virtual LidarType QueryLidarType() const = 0;                                         // 23
    virtual ~ILidarDevice() = default;

protected:
    ILidarDevice() = default;
    ILidarDevice(const ILidarDevice&) = delete;
    ILidarDevice& operator=(const ILidarDevice&) = delete;
};

// A configuration of point filters that a device applies to every frame.
class ILidarAlgo {
public:
    // configuration: the path of a configuration file or the configuration text.
    static std::unique_ptr<ILidarAlgo> Create(LidarType lidarType, const std::string& configuration);

    virtual LidarType QueryLidarType() const = 0;          // 1
    virtual std::string Describe() const = 0;              // 2
    virtual void Process(RawPointCloud& cloud) const = 0;  // 3
    virtual ~ILidarAlgo() = default;

protected:
    ILidarAlgo() = default;
    ILidarAlgo(const ILidarAlgo&) = delete;
    ILidarAlgo& operator=(const ILidarAlgo&) = delete;
};

}  // namespace kalvix
