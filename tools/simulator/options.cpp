#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kalvix::sim {
namespace {

using Format = devlib::CaptureWriterOptions::Format;
using Link = devlib::CaptureWriterOptions::Link;

struct NamedLink {
    const char* name;
    Link link;
};
constexpr NamedLink kLinks[] = {
    {"ethernet", Link::Ethernet}, {"vlan", Link::EthernetVlan}, {"sll", Link::LinuxSll}, {"sll2", Link::LinuxSll2},
    {"raw", Link::RawIp},         {"ipv4", Link::Ipv4},         {"null", Link::Null},    {"loop", Link::Loop},
};

uint64_t ParseUnsigned(const std::string& option, const std::string& text, uint64_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(option + ": expected a non-negative whole number, got \"" + text + "\"");
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > max) {
        throw UsageError(option + ": " + text + " is larger than " + std::to_string(max));
    }
    return value;
}

double ParsePositive(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value) ||
        value <= 0.0) {
        throw UsageError(option + ": expected a positive number, got \"" + text + "\"");
    }
    return value;
}

LidarType ParseModel(const std::string& text) {
    for (LidarType m : {LidarType::KL16, LidarType::KL32, LidarType::KL64, LidarType::KL128}) {
        if (text == ModelName(m)) return m;
    }
    throw UsageError("--model: expected KL16, KL32, KL64 or KL128, got \"" + text + "\"");
}

uint32_t ParseAddress(const std::string& option, const std::string& text) {
    try {
        return devlib::ParseIpv4(text);
    } catch (const std::invalid_argument&) {
        throw UsageError(option + ": expected a dotted IPv4 address, got \"" + text + "\"");
    }
}

}  // namespace

const char* FormatName(Format format) { return format == Format::Pcap ? "pcap" : "pcapng"; }

const char* LinkName(Link link) {
    for (const NamedLink& l : kLinks) {
        if (l.link == link) return l.name;
    }
    return "?";
}

