/*
 * Turns the arguments after "record" or "stream" into a filled options struct, or throws
 * UsageError with the reason. An ArgReader steps through the arguments; both loops offer an option
 * to ParseSensorOption for the shared set, then try their own names, and end in Unknown. Single
 * values are checked as they are read, while rules that span several options wait until the loop
 * is done, so options may come in any order. After the loop CheckSensor has to run before
 * FitsClock, which divides by the rate. When an option is repeated, the later value replaces the
 * earlier one.
 */
#include "options.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kalvix::sim {
namespace {

using Format = devlib::CaptureWriterOptions::Format;
using Link = devlib::CaptureWriterOptions::Link;

// Pairs a link type with its command-line spelling. The table is read both ways:
// ParseRecordOptions goes from name to link, LinkName from link to name.
struct NamedLink {
    const char* name;
    Link link;
};
// A new link type needs a row here, and its name also in the --link error message and in
// UsageText, which spell the list out by hand.
constexpr NamedLink kLinks[] = {
    {"ethernet", Link::Ethernet}, {"vlan", Link::EthernetVlan}, {"sll", Link::LinuxSll}, {"sll2", Link::LinuxSll2},
    {"raw", Link::RawIp},         {"ipv4", Link::Ipv4},         {"null", Link::Null},    {"loop", Link::Loop},
};

// Reads a decimal number from 0 to max, both included. Callers pass the limit of the field they
// fill, so their narrowing casts lose nothing: with max 65535, "65535" passes and "65536" throws.
uint64_t ParseUnsigned(const std::string& option, const std::string& text, uint64_t max) {
    // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // value, so anything but digits is turned away first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(option + ": expected a non-negative whole number, got \"" + text + "\"");
    }
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number. When max is the full 64-bit limit, errno is the sole sign of overflow:
    // 18446744073709551616 comes back as the maximum itself, which is not larger than max.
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
    // The end pointer must reach the end of the text, which rejects "10x". strtod also understands
    // "inf" and "nan", hence the finiteness test. Zero is refused too, so ParseStreamOptions can
    // use 0.0 to mean that an option was not given.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value) || value <= 0.0) {
        throw UsageError(option + ": expected a positive number, got \"" + text + "\"");
    }
    return value;
}

// Matches the exact, case-sensitive names from ModelName. LidarType::Any is left out of the list
// because it has no line count, and Validate would refuse it.
LidarType ParseModel(const std::string& text) {
    for (LidarType m : {LidarType::KL16, LidarType::KL32, LidarType::KL64, LidarType::KL128}) {
        if (text == ModelName(m)) {
            return m;
        }
    }
    throw UsageError("--model: expected KL16, KL32, KL64 or KL128, got \"" + text + "\"");
}

// Rethrows the parser's invalid_argument as a UsageError, so that the message names the option at
// fault and callers have one exception type to expect for bad input.
uint32_t ParseAddress(const std::string& option, const std::string& text) {
    try {
        return devlib::ParseIpv4(text);
    } catch (const std::invalid_argument&) {
        throw UsageError(option + ": expected a dotted IPv4 address, got \"" + text + "\"");
    }
}

}  // namespace

// Any value other than Pcap is reported as pcapng, so a third format would need its own case here.
const char* FormatName(Format format) { return format == Format::Pcap ? "pcap" : "pcapng"; }

const char* LinkName(Link link) {
    for (const NamedLink& l : kLinks) {
        if (l.link == link) {
            return l.name;
        }
    }
    // Reached just for a link type without a row in kLinks.
    return "?";
}

namespace {

// Walks "--name value", "--name=value" and bare flags.
class ArgReader {
public:
    // Keeps a reference, not a copy: the argument vector must outlive the reader.
    explicit ArgReader(const std::vector<std::string>& args) : args_(args) {}

