// The library's entry points, and all that the module links of it.
// ILidarDevice::Create checks the arguments, tells a live sensor from a
// recording the way the module does, and opens the sensor or the recording;
// ILidarAlgo::Create builds the point filters of a configuration.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <string>

#include "device/lidar.h"
#include "device/live_address.h"
#include "devicelib/algo/filter_algo.h"
#include "devicelib/base/text.h"
#include "devicelib/capture/capture_reader.h"
#include "devicelib/live/live_device.h"
#include "devicelib/player/recording_device.h"

namespace kalvix {

namespace {

// Four dotted decimal numbers of at most 255, leading zeros allowed: what a
// user means as an address even where the live rule refuses it.
bool LooksLikeAddress(const std::string& source) {
    static const std::regex pattern("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$",
                                    std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(source, match, pattern)) {
        return false;
    }
    for (std::size_t i = 1; i < match.size(); ++i) {
        if (std::stoi(match[i].str()) > 255) {
            return false;
        }
    }
    return true;
}

bool NoSuchFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void CheckLidarType(LidarType lidarType) {
    const auto type = static_cast<int32_t>(lidarType);
    if (type < static_cast<int32_t>(LidarType::Any) || type > static_cast<int32_t>(LidarType::KL128)) {
        throw std::invalid_argument("unknown sensor type " + std::to_string(type));
    }
}

uint16_t CheckPort(int port, const char* what) {
    if (port < 0 || port > 65535) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(port) + " is outside 0 to 65535");
    }
    return static_cast<uint16_t>(port);
}

}  // namespace

// readOnly and flags have no meaning for this library's devices; they are accepted and ignored.
std::unique_ptr<ILidarDevice> ILidarDevice::Create(const std::string& lidarIPOrPcapPath,
                                                   const std::string& hostIPOrLidarIPForFilter, int pointCloudPort,
                                                   int difPort, ILidarObserver* observer, LidarType lidarType,
                                                   bool /*readOnly*/, int /*flags*/) {
    if (observer == nullptr) {
        throw std::invalid_argument("a device needs an observer, got none");
    }
    devlib::SourceFilter filter;
    filter.point_port = CheckPort(pointCloudPort, "point cloud port");
    filter.info_port = CheckPort(difPort, "device information port");
    CheckLidarType(lidarType);
    filter.model = lidarType;

    if (IsLiveAddress(lidarIPOrPcapPath)) {
        devlib::LiveConfig live;
        live.sensor_address = lidarIPOrPcapPath;
        live.host_address = hostIPOrLidarIPForFilter;
        live.point_port = filter.point_port;
        live.info_port = filter.info_port;
        live.model = lidarType;
        return std::make_unique<devlib::LiveDevice>(live, observer);
    }

    in_addr sender{};
    if (::inet_pton(AF_INET, hostIPOrLidarIPForFilter.c_str(), &sender) == 1) {
        filter.by_address = true;
        filter.address = ntohl(sender.s_addr);
    }

    try {
        return std::make_unique<devlib::RecordingDevice>(lidarIPOrPcapPath, filter, observer);
    } catch (const devlib::CaptureError& e) {
        if (LooksLikeAddress(lidarIPOrPcapPath) && NoSuchFile(lidarIPOrPcapPath)) {
            throw std::runtime_error(devlib::Printable(lidarIPOrPcapPath) +
                                     ": no such recording; an address with a 0 octet or a leading zero is not "
                                     "accepted as a sensor address, so it was opened as a recording path");
        }
        throw std::runtime_error(e.what());
    }
}

std::unique_ptr<ILidarAlgo> ILidarAlgo::Create(LidarType lidarType, const std::string& configuration) {
    CheckLidarType(lidarType);
    return std::make_unique<devlib::PointFilterAlgo>(lidarType, devlib::LoadAlgoConfig(configuration, lidarType));
}

}  // namespace kalvix
