// The survey must see a recording exactly as playback does: the same frames
// with the same stamps and point counts, the same counters, and each frame's
// completeness by the assembler's rule.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <ostream>

#include "devicelib/writer/capture_writer.h"
#include "toolkit/recording_survey.h"
#include "toolkit/toolkit_support.h"

namespace {

using namespace toolkit_test;
using kalvix::toolkit::MakeSourceFilter;
using kalvix::toolkit::RecordingSurvey;
using kalvix::toolkit::SurveyRecording;

// One filter setting and what it should leave. The length of `complete` also fixes the number of
// frames expected. `name` becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct Case {
    const char* name;
    std::string sender;
    kalvix::LidarType type;
    std::vector<bool> complete;  // expected, frame by frame
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages;
// without it the parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Carries the parameter and no state of its own; both parameterised tests below run once for each
// filter.
class SurveyMatchesPlayback : public ::testing::TestWithParam<Case> {};

// Surveys and plays the same file under the same sender and type, then compares frame by frame and
// counter by counter. Playback serves as the reference, except for completeness, which a delivered
// cloud does not state and which therefore comes from the case.
TEST_P(SurveyMatchesPlayback, FrameForFrameAndCounterForCounter) {
    const Case& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.File("troubled.pcap");
    WriteTroubled(path);

    RecordingSurvey survey;
    ASSERT_TRUE(SurveyRecording(path, MakeSourceFilter(c.sender, 0, 0, static_cast<int>(c.type)), nullptr, survey));
    Observer observer;
    PlayAll(path, observer, c.sender, c.type);

    const std::vector<CloudSeen> clouds = observer.Clouds();
    // Must hold before the loop, which indexes both lists with one counter.
    ASSERT_EQ(survey.frames.size(), clouds.size());
    std::vector<bool> complete;
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        EXPECT_EQ(survey.frames[i].stamp_ns, clouds[i].stamp) << "frame " << i;
        EXPECT_EQ(survey.frames[i].returns, clouds[i].points) << "frame " << i;
        complete.push_back(survey.frames[i].complete);
    }
    // Compared as a whole, so that a failure prints the full pattern and not just the first frame
    // that differs.
    EXPECT_EQ(complete, c.complete);

    // The last statistics the observer received, so the totals after playback rather than an
    // earlier report.
    const kalvix::DeviceStatistics& played = observer.statistics_.back();
    const kalvix::DeviceStatistics& s = survey.stats;
    EXPECT_EQ(s.packets_seen, played.packets_seen);
    EXPECT_EQ(s.packets_accepted, played.packets_accepted);
    EXPECT_EQ(s.skipped_address, played.skipped_address);
    EXPECT_EQ(s.skipped_bad_datagram, played.skipped_bad_datagram);
    EXPECT_EQ(s.skipped_crc, played.skipped_crc);
    EXPECT_EQ(s.skipped_late, played.skipped_late);
    EXPECT_EQ(s.frames_delivered, played.frames_delivered);
    EXPECT_EQ(s.frames_incomplete, played.frames_incomplete);
    EXPECT_EQ(s.device_infos_delivered, played.device_infos_delivered);
    EXPECT_EQ(s.capture_errors, played.capture_errors);

    ASSERT_TRUE(survey.have_device_info);
    // Device information 6, 7 and 8 comes before the frames of counters 1, 5 and 9: each a change, in
    // effect from the frame that begins next.
    ASSERT_EQ(survey.device_info_changes.size(), 3U);
    EXPECT_EQ(survey.device_info_changes[0].first_frame, 0U);
    EXPECT_EQ(survey.device_info_changes[1].info.number, 7U);
    EXPECT_EQ(survey.device_info_changes[2].info.number, 8U);
    // first_frame is an index into survey.frames and moves with the filter: the frame with counter
    // 9 is at index 7 for the sender alone but at 6 when only KL32 is kept. Looking up the counter
    // through the index lets one expectation serve each case.
    EXPECT_EQ(survey.frames[survey.device_info_changes[2].first_frame].counter, 9U);
    EXPECT_EQ(survey.frames[survey.device_info_changes[1].first_frame].counter, 5U);
    EXPECT_EQ(survey.first_device_info.number, 6U);
    EXPECT_EQ(survey.last_device_info.number, 8U);
    EXPECT_EQ(survey.last_device_info.ps_version, "ps-1.2.8");
    EXPECT_EQ(survey.device_infos, observer.DeviceInfoNumbers().size());
}

