// The header-only frame tracker must take every decision FrameAssembler
// takes, and a tracker restored from an index entry must let a fresh
// assembler continue exactly as the one that played from the start; the
// pacer's schedule is checked against a virtual clock.
#include "devicelib/player/frame_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "devicelib/player/pacer.h"
#include "devicelib/protocol/assembler.h"
#include "devicelib/protocol/wire.h"

namespace {

using kalvix::devlib::FrameAssembler;
using kalvix::devlib::FrameTracker;
using kalvix::devlib::Pacer;
using kalvix::devlib::TrackerState;
namespace wire = kalvix::devlib::wire;

struct Datagram {
    std::vector<uint8_t> bytes;
    wire::PacketHeader header;
};

// One point per datagram whose range is the datagram's number + 1, so a
// delivered frame lists exactly which datagrams went into it.
Datagram Make(uint32_t number, uint32_t frame, uint16_t index, bool last) {
    wire::PacketHeader h;
    h.model = 2;
    h.frame = frame;
    h.packet_index = index;
    h.flags = last ? wire::kFlagLastPacket : 0;
    h.stamp_ns = number;
    wire::WirePoint p;
    p.range = number + 1;
    Datagram d;
    d.bytes.resize(wire::kMaxDatagram);
    d.bytes.resize(wire::EncodePoints(h, &p, 1, d.bytes.data()));
    EXPECT_EQ(wire::DecodeHeader(d.bytes.data(), d.bytes.size(), d.header), wire::DecodeStatus::Ok);
    return d;
}

struct Delivered {
    std::vector<uint32_t> ranges;
    bool complete = true;
    bool operator==(const Delivered& o) const { return ranges == o.ranges && complete == o.complete; }
};

// Sequences that stress every rule: counters that move on, repeat, fall back
// a little (late), fall back a lot (a restarted sensor), wrap at 2^32; packet
// indexes that skip, repeat and go back; last flags present or missing.
std::vector<Datagram> RandomSequence(std::mt19937& rng, uint32_t base, std::size_t length) {
    std::vector<Datagram> out;
    uint32_t frame = base;
    uint16_t index = 0;
    for (std::size_t n = 0; n < length; ++n) {
        const int pick = static_cast<int>(rng() % 100);
        if (pick < 55) {
            // next packet of the frame, sometimes skipping one
        } else if (pick < 70) {
            frame += 1 + rng() % 2;
            index = 0;
        } else if (pick < 80) {
            frame -= rng() % 20;  // inside and outside the late window
            index = static_cast<uint16_t>(rng() % 3);
        } else if (pick < 85) {
            frame -= 100 + rng() % 1000;
            index = 0;
        } else if (pick < 92) {
            index = static_cast<uint16_t>(index > 0 ? index - 1 - rng() % index : 0);
        } else {
            index = static_cast<uint16_t>(index + 1 + rng() % 2);
        }
        const bool last = rng() % 4 == 0;
        out.push_back(Make(static_cast<uint32_t>(n), frame, index, last));
        ++index;
    }
    return out;
}

class Recorder {
public:
    Recorder() : assembler_([this](const kalvix::RawPointCloud& c, bool complete) { Sink(c, complete); }) {}
    FrameAssembler& assembler() { return assembler_; }
    std::vector<Delivered> frames;

private:
    void Sink(const kalvix::RawPointCloud& cloud, bool complete) {
        Delivered d;
        d.complete = complete;
        for (const auto& p : cloud.points) {
            d.ranges.push_back(p.uint_e);
        }
        frames.push_back(d);
    }
    FrameAssembler assembler_;
};

TEST(FrameTracker, TakesTheAssemblersDecisionsOnEveryDatagram) {
    std::mt19937 rng(20240611);
    for (uint32_t base : {1000U, 0xFFFFFFF0U}) {  // the second run wraps
        for (int round = 0; round < 40; ++round) {
            const std::vector<Datagram> sequence = RandomSequence(rng, base, 300);
            Recorder recorder;
            FrameTracker tracker;
            int started = 0;
            for (std::size_t i = 0; i < sequence.size(); ++i) {
                const std::size_t before = recorder.frames.size();
                const FrameTracker::Step step = tracker.Add(sequence[i].header);
                const auto result = recorder.assembler().Add(sequence[i].header, sequence[i].bytes.data());
                ASSERT_EQ(step.late, result == FrameAssembler::Result::Late) << "datagram " << i;
                ASSERT_EQ(static_cast<std::size_t>(step.finished), recorder.frames.size() - before) << "datagram " << i;
                ASSERT_EQ(tracker.state().pending, recorder.assembler().has_pending()) << "datagram " << i;
                started += step.started ? 1 : 0;
            }
            const std::size_t before = recorder.frames.size();
            recorder.assembler().Flush();
            EXPECT_EQ(static_cast<std::size_t>(tracker.Flush()), recorder.frames.size() - before);
            EXPECT_EQ(static_cast<std::size_t>(started), recorder.frames.size());
        }
    }
}

// A frame beyond the datagram bound ends where it would have ended, so the
// index keeps counting frames as playback delivers them.
TEST(FrameTracker, AFrameBeyondTheBoundEndsWhereTheAssemblersDoes) {
    std::vector<Datagram> sequence;
    const uint32_t big = kalvix::devlib::kMaxFrameDatagrams + 3;
    for (uint32_t i = 0; i < big; ++i) {
        sequence.push_back(Make(i, 40, static_cast<uint16_t>(i), false));  // no last flag: the next frame ends it
    }
    sequence.push_back(Make(big, 41, 0, true));
    Recorder recorder;
    FrameTracker tracker;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        const std::size_t before = recorder.frames.size();
        const FrameTracker::Step step = tracker.Add(sequence[i].header);
        const auto result = recorder.assembler().Add(sequence[i].header, sequence[i].bytes.data());
        ASSERT_EQ(step.late, result == FrameAssembler::Result::Late) << "datagram " << i;
        ASSERT_EQ(static_cast<std::size_t>(step.finished), recorder.frames.size() - before) << "datagram " << i;
    }
    ASSERT_EQ(recorder.frames.size(), 2U);
    EXPECT_EQ(recorder.frames[0].ranges.size(), kalvix::devlib::kMaxFrameDatagrams);
    EXPECT_FALSE(recorder.frames[0].complete);
}