RecordOptions ParseRecordOptions(const std::vector<std::string>& args) {
    RecordOptions o;
    constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
    constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inline_value = false;
        const std::size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        auto take = [&]() -> const std::string& {
            if (!inline_value) {
                if (i + 1 >= args.size()) throw UsageError(name + ": missing value");
                value = args[++i];
            }
            return value;
        };
        auto flag = [&]() {
            if (inline_value) throw UsageError(name + " takes no value");
        };
        if (name == "--output" || name == "-o") {
            o.output = take();
        } else if (name == "--format") {
            const std::string& v = take();
            if (v == "pcap") {
                o.capture.format = Format::Pcap;
            } else if (v == "pcapng") {
                o.capture.format = Format::PcapNg;
            } else {
                throw UsageError("--format: expected pcap or pcapng, got \"" + v + "\"");
            }
        } else if (name == "--nanosecond") {
            flag();
            o.capture.nanosecond = true;
        } else if (name == "--link") {
            const std::string& v = take();
            bool found = false;
            for (const NamedLink& l : kLinks) {
                if (v == l.name) {
                    o.capture.link = l.link;
                    found = true;
                }
            }
            if (!found) throw UsageError("--link: expected ethernet, vlan, sll, sll2, raw, ipv4, null or loop");
        } else if (name == "--frames") {
            o.frames = static_cast<uint32_t>(ParseUnsigned(name, take(), kU32));
        } else if (name == "--rate") {
            o.sim.rate_hz = ParsePositive(name, take());
        } else if (name == "--points") {
            o.sim.points_per_frame = static_cast<uint32_t>(ParseUnsigned(name, take(), kU32));
        } else if (name == "--model") {
            o.sim.model = ParseModel(take());
        } else if (name == "--echoes") {
            o.sim.echoes = static_cast<int>(ParseUnsigned(name, take(), 9));
        } else if (name == "--device-info-every") {
            o.sim.device_info_every = static_cast<uint32_t>(ParseUnsigned(name, take(), kU32));
        } else if (name == "--sensor-ip") {
            o.sensor_ip = ParseAddress(name, take());
        } else if (name == "--host-ip") {
            o.host_ip = ParseAddress(name, take());
        } else if (name == "--point-port") {
            o.point_port = static_cast<uint16_t>(ParseUnsigned(name, take(), 65535));
        } else if (name == "--dif-port") {
            o.dif_port = static_cast<uint16_t>(ParseUnsigned(name, take(), 65535));
        } else if (name == "--start-time") {
            o.sim.start_time_ns = ParseUnsigned(name, take(), kU64);
        } else if (name == "--first-counter") {
            o.sim.first_counter = static_cast<uint32_t>(ParseUnsigned(name, take(), kU32));
        } else if (name == "--serial") {
            o.sim.serial = static_cast<uint32_t>(ParseUnsigned(name, take(), kU32));
        } else if (name == "--seed") {
            o.sim.seed = ParseUnsigned(name, take(), kU64);
        } else if (name == "--corrupt-every") {
            o.sim.corrupt_every = static_cast<uint32_t>(ParseUnsigned(name, take(), kU32));
        } else if (name == "--no-return-every") {
            o.sim.no_return_every = static_cast<uint32_t>(ParseUnsigned(name, take(), kU32));
        } else if (name == "--snaplen") {
            o.capture.snaplen = static_cast<uint32_t>(ParseUnsigned(name, take(), 262144));
            if (o.capture.snaplen == 0) throw UsageError("--snaplen must be at least 1");
        } else if (name == "--manifest") {
            o.manifest = take();
        } else {
            throw UsageError("unknown option \"" + args[i] + "\"");
        }
    }
    if (o.output.empty()) throw UsageError("record needs --output FILE");
    if (o.point_port == 0 || o.dif_port == 0) throw UsageError("ports must be between 1 and 65535");
    const std::string problem = Validate(o.sim);
    if (!problem.empty()) throw UsageError(problem);
    // The last frame's end must fit the 64-bit clock.
    const double span_ns = (static_cast<double>(o.frames) + 1.0) * 1e9 / o.sim.rate_hz;
    if (static_cast<double>(o.sim.start_time_ns) + span_ns >= 1.8e19) {
        throw UsageError("--start-time: the recording would run past the end of the 64-bit clock");
    }
    return o;
}

std::string UsageText() {
    return R"(kalvix-sim: makes recordings of a simulated kalvix sensor.

Usage:
  kalvix-sim record --output FILE [options]
  kalvix-sim --help | --version

Capture file:
  --output FILE              where to write (required)
  --format pcap|pcapng       file format (default pcap)
  --nanosecond               nanosecond time stamps (default microsecond)
  --link NAME                ethernet, vlan (802.1Q, VLAN 100), sll, sll2, raw,
                             ipv4, null or loop (default ethernet)
  --snaplen N                bytes kept per packet (default 65535)
  --manifest FILE.json       also write what was sent, frame by frame

Sensor:
  --model KL16|KL32|KL64|KL128   (default KL32)
  --frames N                 frames to record (default 10)
  --rate HZ                  frames per second (default 10)
  --points N                 point records per frame (default 28800), sent in
                             ceil(N/89) datagrams
  --echoes 1|2               2: each ray gives a first and a second echo
  --device-info-every K      a device-information datagram before frame 0 and
                             every K-th frame (default 5; 0 none)
  --serial N                 device number (default 20260001)
  --sensor-ip ADDR           source address (default 192.168.1.201)
  --host-ip ADDR             destination address (default 192.168.1.100)
  --point-port N             destination port of point datagrams (default 47100)
  --dif-port N               destination port of device information (default 47101)
  --start-time NS            stamp of frame 0, ns since the epoch
                             (default 1767225600000000000)
  --first-counter N          frame counter of frame 0 (default 0; wraps at 2^32)
  --seed S                   varies the scene and the noise (default 1)

Faults:
  --corrupt-every M          flip a byte in every M-th point datagram
  --no-return-every R        every R-th ray measures nothing (range 0)

The same options always give the same bytes.
)";
}

}  // namespace kalvix::sim
