/*
 * Writes capture files with CaptureWriter, or with the kalvix-sim program, and checks the result
 * from outside: tcpdump and tshark read some files back, while others are taken apart byte by byte
 * here. TempDir gives each test its own scratch folder, and SimulatorTest adds the path of the
 * simulator to it. A writer is closed, or goes out of scope, before its file is read, since
 * records may still sit in its buffer. Tests that need a program which is not there skip instead
 * of failing.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicelib/protocol/wire.h"
#include "devicelib/writer/capture_writer.h"
#include "shell.h"
#include "support/size_limit.h"

namespace kalvix::devlib {
namespace {

namespace fs = std::filesystem;
using Format = CaptureWriterOptions::Format;
using Link = CaptureWriterOptions::Link;

using testing::ShellResult;

// stdout and stderr together.
ShellResult Shell(const std::string& command) { return testing::RunCommand(command + " 2>&1"); }

// The shell's own lookup sets the exit status, so the tool is found on the same PATH that will
// later run it.
bool HaveTool(const std::string& name) { return Shell("command -v " + name).status == 0; }

// Counts matches that do not overlap: the search resumes after the whole word, so "aa" is found
// once in "aaa". The word must not be empty, or the search would never move on.
std::size_t CountOf(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) {
        ++n;
    }
    return n;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check a size, a
// count or a fingerprint before they trust a comparison.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, hence a string of our own that it can
        // write to. The folder is new, so tests running at the same time do not share files.
        std::string pattern = (fs::temp_directory_path() / "kalvix-protocol-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Takes an error code so that a failed removal neither throws nor fails a test that has
        // otherwise passed. After a failed SetUp dir_ is still empty, and nothing is removed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

struct LinkCase {
    Link link;
    const char* name;
    // Searched for as a substring, so the trailing space in "LINUX_SLL " matters: without it the
    // entry would also accept LINUX_SLL2. The VLAN entry shares EN10MB with plain Ethernet because
    // the tag lies inside the frame.
    const char* tcpdump_link;  // how tcpdump names the link type
};
const LinkCase kLinks[] = {
    {Link::Ethernet, "ethernet", "EN10MB"},
    {Link::EthernetVlan, "vlan", "EN10MB"},
    {Link::LinuxSll, "sll", "LINUX_SLL "},
    {Link::LinuxSll2, "sll2", "LINUX_SLL2"},
    {Link::RawIp, "raw", "RAW"},
    {Link::Ipv4, "ipv4", "IPV4"},
    {Link::Null, "null", "NULL"},
    {Link::Loop, "loop", "LOOP"},
};

// Payload lengths that exercise an empty datagram, an odd byte in the UDP
// checksum and the largest datagram of the format.
const std::size_t kPayloads[] = {0, 1, 77, wire::kMaxDatagram};

using WriterTest = TempDir;

// Covers 2 formats, 2 time resolutions and 8 link types, 32 files in all, each with one datagram
// per entry of kPayloads. That is why the counts below are 4.
TEST_F(WriterTest, EveryFormatAndLinkReadsCleanlyInTcpdump) {
    if (!HaveTool("tcpdump")) {
        GTEST_SKIP() << "tcpdump is not installed";
    }
    const UdpEndpoints ep{ParseIpv4("192.168.1.201"), ParseIpv4("192.168.1.100"), 47100, 47101};
    std::vector<uint8_t> payload(wire::kMaxDatagram);
    // Varied bytes make the checksums depend on where each byte sits; a constant payload would
    // hide swapped or shifted bytes.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 31 + 3);
    }
    for (const Format format : {Format::Pcap, Format::PcapNg}) {
        for (const bool nano : {false, true}) {
            for (const LinkCase& lc : kLinks) {
                const std::string label =
                    std::string(format == Format::Pcap ? "pcap" : "pcapng") + (nano ? "-ns-" : "-us-") + lc.name;
                SCOPED_TRACE(label);
                const fs::path path = dir_ / (label + ".cap");
                CaptureWriterOptions o;
                o.format = format;
                o.nanosecond = nano;
                o.link = lc.link;
                {
                    CaptureWriter w(path.string(), o);
                    // The last digits, 789, are below a microsecond and show whether a file keeps
                    // nanoseconds. Each step adds 1 ms and 1 ns, so the fourth record is 3000003
                    // ns later, at .126456792.
                    uint64_t t = 1767225600123456789ULL;
                    for (const std::size_t n : kPayloads) {
                        w.WriteUdp(t, ep, payload.data(), n);
                        t += 1000001;
                    }
                    // Must come before tcpdump runs, so that the records still buffered are in the
                    // file.
                    w.Close();
                }
                // -vv makes tcpdump verify the IPv4 and UDP checksums.
                const ShellResult r =
                    Shell("tcpdump -nn -vv -tt --time-stamp-precision=nano -r '" + path.string() + "'");
                ASSERT_EQ(r.status, 0) << r.output;
                EXPECT_NE(r.output.find(std::string("link-type ") + lc.tcpdump_link), std::string::npos) << r.output;
                // One match per payload length, the empty datagram included. Addresses, ports and
                // a verified UDP checksum stand in one string, so they must hold for the same
                // packet.
                EXPECT_EQ(CountOf(r.output, "192.168.1.201.47100 > 192.168.1.100.47101: [udp sum ok] UDP"), 4U)
                    << r.output;
                EXPECT_EQ(CountOf(r.output, "ttl 64"), 4U) << r.output;
                EXPECT_EQ(CountOf(r.output, "flags [DF]"), 4U) << r.output;
                EXPECT_EQ(CountOf(r.output, "bad"), 0U) << r.output;
                // The largest payload: an IPv4 packet of 1500 bytes less 20 for the IPv4 header
                // and 8 for UDP.
                EXPECT_NE(r.output.find("length 1472"), std::string::npos) << r.output;
                // The first record. A microsecond file drops the last three digits rather than
                // rounding: .123456789 reads back as .123456000, not .123457000.
                EXPECT_NE(r.output.find(nano ? "1767225600.123456789" : "1767225600.123456000"), std::string::npos)
                    << r.output;
                // The last record, which shows that the small steps between records survive:
                // 123456789 + 3 * 1000001 = 126456792.
                EXPECT_NE(r.output.find(nano ? "1767225600.126456792" : "1767225600.126456000"), std::string::npos)
                    << r.output;
                // The link type is the same as for plain Ethernet, so only the link header that -e
                // prints tells whether the tag was written.
                if (lc.link == Link::EthernetVlan) {
                    const ShellResult e = Shell("tcpdump -nn -e -r '" + path.string() + "'");
                    EXPECT_EQ(CountOf(e.output, "vlan 100"), 4U) << e.output;
                }
            }
        }
    }
}

TEST_F(WriterTest, TsharkFindsNoProblems) {
    if (!HaveTool("tshark")) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const UdpEndpoints ep{ParseIpv4("10.1.2.3"), ParseIpv4("10.1.2.4"), 5000, 6000};
    // An odd length, so the UDP checksum has a last byte without a partner. With the 8-byte header
    // it gives the UDP length of 341 expected below.
    const std::vector<uint8_t> payload(333, 0xA5);
    for (const LinkCase& lc : kLinks) {
        SCOPED_TRACE(lc.name);
        const fs::path path = dir_ / (std::string(lc.name) + ".pcapng");
        CaptureWriterOptions o;
        o.format = Format::PcapNg;
        o.link = lc.link;
        {
            CaptureWriter w(path.string(), o);
            for (int i = 0; i < 3; ++i) {
                w.WriteUdp(1767225600000000000ULL + i, ep, payload.data(), payload.size());
            }
        }  // closed by the destructor
        // The two options turn on checksum verification, and a status of 1 means a good checksum.
        // The tab-separated fields let one string check both checksums, the IPv4 identification
        // and the UDP length of a record.
        const ShellResult r = Shell("tshark -n -r '" + path.string() +
                                    "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE"
                                    " -T fields -e ip.checksum.status -e udp.checksum.status -e ip.id -e udp.length");
        ASSERT_EQ(r.status, 0) << r.output;
        // Each link type opens a new writer, so the identification has to start again at 0 for
        // each file and rise by one per datagram.
        EXPECT_EQ(CountOf(r.output, "1\t1\t0x0000\t341"), 1U) << r.output;
        EXPECT_EQ(CountOf(r.output, "1\t1\t0x0001\t341"), 1U) << r.output;
        EXPECT_EQ(CountOf(r.output, "1\t1\t0x0002\t341"), 1U) << r.output;
    }
}

TEST_F(WriterTest, SnaplenCutsRecordsButKeepsTheirLength) {
    CaptureWriterOptions o;
    // Shorter than the first frame, which has 142 bytes, and longer than the second, which has 3,
    // so one file shows both a cut and an uncut record.
    o.snaplen = 60;
    const fs::path path = dir_ / "short.pcap";
    {
        CaptureWriter w(path.string(), o);
        const std::vector<uint8_t> payload(100, 1);
        w.WriteUdp(1000000000ULL, UdpEndpoints{1, 2, 3, 4}, payload.data(), payload.size());
        const uint8_t frame[] = {1, 2, 3};
        w.WriteFrame(2000000000ULL, frame, sizeof frame);
    }
    const auto bytes = ReadFile(path);
    // File header, then a record header with 60 bytes kept of the first frame, then a record
    // header with the whole second frame: 119 bytes. The second record therefore starts at 24 + 16
    // + 60 = 100.
    ASSERT_EQ(bytes.size(), 24U + 16U + 60U + 16U + 3U);
    // Assembles the value from its lowest byte up, so the test pins the file to little-endian
    // order whatever the order of the host.
    auto u32 = [&](std::size_t at) {
        return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    // The magic number of a classic pcap file with microsecond stamps, which the default options
    // are expected to give.
    EXPECT_EQ(u32(0), 0xA1B2C3D4U);
    EXPECT_EQ(u32(16), 60U);   // snaplen
    EXPECT_EQ(u32(20), 1U);    // Ethernet
    EXPECT_EQ(u32(24), 1U);    // seconds
    EXPECT_EQ(u32(32), 60U);   // captured
    EXPECT_EQ(u32(36), 142U);  // on the wire: 14 + 20 + 8 + 100
    // Captured and original length agree for a frame below the limit: it is neither cut nor
    // padded.
    EXPECT_EQ(u32(100 + 8), 3U);
    EXPECT_EQ(u32(100 + 12), 3U);
    EXPECT_EQ(bytes.back(), 3);
}

// A file that cannot grow (a full disk; here a file size limit, which fails
// writes the same way) ends with the last whole record that reached it:
// standard tools read it to its end, and the writer says how many records
// it holds. The limits fall inside the file header, inside the first
// buffer written out and inside a later one.
TEST_F(WriterTest, AFileThatCannotGrowKeepsItsWholeRecords) {
    if (!HaveTool("tshark")) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::vector<uint8_t> payload(1000, 0x5A);
    for (const Format format : {Format::Pcap, Format::PcapNg}) {
        // The 4000 records come to 4232000 bytes in pcap and 4304000 in pcapng, above the largest
        // limit, so a write must fail in each case.
        for (const long limit : {20L, 300000L, 2500000L}) {
            const std::string label = std::string(format == Format::Pcap ? "pcap-" : "pcapng-") + std::to_string(limit);
            SCOPED_TRACE(label);
            const fs::path path = dir_ / (label + ".cap");
            const std::string report = support::ReportUnderFileSizeLimit(limit, [&]() -> std::string {
                // Contains no failure text, so a run in which nothing failed is caught by the
                // count of 2 below.
                std::string outcome = "no failure";
                // Two levels, because RecordsInFile needs a writer that was built. A constructor
                // that threw would land in the outer catch and name the failure once, so the count
                // of 2 also demands that opening succeeds even where the header cannot be stored.
                try {
                    CaptureWriterOptions o;
                    o.format = format;
                    CaptureWriter w(path.string(), o);
                    try {
                        for (int i = 0; i < 4000; ++i) {
                            w.WriteUdp(1767225600000000000ULL + static_cast<uint64_t>(i) * 1000,
                                       UdpEndpoints{1, 2, 3, 4}, payload.data(), payload.size());
                        }
                        // Pushes out what is still buffered, so a limit not yet met during the
                        // loop shows up here as an exception, where the record count can still be
                        // asked for.
                        w.Flush();
                    } catch (const std::runtime_error& e) {
                        outcome = std::to_string(w.RecordsInFile()) + " " + e.what();
                        // A writer that has failed must stay failed and repeat the same message.
                        // Taking another record could leave a gap or a broken record in the file.
                        try {
                            w.WriteUdp(0, UdpEndpoints{}, payload.data(), 1);
                            outcome += " | wrote after the failure";
                        } catch (const std::runtime_error& again) {
                            outcome += std::string(" | ") + again.what();
                        }
                    }
                } catch (const std::runtime_error& e) {
                    outcome = std::string("0 ") + e.what();
                }
                return outcome;
            });

            const std::string failure = path.string() + ": write failed: File too large";
            ASSERT_EQ(CountOf(report, failure), 2U) << report;  // the failure, then the same for the write after it
            // The report starts with the record count, and stoull stops at the space after it.
            const auto records = std::stoull(report);
            const auto size = fs::file_size(path);
            EXPECT_LE(size, static_cast<uintmax_t>(limit));
            if (limit < 24) {
                EXPECT_EQ(size, 0U);  // not even the file header fitted
                continue;
            }
            // Ethernet, IPv4, UDP and payload in a record header, or in a block padded to 4 bytes.
            const std::size_t record = format == Format::Pcap ? 16 + 1042 : 32 + 1044;
            // A pcap file starts with one fixed header of 24 bytes; a pcapng file starts with a
            // section header block of 28 and an interface block of 32.
            const std::size_t header = format == Format::Pcap ? 24 : 28 + 32;
            // An exact match leaves no room for part of a record. At a limit of 300000, for
            // example, 283 pcap records end at 24 + 283 * 1058 = 299438, and a 284th would not
            // fit.
            EXPECT_EQ(size, header + records * record);
            // Matters for the largest limit: a pcap file there must be larger than 2500000 -
            // 1048576 - 1058 = 1450366 bytes. At 300000 it holds for a file of any size.
            EXPECT_GT(size + record + 1048576U, static_cast<uintmax_t>(limit));  // at most one buffer lost
            // tshark complains of a record cut short, and counts the records.
            const ShellResult r = Shell("tshark -n -r '" + path.string() + "' -T fields -e frame.number | tail -n 2");
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output.find("cut short"), std::string::npos) << r.output;
            // Takes the last line: the search starts before the final newline. In "282\n283\n" it
            // finds the newline at 3 and yields "283\n". With a single line nothing is found, and
            // npos + 1 wraps to 0, which takes the whole text.
            EXPECT_EQ(r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1), std::to_string(records) + "\n")
                << r.output;
        }
    }
}

// A datagram cut short on receipt keeps its whole length in its headers and
// its record, as a capture with a small snap length does.
TEST_F(WriterTest, CutDatagramKeepsItsLength) {
    if (!HaveTool("tshark")) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::vector<uint8_t> payload(1536, 0x11);
    for (const Format format : {Format::Pcap, Format::PcapNg}) {
        SCOPED_TRACE(format == Format::Pcap ? "pcap" : "pcapng");
        const fs::path path = dir_ / (format == Format::Pcap ? "cut.pcap" : "cut.pcapng");
        {
            CaptureWriterOptions o;
            o.format = format;
            CaptureWriter w(path.string(), o);
            // The last argument is the length the datagram had on the wire. 2464 of its 4000 bytes
            // are missing, so no checksum over the whole payload can be formed, and the header has
            // to say that there is none.
            w.WriteUdp(1767225600000000000ULL, UdpEndpoints{0x7F010101, 0x7F000001, 5000, 47100}, payload.data(),
                       payload.size(), 4000);
            // A whole datagram after the cut one must again carry a checksum and plain lengths: 64
            // + 8 = 72 for UDP, 92 for IPv4 and 106 for the frame.
            w.WriteUdp(1767225600000001000ULL, UdpEndpoints{0x7F010101, 0x7F000001, 5000, 47100}, payload.data(), 64);
            // A wire length of 9 below the 10 bytes handed over is a contradiction and must be
            // refused.
            EXPECT_THROW(w.WriteUdp(0, UdpEndpoints{}, payload.data(), 10, 9), std::invalid_argument);
            w.Close();
        }
        const ShellResult r = Shell("tshark -n -r '" + path.string() +
                                    "' -o udp.check_checksum:TRUE -T fields -e frame.len -e frame.cap_len"
                                    " -e ip.len -e udp.length -e udp.checksum.status");
        ASSERT_EQ(r.status, 0) << r.output;
        // 14 + 20 + 8 + 4000 on the wire, 14 + 20 + 8 + 1536 kept, no checksum (3: not present).
        EXPECT_NE(r.output.find("4042\t1578\t4028\t4008\t3\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("106\t106\t92\t72\t1\n"), std::string::npos) << r.output;
    }
}

// The writer does not create missing parent folders; the constructor throws, and its message has
// to carry the path so a user can tell which file was meant.
TEST_F(WriterTest, UnwritablePathNamesIt) {
    const std::string path = (dir_ / "no-such-folder" / "x.pcap").string();
    try {
        CaptureWriter w(path, CaptureWriterOptions{});
        FAIL() << "opened " << path;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST_F(WriterTest, WriteAfterCloseThrows) {
    CaptureWriter w((dir_ / "c.pcap").string(), CaptureWriterOptions{});
    w.Close();
    const uint8_t b = 0;
    EXPECT_THROW(w.WriteUdp(0, UdpEndpoints{}, &b, 1), std::runtime_error);
    // Closing twice is allowed.
    EXPECT_NO_THROW(w.Close());
}

TEST(Ipv4Text, ParseAndFormat) {
    // The first number of the text goes into the highest byte: 192, 168, 1 and 201 are C0, A8, 01
    // and C9.
    EXPECT_EQ(ParseIpv4("192.168.1.201"), 0xC0A801C9U);
    EXPECT_EQ(ParseIpv4("0.0.0.0"), 0U);
    EXPECT_EQ(ParseIpv4("255.255.255.255"), 0xFFFFFFFFU);
    EXPECT_EQ(FormatIpv4(0xC0A801C9U), "192.168.1.201");
    EXPECT_EQ(FormatIpv4(0x0A000001U), "10.0.0.1");
    // The parser takes exactly four decimal numbers up to 255 and nothing around them. Leading
    // zeros, blanks, signs and a prefix length are errors, not things to be skipped.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.1000", "01.2.3.4", "1..2.3", " 1.2.3.4",
                            "1.2.3.4 ", "1.2.3.-4", "a.b.c.d", "1.2.3.4/24", "1.2.3."}) {
        EXPECT_THROW(ParseIpv4(bad), std::invalid_argument) << '"' << bad << '"';
    }
}

// --- the simulator -----------------------------------------------------------

std::string SimulatorPath() {
    // The environment variable wins over the build folder; set but empty, it counts as not set.
    if (const char* env = std::getenv("KALVIX_SIM"); env != nullptr && *env != '\0') {
        return env;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // An empty path makes SimulatorTest skip.
    if (ec) {
        return {};
    }
    // <build>/tests/cpp/protocol_tests -> <build>/kalvix-sim
    return (self.parent_path().parent_path().parent_path() / "kalvix-sim").string();
}

// Just enough of a classic pcap reader for the simulator's Ethernet output.
struct Packet {
    uint64_t time_ns;
    uint16_t dst_port;
    std::vector<uint8_t> payload;
};

// Stops at the first record that is cut off or too short and returns what it has so far, without
// an error; callers notice by the number of packets. Payloads are copied, so they outlive the
// bytes passed in.
std::vector<Packet> ReadEthernetPcap(const std::vector<uint8_t>& b) {
    std::vector<Packet> out;
    auto u32 = [&](std::size_t at) {
        return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
    };
    // Accepts little-endian files with nanosecond stamps and link type 1, Ethernet. A microsecond
    // file gives no packets, so a recording to be read here needs --nanosecond.
    if (b.size() < 24 || u32(0) != 0xA1B23C4DU || u32(20) != 1) {
        return out;
    }
    std::size_t at = 24;
    while (at + 16 <= b.size()) {
        const uint32_t caplen = u32(at + 8);
        // 42 is the Ethernet, IPv4 and UDP headers together, 14 + 20 + 8. Shorter records would
        // make the port and payload reads below run past the frame.
        if (at + 16 + caplen > b.size() || caplen < 42) {
            break;
        }
        const uint8_t* f = b.data() + at + 16;
        Packet p;
        p.time_ns = uint64_t{u32(at)} * 1000000000ULL + u32(at + 4);
        // The destination port lies 2 bytes into the UDP header, at 14 + 20 + 2, with its high
        // byte first. This takes an IPv4 header without options and no VLAN tag.
        p.dst_port = static_cast<uint16_t>(f[36] << 8 | f[37]);
        p.payload.assign(f + 42, f + caplen);
        out.push_back(std::move(p));
        at += 16 + caplen;
    }
    return out;
}

class SimulatorTest : public TempDir {
protected:
    void SetUp() override {
        // Has to run first: the scratch folder is made there, and this override hides the base
        // method.
        TempDir::SetUp();
        sim_ = SimulatorPath();
        if (sim_.empty() || !fs::exists(sim_)) {
            GTEST_SKIP() << "kalvix-sim not built (set KALVIX_SIM)";
        }
    }
    // The path is quoted, but args is left to the shell to split into words, so a value with
    // blanks would need its own quotes.
    ShellResult Sim(const std::string& args) { return Shell("'" + sim_ + "' " + args); }
    std::string sim_;
};

TEST_F(SimulatorTest, SameOptionsSameBytes) {
    const std::string common = " --frames 4 --points 700 --echoes 2 --corrupt-every 5 --device-info-every 3";
    for (const char* format : {"pcap", "pcapng"}) {
        SCOPED_TRACE(format);
        const std::string base = std::string("record --format ") + format + common;
        // The manifest names the output as given, so both runs use the same relative names.
        for (const char* run : {"a", "b"}) {
            fs::create_directories(dir_ / run);
            const ShellResult r = Shell("cd '" + (dir_ / run).string() + "' && '" + sim_ + "' " + base +
                                        " --output sim.cap --manifest sim.json");
            ASSERT_EQ(r.status, 0) << r.output;
        }
        // Differs from the other two runs in its seed, to show that the seed reaches the output.
        // Equal files would otherwise also come from a simulator that ignores it.
        const ShellResult c = Sim(base + " --seed 2 --output " + (dir_ / "c.cap").string());
        ASSERT_EQ(c.status, 0) << c.output;
        const auto a = ReadFile(dir_ / "a" / "sim.cap");
        // Two missing files would compare equal as empty vectors; a floor of 44800 bytes rules
        // that out.
        ASSERT_GT(a.size(), 4U * 700U * 16U);
        EXPECT_TRUE(a == ReadFile(dir_ / "b" / "sim.cap"));
        EXPECT_TRUE(ReadFile(dir_ / "a" / "sim.json") == ReadFile(dir_ / "b" / "sim.json"));
        EXPECT_FALSE(a == ReadFile(dir_ / "c.cap")) << "the seed changes nothing";
    }
}

// FNV-1a, 64 bits: enough to tell one file's bytes from another's.
uint64_t Fingerprint(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xCBF29CE484222325ULL;
    for (const uint8_t b : bytes) {
        // The product wraps modulo 2^64, as the hash needs. Because each step feeds on the one
        // before, the order of the bytes counts as well as their values.
        h = (h ^ b) * 0x100000001B3ULL;
    }
    return h;
}

// The simulator makes a frame from a table of what each ray meets of the
// fixed scene and casts against the moving vehicle only where a ray crosses
// its lane; larger frames cast every ray whole. Both must give the bytes
// the plain cast of every ray gave (these fingerprints are of files that
// the simulator wrote before it kept a table): a vehicle passing close
// by, pairs of echoes, rays without a return and corrupted datagrams in
// the first; more rays than the table holds in the second.
TEST_F(SimulatorTest, BytesStayThoseOfTheWholeCast) {
    struct Case {
        const char* args;
        uint64_t fingerprint;
    };
    const Case cases[] = {
        {"--frames 3 --model KL128 --points 20000 --rate 0.5 --echoes 2 --no-return-every 7 --corrupt-every 11 "
         "--seed 5",
         0x37DF24DC4125D6BEULL},
        {"--frames 1 --model KL16 --points 1100000 --rate 2 --seed 9", 0x943B39A80C5B8F43ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const fs::path path = dir_ / "golden.pcap";
        const ShellResult r = Sim(std::string("record ") + c.args + " --output " + path.string());
        ASSERT_EQ(r.status, 0) << r.output;
        // Covers the whole file, so a change to a header or a time stamp fails here just as a
        // changed point does.
        EXPECT_EQ(Fingerprint(ReadFile(path)), c.fingerprint);
    }
}

TEST_F(SimulatorTest, RecordingHoldsWhatItPromises) {
    const uint32_t frames = 6;
    const uint32_t points = 1000;  // 12 datagrams: 11 full, the last with 21
    const fs::path path = dir_ / "sim.pcap";
    const ShellResult r =
        Sim("record --nanosecond --model KL64 --frames 6 --points 1000 --rate 20 --device-info-every 4"
            " --serial 77 --first-counter 4294967294 --corrupt-every 7 --start-time 2000000000000000000"
            " --output " +
            path.string());
    ASSERT_EQ(r.status, 0) << r.output;
    const auto packets = ReadEthernetPcap(ReadFile(path));
    // 6 * 12 point datagrams and 2 of device information, 74 in all.
    ASSERT_EQ(packets.size(), frames * 12U + 2U);

    std::vector<uint32_t> points_per_frame(frames, 0);
    uint32_t device_infos = 0;
    uint32_t bad_crc = 0;
    uint64_t previous_time = 0;
    for (std::size_t n = 0; n < packets.size(); ++n) {
        const Packet& p = packets[n];
        SCOPED_TRACE(n);
        EXPECT_GE(p.time_ns, previous_time);
        previous_time = p.time_ns;
        wire::PacketHeader h;
        const wire::DecodeStatus st = wire::DecodeHeader(p.payload.data(), p.payload.size(), h);
        if (st == wire::DecodeStatus::BadCrc) {
            // The simulator flips a byte of the last point record only, so
            // the header still says whose points these were.
            ++bad_crc;
            // Read straight from the bytes, lowest first, since a header whose decoding failed is
            // not relied on.
            const uint32_t counter =
                p.payload[8] | p.payload[9] << 8 | p.payload[10] << 16 | static_cast<uint32_t>(p.payload[11]) << 24;
            // Unsigned subtraction carries the counter across its wrap: the third frame has
            // counter 0, and 0 - 4294967294 gives 2. A counter from before the first frame becomes
            // a huge number and fails the same check.
            ASSERT_LT(counter - 4294967294U, frames);
            points_per_frame[counter - 4294967294U] += p.payload[16] | p.payload[17] << 8;
            continue;
        }
        ASSERT_EQ(st, wire::DecodeStatus::Ok);
        EXPECT_EQ(h.model, 3);
        if (h.type == wire::PacketType::DeviceInfo) {
            EXPECT_EQ(p.dst_port, 47101);
            RawDeviceInfo info;
            ASSERT_EQ(wire::DecodeDeviceInfo(p.payload.data(), p.payload.size(), h, info), wire::DecodeStatus::Ok);
            // Device information has a counter of its own that starts at 0, apart from
            // --first-counter.
            EXPECT_EQ(h.frame, device_infos);
            EXPECT_EQ(info.header, 0x4B565844U);
            EXPECT_EQ(info.type, 3U);
            EXPECT_EQ(info.number, 77U);
            EXPECT_EQ(info.ps_version, "PS 1.4.2");
            EXPECT_EQ(info.pl_version, "PL 2.0.7");
            EXPECT_EQ(info.mode, 1);
            EXPECT_EQ(info.status, device_infos % 4);
            EXPECT_EQ(info.private_data[10], (70 + device_infos) & 0xFF);
            ++device_infos;
            continue;
        }
        EXPECT_EQ(p.dst_port, 47100);
        const uint32_t index = h.frame - 4294967294U;  // frame counters wrap after the second frame
        ASSERT_LT(index, frames);
        // A rate of 20 frames a second puts them 50 ms apart, so the third frame is stamped 100 ms
        // after the start time.
        EXPECT_EQ(h.stamp_ns, 2000000000000000000ULL + index * 50000000ULL);
        // Exact comparison is fine here: steps of 0.25 have an exact float value.
        EXPECT_EQ(h.apd_temp, 40.0F + 0.25F * static_cast<float>(index % 8));
        EXPECT_EQ(h.pulse_code_interval, 1230);
        EXPECT_EQ(h.point_count, h.packet_index == 11 ? 21 : 89);
        EXPECT_EQ((h.flags & wire::kFlagLastPacket) != 0, h.packet_index == 11);
        EXPECT_GE(p.time_ns, h.stamp_ns);
        // A datagram leaves within its frame's period, with 1 ms to spare.
        EXPECT_LT(p.time_ns, h.stamp_ns + 50000000ULL + 1000000ULL);
        for (std::size_t i = 0; i < h.point_count; ++i) {
            const wire::WirePoint w = wire::DecodePoint(p.payload.data(), h, i);
            // The point's place in its whole frame, as packets before the last hold 89 points
            // each. The first point of packet 11 has k = 979, hence channel 979 % 64 = 19 and
            // facet (979 / 64) % 3 = 0.
            const uint32_t k = h.packet_index * 89U + static_cast<uint32_t>(i);
            ASSERT_EQ(w.channel, k % 64);
            ASSERT_EQ(w.facet, (k / 64) % 3);
            ASSERT_EQ(w.echo, 1);
            ASSERT_GT(w.range, 0U);
            ASSERT_LE(w.range, 2000000U);  // within 200 m
            ASSERT_LT(w.azimuth, 36000);
        }
        points_per_frame[index] += h.point_count;
    }
    EXPECT_EQ(device_infos, 2U);  // before frames 0 and 4
    // 72 / 7 rounds down to 10.
    EXPECT_EQ(bad_crc, frames * 12U / 7U);
    // Corrupted datagrams were added from their raw headers, so each frame must still come to its
    // full 1000 points.
    for (uint32_t f = 0; f < frames; ++f) {
        EXPECT_EQ(points_per_frame[f], points) << f;
    }
}

TEST_F(SimulatorTest, RefusesBadOptions) {
    const std::string out = "record --output " + (dir_ / "x.pcap").string();
    // One mistake per entry: no output file, values out of range or malformed, an unknown option
    // and an unknown command. Each must exit with status 2 and say something.
    for (const std::string& args :
         {std::string("record"), out + " --model KL8", out + " --points 0", out + " --echoes 3",
          out + " --link token-ring", out + " --rate 0", out + " --sensor-ip 1.2.3", out + " --frames -1",
          out + " --bogus", std::string("fly")}) {
        const ShellResult r = Sim(args);
        EXPECT_EQ(r.status, 2) << args << ": " << r.output;
        EXPECT_FALSE(r.output.empty()) << args;
    }
    // Bad options have to be refused before the output file is opened, so a mistyped command
    // leaves nothing behind.
    EXPECT_FALSE(fs::exists(dir_ / "x.pcap"));
    EXPECT_EQ(Sim("--version").status, 0);
    EXPECT_NE(Sim("--help").output.find("record --output FILE"), std::string::npos);
}

}  // namespace
}  // namespace kalvix::devlib
