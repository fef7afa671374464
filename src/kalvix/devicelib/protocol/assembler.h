// Turns point datagrams into frames: polar measurements become Cartesian
// points in metres, the device's filters apply, and a frame is handed out
// when its last datagram arrives or the next frame begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "device/lidar.h"
#include "devicelib/protocol/frame_boundary.h"
#include "devicelib/protocol/wire.h"

namespace kalvix::devlib {

// What a device applies to every point before delivery.
struct PointSettings {
    double min_distance = 0.0;                                      // metres, inclusive
    double max_distance = std::numeric_limits<double>::infinity();  // metres, inclusive
    double min_azimuth = 0.0;                     // degrees; min > max selects the range that wraps through 0
    double max_azimuth = 360.0;                   // degrees, inclusive
    int echo = 0;                                 // 0 or negative: every echo; n: echo n only
    float mirror_offset[3] = {0.0F, 0.0F, 0.0F};  // degrees added to the elevation of facet 0, 1, 2
    LidarType model = LidarType::Any;             // datagrams of another model are refused
};

// Converts one wire point; elevation includes the facet's mirror offset.
RawPoint ToRawPoint(const wire::PacketHeader& header, const wire::WirePoint& point, const PointSettings& settings);

// True when the point passes the distance, azimuth and echo filters.
bool PassesFilters(const RawPoint& point, const PointSettings& settings);

// Cosine and sine (interleaved) of every in-range elevation with a facet's
// non-zero mirror offset added, so that offsets do not push every point onto
// the slow trigonometry path. Filled by blocks of elevations as they first
// occur, so a new offset costs a few words cleared, not 18,001 cosines and
// sines; a block is checked in a bitmap that stays in cache, not by reading
// the (large) table itself. Inactive for a facet whose offset is zero: the
// shared table serves it.
struct FacetTable {
    static constexpr std::size_t kBlock = 64;          // elevations filled together
    static constexpr std::size_t kElevations = 18001;  // -90.00 to 90.00 degrees
    static constexpr std::size_t kWords = (kElevations + kBlock * 64 - 1) / (kBlock * 64);  // of the bitmap

    std::vector<double> trig;
    std::vector<uint64_t> filled;  // a bit per block
    float offset = 0.0F;
    bool active = false;  // false: the offset is zero and the shared table serves

    void Reset(float new_offset);
    void Fill(std::size_t block);
};

// The distance, azimuth and echo filters as bounds on the wire's integers,
// worked out once per change of the settings: the conversion's distance
// (range times 1e-4) and azimuth (hundredths times 0.01) rise with the wire
// values, so each comparison with a bound in metres or degrees holds on one
// side of a wire value, found by bisection. A point is then tested with a
// few integer comparisons instead of conversions and floating compares,
// with the very same outcome as PassesFilters, NaN bounds included (they
// keep nothing). A range of 0 (no return) is never kept.
struct WireFilter {
    uint32_t range_first = 1;  // kept: range_first <= range <= range_last
    uint32_t range_last = 0;
    uint32_t azimuth_first = 1;  // kept: inside [first, last], or outside (last, first) when wraps
    uint32_t azimuth_last = 0;
    bool azimuth_wraps = false;
    uint32_t echoes = 0;  // bit e: echo e kept

    explicit WireFilter(const PointSettings& settings = PointSettings{});

    bool Keeps(uint32_t range, uint32_t azimuth, uint32_t echo) const {
        const bool distance = range >= range_first && range <= range_last;
        const bool angle = azimuth_wraps ? (azimuth >= azimuth_first || azimuth <= azimuth_last)
                                         : (azimuth >= azimuth_first && azimuth <= azimuth_last);
        return distance && angle && ((echoes >> (echo & 31U)) & 1U) != 0;
    }
};

class FrameAssembler {
public:
    enum class Result {
        Accepted,          // went into the current frame
        Late,              // belongs to a frame already handed out, or repeats or comes after a
                           // higher packet index of the frame in progress (counted, dropped)
        WrongModel,        // model differs from settings.model (counted, dropped)
        BeyondFrameBound,  // of a frame that holds kMaxFrameDatagrams already (counted, dropped;
                           // the frame is incomplete)
    };

    // Called with each finished frame. The record is the assembler's own and
    // stays as it is until the next Add, Flush or Reset reuses it for the
    // next frame, so the callee copies what it keeps longer; it may stamp the
    // record before handing it on. `complete` is false when packets of the
    // frame were missing.
    using FrameSink = std::function<void(RawPointCloud& cloud, bool complete)>;

    explicit FrameAssembler(FrameSink sink);

    void SetSettings(const PointSettings& settings);
    const PointSettings& settings() const;

    // Feeds a points datagram whose header decoded Ok. A datagram of another
    // frame first flushes the current one (as incomplete if it lacked its last
    // datagram); the last datagram of a frame flushes it.
    Result Add(const wire::PacketHeader& header, const uint8_t* datagram);

    // Hands out the frame in progress, if any (end of a recording, timeout).
    void Flush();

    // Forgets the frame in progress and what was delivered (after a seek, or
    // before a frame job's next frame); the records are kept for reuse.
    void Reset();

    // Room for `points` records in the frame record, for a caller that
    // knows how many are coming: the record is then written in place
    // instead of being moved each time it grows.
    void Reserve(std::size_t points) { cloud_.points.reserve(points); }

    // Writes the records past the caches (until told otherwise): for a
    // frame larger than they hold, which is read once, later, by another
    // thread, so that its stores need not first read every line.
    void StreamRecords(bool stream) { stream_ = stream; }

    bool has_pending() const;

private:
    void StartFrame(const wire::PacketHeader& header);
    void Deliver();
    void BuildFacetTables();
    void ReachFacetTables(const uint8_t* records, std::size_t count);

    FacetTable facet_[3];
    WireFilter filter_;

    FrameSink sink_;
    PointSettings settings_;
    RawPointCloud cloud_;
    // Records of the frame in progress; cloud_.points may hold more, left by
    // an earlier frame, which are overwritten as points arrive.
    std::size_t used_ = 0;
    FrameBoundary boundary_;
    bool complete_ = true;
    bool stream_ = false;
};

}  // namespace kalvix::devlib
