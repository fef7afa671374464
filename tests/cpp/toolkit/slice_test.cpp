// A slice replays to exactly the frames it was cut for, with the device
// information that came before them.
#include <gtest/gtest.h>

#include <atomic>

#include "toolkit/recording_slice.h"
#include "toolkit/recording_survey.h"
#include "toolkit/toolkit_support.h"

namespace {

using namespace toolkit_test;
using kalvix::devlib::CaptureWriterOptions;
using kalvix::toolkit::MakeSourceFilter;
using kalvix::toolkit::SliceRecording;

// A half-open range of frame indexes, not frame counters, among the frames that pass the sender
// filter. Range{4, 5} is the single frame with counter 5. Its infos are {7}, because the device
// information in effect when the range begins belongs to the slice, while the older 6 does not.
struct Range {
    int64_t first;
    int64_t stop;
    CaptureWriterOptions::Format format;
    std::vector<uint32_t> infos;  // device information numbers the slice replays
};

class SliceReplays : public ::testing::TestWithParam<Range> {};

// Plays the whole recording, cuts the range, plays the cut and compares it with the same stretch
// of the first playback.
TEST_P(SliceReplays, ExactlyTheChosenFrames) {
    const Range& r = GetParam();
    ScratchDir dir;
    const std::string path = dir.File("troubled.pcap");
    WriteTroubled(path);
    // Playback and slice must use the same sender, or the indexes in the range would count
    // different frames.
    const std::string sender = "10.20.30.40";
    Observer whole;
    PlayAll(path, whole, sender);
    const std::vector<CloudSeen> all = whole.Clouds();
    // Keeps the iterators taken from `all` below within bounds.
    ASSERT_LE(r.stop, static_cast<int64_t>(all.size()));

    const std::string cut = dir.File("cut.pcapng");
    const auto summary = SliceRecording(path, MakeSourceFilter(sender, 0, 0, 0), r.first, r.stop, cut, r.format);
    EXPECT_EQ(summary.frames, static_cast<uint64_t>(r.stop - r.first));

    Observer part;
    PlayAll(cut, part);  // no sender filter: only the sensor's datagrams were kept
    const std::vector<CloudSeen> expected(all.begin() + r.first, all.begin() + r.stop);
    // CloudSeen's comparison covers stamp, counter, label, point count, temperature and digest. It
    // leaves out incomplete_so_far, a running count that starts afresh in the slice.
    EXPECT_EQ(part.Clouds(), expected);
    EXPECT_EQ(part.DeviceInfoNumbers(), r.infos);
    EXPECT_EQ(part.statistics_.back().skipped_late, 0U);

    // The cut is also surveyed, without a filter, and must show the same number of frames as
    // playback did.
    kalvix::toolkit::RecordingSurvey survey;
    ASSERT_TRUE(kalvix::toolkit::SurveyRecording(cut, MakeSourceFilter("", 0, 0, 0), nullptr, survey));
    ASSERT_EQ(survey.frames.size(), expected.size());
}

// With the sender filtered, frames are counters 1, 2, 3, 4, 5, 6, 200, 9;
// device information 6 precedes frame 0, 7 frame 4, 8 frame 7.
INSTANTIATE_TEST_SUITE_P(Ranges, SliceReplays,
                         ::testing::Values(Range{0, 8, CaptureWriterOptions::Format::Pcap, {6, 7, 8}},
                                           Range{1, 3, CaptureWriterOptions::Format::PcapNg, {6}},
                                           Range{3, 5, CaptureWriterOptions::Format::Pcap, {6, 7}},
                                           Range{4, 5, CaptureWriterOptions::Format::PcapNg, {7}},
                                           Range{7, 8, CaptureWriterOptions::Format::Pcap, {8}}));

// The recording holds three frames, so the first two calls fail for the range itself: 2 to 2 is
// empty and -1 lies before the first frame. A folder that does not exist is reported as a
// runtime_error instead.
TEST(Slice, RefusesAnEmptyRangeAndAnUnwritableOutput) {
    ScratchDir dir;
    const std::string path = dir.File("simple.pcap");
    WriteSimple(path, 3, 100, 100 * kMs);
    const auto filter = MakeSourceFilter("", 0, 0, 0);
    EXPECT_THROW(SliceRecording(path, filter, 2, 2, dir.File("a.pcap"), CaptureWriterOptions::Format::Pcap),
                 std::invalid_argument);
    EXPECT_THROW(SliceRecording(path, filter, -1, 2, dir.File("a.pcap"), CaptureWriterOptions::Format::Pcap),
                 std::invalid_argument);
    EXPECT_THROW(
        SliceRecording(path, filter, 0, 1, dir.File("no/such/folder/a.pcap"), CaptureWriterOptions::Format::Pcap),
        std::runtime_error);
}

// The same flag is passed twice. While it is false the slice runs to its end; set before the
// second call, it must end the work early and be reported in the summary, not thrown. The frame
// count is only required to stay below 40.
TEST(Slice, StopsWhenCancelled) {
    ScratchDir dir;
    const std::string path = dir.File("long.pcap");
    WriteSimple(path, 40, 890, 100 * kMs);
    const auto filter = MakeSourceFilter("", 0, 0, 0);
    std::atomic<bool> cancel{false};
    EXPECT_FALSE(
        SliceRecording(path, filter, 0, 40, dir.File("a.pcap"), CaptureWriterOptions::Format::Pcap, &cancel).cancelled);
    cancel = true;
    const auto cut =
        SliceRecording(path, filter, 0, 40, dir.File("b.pcap"), CaptureWriterOptions::Format::Pcap, &cancel);
    EXPECT_TRUE(cut.cancelled);
    EXPECT_LT(cut.frames, 40U);
}

}  // namespace