    bool Next() {
        // The index starts at the largest size_t, so the first increment wraps to 0.
        if (++i_ >= args_.size()) {
            return false;
        }
        name_ = args_[i_];
        value_.clear();
        inline_value_ = false;
        // The split is at the first equals sign, so "--output=a=b" gives the name "--output" and
        // the value "a=b". A single-dash argument is not split: "-o=x" stays whole and ends up as
        // an unknown option.
        const std::size_t eq = name_.find('=');
        if (name_.rfind("--", 0) == 0 && eq != std::string::npos) {
            value_ = name_.substr(eq + 1);
            name_ = name_.substr(0, eq);
            inline_value_ = true;
        }
        return true;
    }
    const std::string& name() const { return name_; }
    // Call this once per option: without an inline value each call consumes one more argument.
    // That argument is taken as it stands, even if it begins with dashes. An inline value may be
    // empty, as in "--output=", and does not count as missing. The returned reference holds its
    // text until the next call of Value or Next.
    const std::string& Value() {
        if (!inline_value_) {
            if (i_ + 1 >= args_.size()) {
                throw UsageError(name_ + ": missing value");
            }
            value_ = args_[++i_];
        }
        return value_;
    }
    // Options without a value call this so that "--fast=1" is an error and its "1" is not silently
    // dropped.
    void Flag() const {
        if (inline_value_) {
            throw UsageError(name_ + " takes no value");
        }
    }
    // Quotes the argument as typed, including any "=value" part. It relies on the index still
    // being at the option, so it must not follow a call of Value.
    [[noreturn]] void Unknown() const { throw UsageError("unknown option \"" + args_[i_] + "\""); }

private:
    const std::vector<std::string>& args_;
    // One before the first element, modulo the size of size_t; Next must succeed before name or
    // Value is used.
    std::size_t i_ = static_cast<std::size_t>(-1);
    std::string name_;
    std::string value_;
    bool inline_value_ = false;
};

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

// The sensor, its addresses and the faults, which record and stream share.
// False when the option is not one of them.
template <class Options>
bool ParseSensorOption(ArgReader& a, Options& o) {
    // This reference stays good while Value runs, since Value moves the index and fills value_ but
    // leaves name_ alone.
    const std::string& name = a.name();
    if (name == "--rate") {
        o.sim.rate_hz = ParsePositive(name, a.Value());
    } else if (name == "--points") {
        o.sim.points_per_frame = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
    } else if (name == "--model") {
        o.sim.model = ParseModel(a.Value());
    } else if (name == "--echoes") {
        // The limit of 9 merely keeps the number small enough for an int; Validate, called through
        // CheckSensor, narrows it to 1 or 2.
        o.sim.echoes = static_cast<int>(ParseUnsigned(name, a.Value(), 9));
    } else if (name == "--sensor-ip") {
        o.sensor_ip = ParseAddress(name, a.Value());
    } else if (name == "--host-ip") {
        o.host_ip = ParseAddress(name, a.Value());
    } else if (name == "--point-port") {
        o.point_port = static_cast<uint16_t>(ParseUnsigned(name, a.Value(), 65535));
    } else if (name == "--dif-port") {
        o.dif_port = static_cast<uint16_t>(ParseUnsigned(name, a.Value(), 65535));
    } else if (name == "--start-time") {
        o.sim.start_time_ns = ParseUnsigned(name, a.Value(), kU64);
    } else if (name == "--first-counter") {
        o.sim.first_counter = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
    } else if (name == "--serial") {
        o.sim.serial = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
    } else if (name == "--seed") {
        o.sim.seed = ParseUnsigned(name, a.Value(), kU64);
    } else if (name == "--corrupt-every") {
        o.sim.corrupt_every = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
    } else if (name == "--no-return-every") {
        o.sim.no_return_every = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
    } else if (name == "--manifest") {
        o.manifest = a.Value();
    } else {
        // Nothing has been consumed at this point, so the caller can go on to compare the same
        // option with its own names.
        return false;
    }
    return true;
}

template <class Options>
void CheckSensor(const Options& o) {
    // ParseUnsigned lets 0 through for ports, so it is caught here, after the loop.
    if (o.point_port == 0 || o.dif_port == 0) {
        throw UsageError("ports must be between 1 and 65535");
    }
    const std::string problem = Validate(o.sim);
    if (!problem.empty()) {
        throw UsageError(problem);
    }
}

// Whether frames 0 to frames-1 end before the 64-bit clock does.
bool FitsClock(const SimConfig& sim, double frames) {
    // One extra period is added as headroom. Ten frames at 10 Hz count as 11 * 1e9 / 10 = 1.1e9
    // ns. The sum is done in double, which cannot wrap as 64-bit integers would; the limit of
    // 1.8e19 lies below 2^64, about 1.845e19, by far more than double rounding can amount to.
    const double span_ns = (frames + 1.0) * 1e9 / sim.rate_hz;
    return static_cast<double>(sim.start_time_ns) + span_ns < 1.8e19;
}

}  // namespace

bool IsLoopback(uint32_t address) { return (address >> 24) == 127; }