// What the player does at a seek: a reset assembler, a tracker restored to
// the state before the frame's first datagram, and only the datagrams the
// tracker does not call late. It must deliver the same frames as a play
// from the start delivers from that frame on.
TEST(FrameTracker, RestoredStateContinuesLikeAPlayFromTheStart) {
    std::mt19937 rng(77);
    for (int round = 0; round < 30; ++round) {
        const std::vector<Datagram> sequence = RandomSequence(rng, 500, 200);
        Recorder full;
        FrameTracker tracker;
        std::vector<std::pair<std::size_t, TrackerState>> starts;
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            const TrackerState before = tracker.state();
            if (tracker.Add(sequence[i].header).started) {
                starts.emplace_back(i, before);
            }
            full.assembler().Add(sequence[i].header, sequence[i].bytes.data());
        }
        full.assembler().Flush();
        ASSERT_EQ(starts.size(), full.frames.size());

        for (std::size_t k = 0; k < starts.size(); ++k) {
            Recorder resumed;
            FrameTracker primed;
            primed.Restore(starts[k].second);
            for (std::size_t i = starts[k].first; i < sequence.size(); ++i) {
                if (!primed.Add(sequence[i].header).late) {
                    resumed.assembler().Add(sequence[i].header, sequence[i].bytes.data());
                }
            }
            resumed.assembler().Flush();
            const std::vector<Delivered> expected(full.frames.begin() + static_cast<std::ptrdiff_t>(k),
                                                  full.frames.end());
            ASSERT_EQ(resumed.frames, expected) << "round " << round << ", resumed at frame " << k;
        }
    }
}

TEST(Pacer, SchedulesByCaptureGapsOverTheRate) {
    using std::chrono::milliseconds;
    const Pacer::Clock::time_point t0{std::chrono::hours(1)};
    constexpr uint64_t kMs = 1000000;
    constexpr uint64_t kBase = 1000000000000ULL;
    struct Step {
        uint64_t capture_ns;
        float rate;
        milliseconds now;  // after t0
        milliseconds due;  // after t0
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"as recorded",
         {{kBase, 1, milliseconds(0), milliseconds(0)},
          {kBase + 100 * kMs, 1, milliseconds(5), milliseconds(100)},
          {kBase + 250 * kMs, 1, milliseconds(100), milliseconds(250)}}},
        {"twice as fast",
         {{kBase, 2, milliseconds(0), milliseconds(0)},
          {kBase + 100 * kMs, 2, milliseconds(0), milliseconds(50)},
          {kBase + 300 * kMs, 2, milliseconds(0), milliseconds(150)}}},
        {"a jump counts one second",
         {{kBase, 1, milliseconds(0), milliseconds(0)},
          {kBase + 3600000 * kMs, 1, milliseconds(0), milliseconds(1000)},
          {kBase + 3600100 * kMs, 1, milliseconds(0), milliseconds(1100)}}},
        {"time going back waits nothing",
         {{kBase, 1, milliseconds(0), milliseconds(0)},
          {kBase - 500 * kMs, 1, milliseconds(0), milliseconds(0)},
          {kBase - 400 * kMs, 1, milliseconds(0), milliseconds(100)}}},
        {"far behind moves the anchor",
         {{kBase, 1, milliseconds(0), milliseconds(0)},
          {kBase + 100 * kMs, 1, milliseconds(1500), milliseconds(1500)},
          {kBase + 200 * kMs, 1, milliseconds(1500), milliseconds(1600)}}},
        {"a little behind keeps it",
         {{kBase, 1, milliseconds(0), milliseconds(0)},
          {kBase + 100 * kMs, 1, milliseconds(900), milliseconds(100)},
          {kBase + 200 * kMs, 1, milliseconds(900), milliseconds(200)}}},
        {"no pacing",
         {{kBase, 0, milliseconds(0), milliseconds(0)},
          {kBase + 100 * kMs, -1, milliseconds(3), milliseconds(3)},
          {kBase + 200 * kMs, nan, milliseconds(4), milliseconds(4)},
          {kBase + 300 * kMs, inf, milliseconds(5), milliseconds(5)}}},
    };
    for (const Case& c : cases) {
        Pacer pacer;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const auto due = pacer.Schedule(s.capture_ns, s.rate, t0 + s.now);
            EXPECT_EQ(std::chrono::duration_cast<milliseconds>(due - t0).count(), s.due.count())
                << c.name << ", frame " << i;
        }
    }

    Pacer pacer;
    pacer.Schedule(kBase, 1, t0);
    pacer.Schedule(kBase + 500 * kMs, 1, t0);
    pacer.Reanchor();
    EXPECT_EQ(pacer.Schedule(kBase + 900 * kMs, 1, t0 + milliseconds(10)), t0 + milliseconds(10));
    EXPECT_EQ(pacer.Schedule(kBase + 1000 * kMs, 1, t0 + milliseconds(10)), t0 + milliseconds(110));
}

}  // namespace