// Counters 1, 2, 3, 4, 5, (6), 200, 9: 2 misses a packet, 4 and 9 lack their
// last flag; the foreign sender's frame 77 interrupts frame 3 unless the
// sender is filtered, leaving 3's first part incomplete and its second part
// late.
INSTANTIATE_TEST_SUITE_P(
    Filters, SurveyMatchesPlayback,
    ::testing::Values(
        Case{"sender", "10.20.30.40", kalvix::LidarType::Any, {true, false, true, false, true, true, true, false}},
        Case{"KL32_only", "10.20.30.40", kalvix::LidarType::KL32, {true, false, true, false, true, true, false}},
        Case{"everything",
             "",
             kalvix::LidarType::Any,
             {true, false, false, true, false, false, true, true, true, false}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Every sender is listed whichever one the filter keeps, and each one's
// frames are those a survey keeping only that sender finds.
TEST_P(SurveyMatchesPlayback, ListsEverySenderWithTheFramesItAloneWouldGive) {
    // Surveys the file once with the case's filter and then once per listed sender, keeping only
    // that one, and compares the frame counts. The model filter stays the same throughout, so only
    // the choice of sender varies.
    const Case& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.File("troubled.pcap");
    WriteTroubled(path);
    const int model = static_cast<int>(c.type);
    RecordingSurvey survey;
    ASSERT_TRUE(SurveyRecording(path, MakeSourceFilter(c.sender, 0, 0, model), nullptr, survey));
    // Two senders are expected even where the filter keeps just one, so the list must be gathered
    // from datagrams the filter turns away too.
    ASSERT_EQ(survey.senders.size(), 2U);
    EXPECT_EQ(survey.senders[0].address, SensorAddress());
    EXPECT_EQ(survey.senders[1].address, kalvix::devlib::ParseIpv4("10.20.30.99"));
    EXPECT_EQ(survey.senders[1].point_datagrams, 1U);
    // These are destination ports, one for points and one for device information; the vectors
    // compare in order, points first.
    EXPECT_EQ(survey.senders[0].ports, (std::vector<uint16_t>{kPointPort, kInfoPort}));
    EXPECT_TRUE(survey.senders[0].have_device_info);
    // 6 matches the number of the first device information in the file, not that of the last, 8.
    EXPECT_EQ(survey.senders[0].serial, 6U);
    EXPECT_FALSE(survey.senders[1].have_device_info);
    for (const kalvix::toolkit::SenderSummary& sender : survey.senders) {
        RecordingSurvey alone;
        const std::string address = kalvix::devlib::FormatIpv4(sender.address);
        ASSERT_TRUE(SurveyRecording(path, MakeSourceFilter(address, 0, 0, model), nullptr, alone));
        EXPECT_EQ(sender.frames, alone.frames.size()) << address;
        // Guards the index below and shows that narrowing the filter to one sender does not
        // shorten the list. The second sender's count must then also be the same whichever sender
        // was kept.
        ASSERT_EQ(alone.senders.size(), survey.senders.size());
        EXPECT_EQ(alone.senders[1].frames, survey.senders[1].frames);
    }
}

// Cuts 100 bytes off the end of a good recording. Neither survey nor playback may give up on it:
// both have to report the same number of frames and of capture errors, with the last frame present
// but incomplete and the survey naming a problem at the end.
TEST(Survey, TruncatedFileCountsTheDamageAndKeepsWhatCameBefore) {
    ScratchDir dir;
    const std::string path = dir.File("cut.pcap");
    WriteSimple(path, 3, 200, 100 * kMs);
    {
        std::ifstream in(path, std::ios::binary);
        // The whole file has to be in memory before the next line opens the same path, since that
        // truncates it. The extra parentheses keep this from being parsed as a function
        // declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The size is unsigned, so the recording must be longer than the 100 bytes taken off. Both
        // streams close at the end of this block, which flushes the shortened file before the
        // survey reads it.
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 100));
    }
    RecordingSurvey survey;
    ASSERT_TRUE(SurveyRecording(path, MakeSourceFilter("", 0, 0, 0), nullptr, survey));
    Observer observer;
    PlayAll(path, observer);
    EXPECT_EQ(survey.frames.size(), observer.Clouds().size());
    EXPECT_FALSE(survey.frames.back().complete);
    EXPECT_FALSE(survey.end_problem.empty());
    EXPECT_EQ(survey.stats.capture_errors, observer.statistics_.back().capture_errors);
}

// Two kinds of refusal: a file that is missing or no capture raises CaptureError from the survey,
// while a bad filter value raises invalid_argument from MakeSourceFilter, before a file is
// involved. 70000 exceeds the 16-bit range of ports; 0, used throughout these tests, is accepted
// and sets no restriction.
TEST(Survey, RefusesWhatIsNotACaptureAndBadArguments) {
    ScratchDir dir;
    const std::string path = dir.File("text.pcap");
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the survey opens the file.
    std::ofstream(path) << "not a capture at all, just some text";
    RecordingSurvey survey;
    EXPECT_THROW(SurveyRecording(path, MakeSourceFilter("", 0, 0, 0), nullptr, survey), kalvix::devlib::CaptureError);
    EXPECT_THROW(SurveyRecording(dir.File("missing.pcap"), MakeSourceFilter("", 0, 0, 0), nullptr, survey),
                 kalvix::devlib::CaptureError);
    EXPECT_THROW(MakeSourceFilter("", 70000, 0, 0), std::invalid_argument);
    EXPECT_THROW(MakeSourceFilter("", 0, -1, 0), std::invalid_argument);
    EXPECT_THROW(MakeSourceFilter("", 0, 0, 5), std::invalid_argument);
}

// The flag is set before the call, so the outcome does not depend on timing. Cancelling shows as a
// false return and not as an exception; what the survey holds by then is left open.
TEST(Survey, StopsWhenCancelled) {
    ScratchDir dir;
    const std::string path = dir.File("long.pcap");
    WriteSimple(path, 40, 890, 100 * kMs);
    std::atomic<bool> cancel{true};
    RecordingSurvey survey;
    EXPECT_FALSE(SurveyRecording(path, MakeSourceFilter("", 0, 0, 0), &cancel, survey));
}

}  // namespace