RecordOptions ParseRecordOptions(const std::vector<std::string>& args) {
    RecordOptions o;
    ArgReader a(args);
    while (a.Next()) {
        const std::string& name = a.name();
        if (ParseSensorOption(a, o)) {
            continue;
        }
        if (name == "--output" || name == "-o") {
            o.output = a.Value();
        } else if (name == "--format") {
            const std::string& v = a.Value();
            if (v == "pcap") {
                o.capture.format = Format::Pcap;
            } else if (v == "pcapng") {
                o.capture.format = Format::PcapNg;
            } else {
                throw UsageError("--format: expected pcap or pcapng, got \"" + v + "\"");
            }
        } else if (name == "--nanosecond") {
            a.Flag();
            o.capture.nanosecond = true;
        } else if (name == "--link") {
            const std::string& v = a.Value();
            bool found = false;
            for (const NamedLink& l : kLinks) {
                if (v == l.name) {
                    o.capture.link = l.link;
                    found = true;
                }
            }
            if (!found) {
                throw UsageError("--link: expected ethernet, vlan, sll, sll2, raw, ipv4, null or loop");
            }
        } else if (name == "--frames") {
            o.frames = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
        } else if (name == "--device-info-every") {
            o.sim.device_info_every = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
        } else if (name == "--snaplen") {
            o.capture.snaplen = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), 262144));
            if (o.capture.snaplen == 0) {
                throw UsageError("--snaplen must be at least 1");
            }
        } else {
            a.Unknown();
        }
    }
    // Catches both a missing option and an empty value such as "--output=".
    if (o.output.empty()) {
        throw UsageError("record needs --output FILE");
    }
    CheckSensor(o);
    // The last frame's end must fit the 64-bit clock.
    if (!FitsClock(o.sim, static_cast<double>(o.frames))) {
        throw UsageError("--start-time: the recording would run past the end of the 64-bit clock");
    }
    return o;
}

StreamOptions ParseStreamOptions(const std::vector<std::string>& args) {
    StreamOptions o;
    // Zero makes EmitFrame skip its frame-counted device information; a stream sends it by
    // device_info_interval_ms instead.
    o.sim.device_info_every = 0;
    bool fast = false;
    bool start_now = false;
    ArgReader a(args);
    while (a.Next()) {
        const std::string& name = a.name();
        // Handled ahead of ParseSensorOption, whose number check would reject "now".
        if (name == "--start-time") {
            // A live sensor stamps frames with its own clock: "now" starts it at the wall time.
            const std::string& v = a.Value();
            // Assigned on every occurrence, so a number given after "now" cancels it.
            start_now = v == "now";
            if (!start_now) {
                o.sim.start_time_ns = ParseUnsigned(name, v, kU64);
            }
            continue;
        }
        if (ParseSensorOption(a, o)) {
            continue;
        }
        if (name == "--frames") {
            o.frames = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
            // A zero in this field means that no frame bound was given, so a typed 0 would be
            // mistaken for a missing option.
            if (o.frames == 0) {
                throw UsageError("--frames must be at least 1");
            }
        } else if (name == "--seconds") {
            o.seconds = ParsePositive(name, a.Value());
            // Beyond a century the bound means nothing, and the clock arithmetic would overflow.
            if (o.seconds > 3.2e9) {
                throw UsageError("--seconds: at most 3.2e9");
            }
        } else if (name == "--fast") {
            a.Flag();
            fast = true;
        } else if (name == "--datagram-rate") {
            o.datagram_rate = ParsePositive(name, a.Value());
            if (o.datagram_rate > 1e9) {
                throw UsageError("--datagram-rate: at most 1e9 per second");
            }
        } else if (name == "--device-info-interval-ms") {
            o.device_info_interval_ms = static_cast<uint32_t>(ParseUnsigned(name, a.Value(), kU32));
        } else if (name == "--allow-non-loopback") {
            a.Flag();
            o.allow_non_loopback = true;
        } else if (name == "--one-per-send") {
            a.Flag();
            o.segmented = false;
        } else {
            a.Unknown();
        }
    }
    // Tested after the loop so that the clash is found in either order.
    if (fast && o.datagram_rate > 0.0) {
        throw UsageError("--fast and --datagram-rate exclude each other");
    }
    o.pace = fast                    ? StreamOptions::Pace::Fast
             : o.datagram_rate > 0.0 ? StreamOptions::Pace::DatagramRate
                                     : StreamOptions::Pace::Sensor;
    // Both fields still hold their defaults exactly when neither option was given, since explicit
    // zeros were refused above.
    if (o.frames == 0 && o.seconds == 0.0) {
        throw UsageError("stream needs --frames N or --seconds S (or both); it does not run unbounded");
    }
    CheckSensor(o);
    if (!IsLoopback(o.host_ip) && !o.allow_non_loopback) {
        throw UsageError("--host-ip " + devlib::FormatIpv4(o.host_ip) +
                         " is outside loopback (127.0.0.0/8); add --allow-non-loopback to send there");
    }
    // The clock is read after the other options have been accepted, and before FitsClock, which
    // needs the final start time. The cast is needed because the tick of system_clock differs
    // between platforms.
    if (start_now) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        o.sim.start_time_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    // Without --frames the stream stops on time, or where the clock or the
    // frame index would run out; with it, every frame asked for must fit.
    if (o.frames != 0 && !FitsClock(o.sim, static_cast<double>(o.frames))) {
        throw UsageError("--start-time: the stream would run past the end of the 64-bit clock");
    }
    return o;
}

// The defaults and limits in this text are typed by hand, not taken from the option structs:
// changing, say, point_port from 47100 in options.h means changing it here as well.
std::string UsageText() {
    return R"(kalvix-sim: a simulated kalvix sensor, recorded to a capture file or sent
live over UDP.

Usage:
  kalvix-sim record --output FILE [options]
  kalvix-sim stream (--frames N | --seconds S) [options]
  kalvix-sim --help | --version

Capture file (record):
  --output FILE              where to write (required)
  --format pcap|pcapng       file format (default pcap)
  --nanosecond               nanosecond time stamps (default microsecond)
  --link NAME                ethernet, vlan (802.1Q, VLAN 100), sll, sll2, raw,
                             ipv4, null or loop (default ethernet)
  --snaplen N                bytes kept per packet (default 65535)
  --manifest FILE.json       also write what was sent, frame by frame

Sensor (record and stream):
  --model KL16|KL32|KL64|KL128   (default KL32)
  --frames N                 frames to record (default 10), or at most N
                             frames to stream
  --rate HZ                  frames per second (default 10)
  --points N                 point records per frame (default 28800), sent in
                             ceil(N/89) datagrams
  --echoes 1|2               2: each ray gives a first and a second echo
  --device-info-every K      record: a device-information datagram before
                             frame 0 and every K-th frame (default 5; 0 none)
  --serial N                 device number (default 20260001)
  --sensor-ip ADDR           source address (record default 192.168.1.201,
                             stream default 127.0.0.1)
  --host-ip ADDR             destination address (record default 192.168.1.100,
                             stream default 127.0.0.1)
  --point-port N             destination port of point datagrams (default 47100)
  --dif-port N               destination port of device information (default 47101)
  --start-time NS            stamp of frame 0, ns since the epoch
                             (default 1767225600000000000; stream also takes
                             "now", the wall clock at the start)
  --first-counter N          frame counter of frame 0 (default 0; wraps at 2^32)
  --seed S                   varies the scene and the noise (default 1)

Live stream (stream):
  Sends the point datagrams a recording with the same options holds, byte for
  byte, from --sensor-ip (a local address; any 127.x.y.z works on Linux) to
  --host-ip, with device information on a timer instead.
  --frames N, --seconds S    stop after N frames or once S seconds have passed,
                             whichever comes first (at least one is needed);
                             a frame that has started is sent whole
  --fast                     send as fast as possible (default: at --rate,
                             each frame's datagrams spread over its period)
  --datagram-rate N          send N point datagrams per second instead
  --device-info-interval-ms T   a device-information datagram before frame 0
                             and then every T ms (default 1000; 0 none)
  --allow-non-loopback       allow a --host-ip outside 127.0.0.0/8
  --one-per-send             hand the kernel each datagram on its own (default:
                             a run of datagrams of one size in one segmented
                             send where the kernel can; a receiver gets the
                             same datagrams, on loopback coalesced if it asks)
  --manifest FILE.json       also write what was sent, frame by frame
  On exit it prints one line: frames N datagrams D device_infos I seconds S
  (D counts point datagrams).

Faults:
  --corrupt-every M          flip a byte in every M-th point datagram
  --no-return-every R        every R-th ray measures nothing (range 0)

The same options always give the same bytes.
)";
}

}  // namespace kalvix::sim
