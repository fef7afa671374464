/*
 * Builds pcap and pcapng captures as byte strings, saves them through TempFile and checks what
 * CaptureReader delivers, counts and reports. Expected records are written down beside the bytes,
 * with each position taken from the size the file had before that record was appended. Next()
 * lends out a pointer that the following call invalidates, so Copy() turns a record into a Rec
 * before anything else is read. ReadAll() and NextRec() drive the reader that way, and the tests
 * then look at end(), counters() and Tell(). Later tests move the same reader about with SeekTo()
 * and Rewind(), which keep the counters running.
 */
#include "devicelib/capture/capture_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture_bytes.h"

namespace kalvix::devlib {
namespace {

using namespace testbytes;

// A record copied out of the reader, whose data pointer dies on the next call.
struct Rec {
    // Offset of the record header or block start, not of the packet data, plus the index of the
    // pcapng section. Classic pcap has only section 0.
    CapturePosition pos;
    uint64_t time_ns = 0;
    bool has_time = false;
    uint32_t link = 0;
    uint32_t origlen = 0;
    Bytes data;
    // Includes has_time, so a packet without a time stamp never equals one stamped with time 0.
    bool operator==(const Rec& o) const {
        return pos == o.pos && time_ns == o.time_ns && has_time == o.has_time && link == o.link &&
               origlen == o.origlen && data == o.data;
    }
};

// Lets gtest print records when a comparison fails. Packet data appears only as its size, so two
// records that differ in content alone print the same.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "{@" << r.pos.offset << "/" << r.pos.section << " t=" << r.time_ns << (r.has_time ? "" : " (no time)")
              << " link=" << r.link << " caplen=" << r.data.size() << " origlen=" << r.origlen << "}";
}

// The copy spans caplen bytes, the part present in the file. origlen may be larger for a cut
// packet, or smaller, and must not be used as a length here.
Rec Copy(const CaptureRecord& c) {
    return Rec{c.position, c.time_ns, c.has_time, c.link_type, c.origlen, Bytes(c.data, c.data + c.caplen)};
}

// Stops at the first false from Next(), which means a clean end as well as a fault. Callers have
// to check end() to tell the two apart.
std::vector<Rec> ReadAll(CaptureReader& r) {
    std::vector<Rec> out;
    CaptureRecord c;
    while (r.Next(c)) {
        out.push_back(Copy(c));
    }
    return out;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot be used in a
// function that returns a Rec.
Rec NextRec(CaptureReader& r) {
    CaptureRecord c;
    EXPECT_TRUE(r.Next(c)) << r.end_message();
    return Copy(c);
}

// Nanoseconds per second. The 64-bit type matters: a 32-bit seconds value multiplied by it is
// computed in 64 bits.
constexpr uint64_t kSec = 1000000000ull;

// ---- classic pcap ----

TEST(PcapReader, ByteOrdersAndResolutionsGiveTheSameRecords) {
    struct In {
        uint32_t sec, usec;
        Bytes data;
        uint32_t origlen;
    };
    // Times are given in microseconds, the coarser of the two resolutions, so that both file
    // variants can express them exactly and share one expected list.
    const std::vector<In> in = {
        {1700000000, 123456, Pattern(60, 1), 60},
        {1700000001, 1, {}, 0},
        {1700000002, 999999, Pattern(20, 2), 1514},  // cut by the snap length
        {1700000003, 0, Pattern(10, 3), 4},          // origlen below caplen is legal
    };
    for (bool big : {false, true}) {
        for (bool nano : {false, true}) {
            SCOPED_TRACE(std::string(big ? "big" : "little") + (nano ? " ns" : " us"));
            Bytes file = PcapHeader(big, nano);
            std::vector<Rec> want;
            for (const In& r : in) {
                // Must run before the record is appended, while file.size() is still the offset of
                // its header. The first record's time becomes 1700000000 * 10^9 + 123456 * 1000 =
                // 1700000000123456000 ns in both variants.
                want.push_back(Rec{{file.size(), 0}, r.sec * kSec + r.usec * 1000ull, true, 1, r.origlen, r.data});
                file = Cat({file, PcapRecord(big, r.sec, nano ? r.usec * 1000 : r.usec, r.data, r.origlen,
                                             static_cast<uint32_t>(r.data.size()))});
            }
            TempFile f(file);
            CaptureReader reader(f.path());
            EXPECT_EQ(reader.format(), CaptureReader::Format::Pcap);
            EXPECT_EQ(ReadAll(reader), want);
            EXPECT_EQ(reader.end(), CaptureEnd::EndOfFile);
            EXPECT_EQ(reader.counters().records, in.size());
            // At a clean end the position is the file size, so no trailing bytes were left unread.
            EXPECT_EQ(reader.Tell().offset, file.size());
        }
    }
}

TEST(PcapReader, HeaderFieldsAndOddTimeStamps) {
    // FCS length and FCS-present bits are masked off the link type; snap
    // length 0 and above 2^31-1 mean "no limit", i.e. up to 262144.
    for (uint32_t snaplen : {0u, 0x80000000u}) {
        // Taken literally, a limit of 0 would refuse this 70000-byte record, and 0x80000000 is
        // negative as a signed 32-bit number. The header also carries version 2.3, which shows
        // that a minor version other than 4 is accepted.
        TempFile f(Cat(
            {PcapHeader(true, false, snaplen, 0xF4000000u | 113, 2, 3), PcapRecord(true, 10, 0, Pattern(70000, 9))}));
        CaptureReader reader(f.path());
        Rec r = NextRec(reader);
        EXPECT_EQ(r.link, 113u);
        EXPECT_EQ(r.data, Pattern(70000, 9));
    }
    // Fractions of a second or more are carried into the seconds.
    for (bool nano : {false, true}) {
        // Both fractions are 2.5 seconds in their own unit, so 10 s becomes 12.5 s. 2500000000
        // still fits an unsigned 32-bit field but not a signed one.
        TempFile f(Cat({PcapHeader(false, nano), PcapRecord(false, 10, nano ? 2500000000u : 2500000u, Pattern(4, 0))}));
        CaptureReader reader(f.path());
        EXPECT_EQ(NextRec(reader).time_ns, 12 * kSec + 500000000);
    }
    // The largest seconds and fraction do not wrap.
    TempFile f(Cat({PcapHeader(false, false), PcapRecord(false, 0xFFFFFFFFu, 0xFFFFFFFFu, Pattern(4, 0))}));
    CaptureReader reader(f.path());
    // The sum is 4294971589967295000, well inside 64 bits. The ull suffix on the fraction is
    // needed, since 0xFFFFFFFF * 1000 would wrap in 32 bits.
    EXPECT_EQ(NextRec(reader).time_ns, 0xFFFFFFFFull * kSec + 0xFFFFFFFFull * 1000);
}

// ---- pcapng ----

TEST(PcapNgReader, BothByteOrdersAllPacketBlocksAndSkippedBlocks) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big" : "little");
        // The expected records refer to these blocks by index, so inserting or removing one shifts
        // the at[] numbers below. Packets sit at 4, 5, 6 and 8.
        std::vector<Bytes> blocks = {
            Shb(big),
            Block(big, 4, Pattern(8, 0)),   // name resolution
            Idb(big, 1, 6),                 // snap length 6 bounds the simple packets
            Block(big, 5, Pattern(20, 0)),  // interface statistics
            Epb(big, 0, 1700000000123456ull, Pattern(20, 1), 60),
            Spb(big, 100, Pattern(8, 2)),
            Spb(big, 5, Pattern(8, 3)),
            Block(big, 0x0A, Pattern(12, 0)),
            Pb(big, 0, 3, 1700000001000000ull, Pattern(9, 4)),
            Block(big, 0x0BAD, Pattern(8, 0)),
            Block(big, 0x40000BAD, Pattern(8, 0)),
            Block(big, 0x99, {}),
        };
        std::vector<uint64_t> at;
        Bytes file;
        for (const Bytes& b : blocks) {
            at.push_back(file.size());
            file = Cat({file, b});
        }
        TempFile f(file);
        CaptureReader reader(f.path());
        EXPECT_EQ(reader.format(), CaptureReader::Format::PcapNg);
        // A simple packet has no captured length of its own: the smallest of original length, snap
        // length and block data decides. That gives min(100, 6, 8) = 6 bytes, then min(5, 6, 8) =
        // 5. The enhanced packet carries its own length and keeps its 20 bytes despite the snap
        // length of 6.
        const std::vector<Rec> want = {
            {{at[4], 0}, 1700000000123456000ull, true, 1, 60, Pattern(20, 1)},
            {{at[5], 0}, 0, false, 1, 100, Pattern(6, 2)},
            {{at[6], 0}, 0, false, 1, 5, Pattern(5, 3)},
            {{at[8], 0}, 1700000001000000000ull, true, 1, 9, Pattern(9, 4)},
        };
        EXPECT_EQ(ReadAll(reader), want);
        EXPECT_EQ(reader.end(), CaptureEnd::EndOfFile);
        EXPECT_EQ(reader.counters().records, 4u);
        // Twelve blocks less the section header, the interface and four packets leave six.
        // Structural blocks are not counted as skipped, and a skipped block is not a bad record.
        EXPECT_EQ(reader.counters().skipped_blocks, 6u);
        EXPECT_EQ(reader.counters().bad_records, 0u);
    }
}

// Three sections: little-endian with two interfaces (µs and ns), big-endian
// with a binary resolution and an offset, little-endian version 1.2 in ms.
struct MultiSection {
    Bytes file;
    std::vector<Rec> want;
};

// The expected times work out differently per interface, so a reader that carried a resolution,
// offset or byte order over from another section would fail on at least one record.
MultiSection MakeMultiSection() {
    MultiSection m;
    // Appends a block and returns the offset at which it starts, which is the position the reader
    // has to report for it.
    auto add = [&](const Bytes& b) {
        uint64_t at = m.file.size();
        m.file = Cat({m.file, b});
        return at;
    };
    add(Shb(false));
    add(Idb(false, 1));
    add(Idb(false, 113, 0, Cat({Tsresol(false, 9), EndOfOptions(false)})));
    // Names interface 1 before interface 0 is used, so link type and resolution must come from the
    // id in the packet and not from the order of use. The ticks are already nanoseconds here,
    // while the next packet has the default microseconds.
    uint64_t a = add(Epb(false, 1, 1700000000000000123ull, Pattern(30, 1)));
    uint64_t b = add(Epb(false, 0, 1700000000654321ull, Pattern(31, 2)));
    add(Shb(true));
    add(Idb(true, 228, 0, Cat({Tsresol(true, 0x80 | 20), Tsoffset(true, 1700000000)})));
    // With a tick of 2^-20 s, 5 * 2^20 + 2^19 ticks are 5.5 s. Adding the interface's offset of
    // 1700000000 s gives 1700000005.5 s.
    uint64_t c = add(Epb(true, 0, 5ull * (1 << 20) + (1 << 19), Pattern(32, 3)));
    add(Epb(true, 1, 0, Pattern(4, 0)));  // interface 1 belongs to section 0 only
    // The interface has snap length 0, meaning no limit, so the 8 bytes held by the block bound
    // the data although the original length is 100.
    uint64_t d = add(Spb(true, 100, Pattern(8, 4)));
    add(Shb(false, 1, 2));
    // The option list has no end marker here and simply runs out with the block, which is
    // accepted. Ticks of 10^-3 s turn 1700000000123 into 1700000000123000000 ns.
    add(Idb(false, 101, 0, Tsresol(false, 3)));
    uint64_t e = add(Epb(false, 0, 1700000000123ull, Pattern(33, 5)));
    m.want = {
        {{a, 0}, 1700000000000000123ull, true, 113, 30, Pattern(30, 1)},
        {{b, 0}, 1700000000654321000ull, true, 1, 31, Pattern(31, 2)},
        {{c, 1}, 1700000005500000000ull, true, 228, 32, Pattern(32, 3)},
        {{d, 1}, 0, false, 228, 100, Pattern(8, 4)},
        {{e, 2}, 1700000000123000000ull, true, 101, 33, Pattern(33, 5)},
    };
    return m;
}

TEST(PcapNgReader, SectionsKeepTheirOwnByteOrderAndInterfaces) {
    MultiSection m = MakeMultiSection();
    TempFile f(m.file);
    CaptureReader reader(f.path());
    EXPECT_EQ(ReadAll(reader), m.want);
    EXPECT_EQ(reader.end(), CaptureEnd::EndOfFile);
    EXPECT_EQ(reader.counters().bad_records, 1u);  // the packet naming interface 1 in section 1
    // At the end of the file the position still names the last section, 2, and not a following
    // one.
    EXPECT_EQ(reader.Tell(), (CapturePosition{m.file.size(), 2}));
}

// ---- malformed input ----

struct BadCase {
    const char* name;
    Bytes file;
    // Number of good packets delivered in total, counting the one that stands before the fault.
    uint64_t records;
    CaptureEnd end;
    // Bad blocks that were skipped and counted. A fault that stops the reading shows up in end()
    // instead and leaves this at 0.
    uint64_t bad_records;
    uint64_t fault_at;  // where Tell() stands after a stop; 0: not checked
};

TEST(CaptureReader, MalformedInputIsStoppedOrSkippedAsItDeserves) {
    // The byte helpers take a "big" flag, so false selects little-endian.
    const bool le = false;
    // P, P0 and N each end right after one good packet holding Pattern(10, 1). A fault appended to
    // them therefore starts at their size, which is the offset expected from Tell().
    const Bytes P = Cat({PcapHeader(le, false, 64), PcapRecord(le, 1, 0, Pattern(10, 1))});
    const Bytes P0 = Cat({PcapHeader(le, false, 0), PcapRecord(le, 1, 0, Pattern(10, 1))});
    const Bytes N = Cat({Shb(le), Idb(le, 1), Epb(le, 0, 1, Pattern(10, 1))});
    // Filled with Pattern(10, 2), unlike the packet in P and N, so that the last record read shows
    // whether reading went past the fault.
    const Bytes good = Epb(le, 0, 2, Pattern(10, 2));
    // Fixed fields in order: interface, high and low time, captured length, original length. The
    // length claims 100 bytes where the block holds 8.
    const Bytes epb_caplen_past_block =
        Block(le, 6, Writer(le).u32(0).u32(0).u32(3).u32(100).u32(100).raw(Pattern(8, 0)).bytes());
    // Added to the 20 bytes of fixed fields in 32 bits, 0xFFFFFFF0 would wrap around to 4 and pass
    // a bounds check.
    const Bytes epb_caplen_huge =
        Block(le, 6, Writer(le).u32(0).u32(0).u32(3).u32(0xFFFFFFF0u).u32(100).raw(Pattern(8, 0)).bytes());
    // The block is 12 + 8 = 20 bytes long. Overwriting the low byte of the trailing length makes
    // it say 24 while the leading one still says 20.
    const Bytes trailer_differs = [&] {
        Bytes b = Block(le, 0x0BAD, Pattern(8, 0));
        b[b.size() - 4] = 24;
        return b;
    }();
    // Several stopping cases have a good packet after the fault; it must stay undelivered, as the
    // reader does not search for the next block. Where an interface block is refused, two bad
    // records are expected: the block itself and the packet that names the interface it failed to
    // define. In the last two cases the interface is valid and only its packet's time cannot be
    // represented: 2^40 s is about 1.1 * 10^21 ns, above 2^64, and 1 µs less 100 s is negative.
    const std::vector<BadCase> cases = {
        // Classic pcap: every fault ends the reading.
        {"pcap data cut short", Cat({P, PcapRecord(le, 2, 0, Pattern(5, 0), 10, 10)}), 1, CaptureEnd::Truncated, 0,
         P.size()},
        {"pcap record header cut short", Cat({P, Bytes(7, 0)}), 1, CaptureEnd::Truncated, 0, P.size()},
        {"pcap caplen above the snap length", Cat({P, PcapRecord(le, 2, 0, Pattern(100, 0))}), 1, CaptureEnd::Malformed,
         0, P.size()},
        {"pcap huge caplen", Cat({P, PcapRecord(le, 2, 0, Pattern(8, 0), 0xFFFFFFF0u, 0xFFFFFFF0u)}), 1,
         CaptureEnd::Malformed, 0, P.size()},
        {"pcap caplen above 262144 without a snap length",
         Cat({P0, PcapRecord(le, 2, 0, Pattern(8, 0), 262145, 262145)}), 1, CaptureEnd::Malformed, 0, P0.size()},

        // pcapng: a block whose extent cannot be trusted ends the reading.
        {"block length 0", Cat({N, Writer(le).u32(6).u32(0).u32(0).bytes(), good}), 1, CaptureEnd::Malformed, 0,
         N.size()},
        {"block length 13", Cat({N, Writer(le).u32(6).u32(13).u32(0).u32(13).bytes(), good}), 1, CaptureEnd::Malformed,
         0, N.size()},
        {"trailer differs", Cat({N, trailer_differs, good}), 1, CaptureEnd::Malformed, 0, N.size()},
        {"last block cut short", Cat({N, Head(good, 24)}), 1, CaptureEnd::Truncated, 0, N.size()},
        {"block header cut short", Cat({N, Head(good, 6)}), 1, CaptureEnd::Truncated, 0, N.size()},
        {"huge block length past the end", Cat({N, Writer(le).u32(6).u32(0xFFFFFFF0u).u32(0).u32(0).bytes()}), 1,
         CaptureEnd::Malformed, 0, N.size()},
        {"section with an unknown byte order",
         Cat({N, Block(le, 0x0A0D0D0A, Writer(le).u32(0x11223344).u16(1).u16(0).u64(0).bytes()), good}), 1,
         CaptureEnd::Malformed, 0, N.size()},
        {"section of version 2.0", Cat({N, Shb(le, 2, 0), Idb(le, 1), good}), 1, CaptureEnd::Malformed, 0, N.size()},

        // pcapng: a bad block of known extent is skipped and counted; reading goes on.
        {"packet before any interface",
         Cat({Shb(le), Epb(le, 0, 1, Pattern(4, 0)), Spb(le, 4, Pattern(4, 0)), Idb(le, 1), good}), 1,
         CaptureEnd::EndOfFile, 2, 0},
        {"unknown interface id", Cat({N, Epb(le, 5, 1, Pattern(4, 0)), good}), 2, CaptureEnd::EndOfFile, 1, 0},
        {"caplen beyond its block", Cat({N, epb_caplen_past_block, good}), 2, CaptureEnd::EndOfFile, 1, 0},
        {"huge caplen inside a block", Cat({N, epb_caplen_huge, good}), 2, CaptureEnd::EndOfFile, 1, 0},
        {"packet fixed fields longer than the block",
         Cat({N, Block(le, 6, Pattern(8, 0)), Block(le, 2, Pattern(12, 0)), Block(le, 3, {}), good}), 2,
         CaptureEnd::EndOfFile, 3, 0},
        {"interface fixed fields longer than the block",
         Cat({N, Block(le, 1, Pattern(4, 0)), Epb(le, 1, 1, Pattern(4, 0)), good}), 2, CaptureEnd::EndOfFile, 2, 0},
        {"interface options past the block",
         Cat({N, Idb(le, 1, 0, Writer(le).u16(2).u16(40).u32(0).bytes()), Epb(le, 1, 1, Pattern(4, 0)), good}), 2,
         CaptureEnd::EndOfFile, 2, 0},
        {"packet options past the block",
         Cat({N, Epb(le, 0, 2, Pattern(4, 0), 4, Writer(le).u16(1).u16(100).bytes()), good}), 2, CaptureEnd::EndOfFile,
         1, 0},
        {"tsresol 10^-20", Cat({N, Idb(le, 1, 0, Tsresol(le, 20)), Epb(le, 1, 1, Pattern(4, 0)), good}), 2,
         CaptureEnd::EndOfFile, 2, 0},
        {"tsresol 2^-70", Cat({N, Idb(le, 1, 0, Tsresol(le, 0x80 | 70)), Epb(le, 1, 1, Pattern(4, 0)), good}), 2,
         CaptureEnd::EndOfFile, 2, 0},
        {"tsresol of two bytes", Cat({N, Idb(le, 1, 0, Option(le, 9, {6, 0})), Epb(le, 1, 1, Pattern(4, 0)), good}), 2,
         CaptureEnd::EndOfFile, 2, 0},
        {"time beyond 64-bit ns", Cat({N, Idb(le, 1, 0, Tsresol(le, 0)), Epb(le, 1, 1ull << 40, Pattern(4, 0)), good}),
         2, CaptureEnd::EndOfFile, 1, 0},
        {"time before the epoch", Cat({N, Idb(le, 1, 0, Tsoffset(le, -100)), Epb(le, 1, 1, Pattern(4, 0)), good}), 2,
         CaptureEnd::EndOfFile, 1, 0},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f(c.file);
        CaptureReader reader(f.path());
        std::vector<Rec> got = ReadAll(reader);
        // Has to be fatal because back() below needs at least one record. The table keeps to that:
        // no case expects zero.
        ASSERT_EQ(got.size(), c.records);
        // Stops come after the first good record; skips are followed by a good one.
        EXPECT_EQ(got.back().data, Pattern(10, c.end == CaptureEnd::EndOfFile ? 2 : 1));
        EXPECT_EQ(reader.end(), c.end) << reader.end_message();
        EXPECT_EQ(reader.counters().bad_records, c.bad_records);
        // A message is present exactly when reading stopped on a fault. Skipped blocks leave it
        // empty.
        EXPECT_EQ(reader.end_message().empty(), c.end == CaptureEnd::EndOfFile) << reader.end_message();
        if (c.fault_at != 0) {
            // The position stays at the start of the faulty record or block, even if part of it
            // was already read.
            EXPECT_EQ(reader.Tell().offset, c.fault_at);
        }
        CaptureRecord r;
        EXPECT_FALSE(reader.Next(r));  // stays stopped
    }
}

// ---- open errors ----

TEST(CaptureReader, OpenErrorsNameThePathAndTheProblem) {
    struct OpenCase {
        const char* name;
        Bytes file;
        const char* problem;
    };
    // The three bytes begin the little-endian pcap magic, yet are too few to decide on a format.
    // Reserved link bit 16 is refused, unlike the FCS bits above, which are masked off.
    const std::vector<OpenCase> cases = {
        {"empty", {}, "empty file"},
        {"3 bytes", {0xD4, 0xC3, 0xB2}, "too short"},
        {"text", Bytes({'n', 'o', 't', ' ', 'a', ' ', 'c', 'a', 'p', 't', 'u', 'r', 'e', '\n'}),
         "neither pcap nor pcapng"},
        {"pcap header cut short", Head(PcapHeader(false, false), 20), "too short"},
        {"pcap version 3.0", PcapHeader(false, false, 65535, 1, 3, 0), "pcap version 3.0 is not supported"},
        {"pcap reserved link bits", PcapHeader(true, true, 65535, 0x00010001u), "reserved bits"},
        {"pcapng header cut short", Head(Shb(false), 20), "too short"},
        {"pcapng unknown byte order",
         Block(false, 0x0A0D0D0A, Writer(false).u32(0x11223344).u16(1).u16(0).u64(0).bytes()), "byte-order"},
        {"pcapng version 2.0", Shb(true, 2, 0), "pcapng version 2.0 is not supported"},
    };
    // Opening happens in the constructor, so reaching ADD_FAILURE means no error was thrown. An
    // exception of another type escapes the lambda and fails the test too.
    auto expect_error = [](const std::string& path, const std::string& problem) {
        try {
            CaptureReader reader(path);
            ADD_FAILURE() << "opened " << path;
        } catch (const CaptureError& e) {
            const std::string what = e.what();
            // rfind with start position 0 can only match at the beginning, so this tests that the
            // message starts with the path.
            EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(problem), std::string::npos) << what;
        }
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f(c.file);
        expect_error(f.path(), c.problem);
    }
    expect_error(::testing::TempDir() + "kalvix_no_such_capture.pcap", "no such file");
    expect_error(::testing::TempDir(), "directory");
    if (::geteuid() != 0) {  // root reads anything
        TempFile f(PcapHeader(false, false));
        // The permission bits are removed only after TempFile has written the file.
        ASSERT_EQ(::chmod(f.path().c_str(), 0), 0);
        expect_error(f.path(), "permission denied");
    }
}

// ---- positions ----

TEST(CaptureReader, SeekToEarlierSectionAfterReadingLaterOnes) {
    MultiSection m = MakeMultiSection();
    TempFile f(m.file);
    CaptureReader reader(f.path());
    // Reading to the end first makes the reader pass through the three sections, so the seeks
    // below go back to ones it has met.
    ASSERT_EQ(ReadAll(reader), m.want);
    // Backwards, so every seek lands in a section whose byte order differs
    // from the one last read.
    for (auto it = m.want.rbegin(); it != m.want.rend(); ++it) {
        reader.SeekTo(it->pos);
        // A seek clears the end state left by the previous read; otherwise Next() would stay
        // stopped.
        EXPECT_EQ(reader.end(), CaptureEnd::None);
        EXPECT_EQ(NextRec(reader), *it);
    }
    reader.Rewind();
    EXPECT_EQ(ReadAll(reader), m.want);
    // Counters run on across seeks: five records from the first pass, five from the backward seeks
    // and five after Rewind() make 15.
    EXPECT_EQ(reader.counters().records, m.want.size() * 3);

    // SeekTo(Tell()) resumes exactly where reading was, even between sections.
    reader.Rewind();
    for (const Rec& r : m.want) {
        // After the second record the next block is the header of section 1, so the restored
        // position must still let the reader enter that section with its own byte order.
        const CapturePosition here = reader.Tell();
        reader.SeekTo(here);
        EXPECT_EQ(NextRec(reader), r);
    }
}

TEST(CaptureReader, FreshReaderSeeksToPositionsItHasNotReached) {
    MultiSection m = MakeMultiSection();
    TempFile f(m.file);
    {
        CaptureReader reader(f.path());
        reader.SeekTo(m.want[4].pos);  // reads section and interface headers on the way
        EXPECT_EQ(NextRec(reader), m.want[4]);
        // Goes back from section 2 to section 1, which this reader has only passed on the way and
        // never read packets from.
        reader.SeekTo(m.want[2].pos);
        EXPECT_EQ(NextRec(reader), m.want[2]);
    }
    CaptureReader reader(f.path());
    // The reader has delivered nothing yet, so the full list read after the four refusals shows
    // that it still stands at the start.
    auto expect_refused = [&](CapturePosition p) {
        EXPECT_THROW(reader.SeekTo(p), CaptureError) << p.offset << "/" << p.section;
    };
    // The offset is still a multiple of 4 but lies inside the packet block, so alignment alone is
    // not enough to accept it.
    expect_refused({m.want[4].pos.offset + 4, 2});  // not a block boundary
    expect_refused({m.file.size() + 12, 2});        // beyond the end
    // The offset is a real packet's, but that packet belongs to section 1. Offset and section have
    // to agree, and section 7 below does not exist at all.
    expect_refused({m.want[2].pos.offset, 0});      // wrong section
    expect_refused({m.want[2].pos.offset, 7});
    // A refused seek leaves the reader where it was.
    EXPECT_EQ(ReadAll(reader), m.want);
}

// Interface tables outlive a seek back, but a packet before the IDB that
// defines its interface stays bad however often it is read.
TEST(CaptureReader, InterfaceExistsOnlyAfterItsBlockAfterSeekingBack) {
    TempFile f(Cat({Shb(false), Idb(false, 1), Epb(false, 1, 1, Pattern(4, 1)), Idb(false, 113),
                    Epb(false, 1, 2, Pattern(4, 2))}));
    CaptureReader reader(f.path());
    for (int pass = 1; pass <= 2; ++pass) {
        std::vector<Rec> got = ReadAll(reader);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].link, 113u);
        // The counter is cumulative: the early packet is refused again on the second pass,
        // although interface 1 was seen during the first, which brings it to 2.
        EXPECT_EQ(reader.counters().bad_records, uint64_t(pass));
        reader.Rewind();
    }
}

TEST(CaptureReader, PcapPositionsRoundTrip) {
    Bytes file = PcapHeader(false, true);
    for (uint8_t i = 0; i < 5; ++i) {
        // Payloads of 40 to 44 bytes put records at odd offsets too, as pcap does not pad. The
        // first starts at 24, the second at 24 + 16 + 40 = 80 and the third at 80 + 16 + 41 = 137.
        file = Cat({file, PcapRecord(false, 100 + i, i, Pattern(40 + i, i))});
    }
    TempFile f(file);
    CaptureReader reader(f.path());
    std::vector<Rec> all = ReadAll(reader);
    ASSERT_EQ(all.size(), 5u);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        reader.SeekTo(it->pos);
        EXPECT_EQ(NextRec(reader), *it);
    }
    // The offset is valid, but a classic pcap file has no section 1. The next check goes one byte
    // beyond the end.
    EXPECT_THROW(reader.SeekTo({all[1].pos.offset, 1}), CaptureError);
    EXPECT_THROW(reader.SeekTo({file.size() + 1, 0}), CaptureError);
    reader.Rewind();
    EXPECT_EQ(ReadAll(reader), all);
}

// Files larger than the read window: records straddle refills, and an unknown
// block larger than the window is skipped.
TEST(CaptureReader, RecordsAcrossReadWindowRefills) {
    Bytes file = PcapHeader(true, false, 0);
    std::vector<Bytes> payloads;
    for (int i = 0; i < 45; ++i) {
        // Lengths grow by one byte per record, so the record boundaries fall at varying places
        // within the window. The seed differs as well, which exposes data taken from a
        // neighbouring record. Together the file comes to about 2.7 MB.
        payloads.push_back(Pattern(60001 + i, static_cast<uint8_t>(i)));
        const Bytes rec = PcapRecord(true, 1, 0, payloads.back());
        // Appends in place, since Cat() would build a new copy of the growing file for every
        // record.
        file.insert(file.end(), rec.begin(), rec.end());
    }
    TempFile f(file);
    CaptureReader reader(f.path());
    std::vector<Rec> all = ReadAll(reader);
    ASSERT_EQ(all.size(), payloads.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].data, payloads[i]) << i;
    }
    // The decrement inside the condition lets the unsigned index reach 0 and stop without
    // wrapping. Going backwards makes each seek return to data before that last read.
    for (size_t i = all.size(); i-- > 0;) {
        reader.SeekTo(all[i].pos);
        EXPECT_EQ(NextRec(reader).data, payloads[i]) << i;
    }

    // The unknown block has a body of 3 MiB. The 200000-byte packet behind it proves that reading
    // resumes at the right offset after the skip.
    TempFile ng(Cat({Shb(true), Idb(true, 1), Epb(true, 0, 1, Pattern(100, 1)),
                     Block(true, 0x0BAD, Bytes(3 << 20, 0xEE)), Epb(true, 0, 2, Pattern(200000, 2))}));
    CaptureReader ng_reader(ng.path());
    std::vector<Rec> got = ReadAll(ng_reader);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, Pattern(200000, 2));
    EXPECT_EQ(ng_reader.counters().skipped_blocks, 1u);
    EXPECT_EQ(ng_reader.end(), CaptureEnd::EndOfFile);
}

// Offsets past 4 GiB, reached by skipping two near-4-GiB unknown blocks of a
// sparse file: positions and seeks must not wrap at 32 bits.
TEST(CaptureReader, SparseFileBeyondFourGiB) {
    const Bytes head = Cat({Shb(false), Idb(false, 1), Epb(false, 0, 1, Pattern(10, 1))});
    TempFile f(head);
    // A multiple of 4, as block lengths must be, and close to the largest a 32-bit length field
    // can hold.
    const uint32_t huge = 0xFFFFFFF0u;
    const Bytes far_packet = Epb(false, 0, 2, Pattern(10, 2));
    // The ull factor keeps the product in 64 bits: 2 * 0xFFFFFFF0 is 8589934560, but in 32 bits it
    // would wrap to 0xFFFFFFE0.
    const uint64_t far_at = head.size() + 2ull * huge;
    {
        const int fd = ::open(f.path().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Writing beyond the current end extends the file and leaves a hole that reads as zeros. A
        // short write counts as a failure.
        auto put = [&](uint64_t at, const Bytes& b) {
            return ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(b.size());
        };
        bool ok = true;
        // Runs twice, once per huge block. Only the 8 bytes of type and length and the 4 bytes of
        // trailing length are written, so the blocks are well formed but take hardly any disk
        // space.
        for (uint64_t at = head.size(); at < far_at; at += huge) {
            ok = ok && put(at, Writer(false).u32(0x0BAD).u32(huge).bytes()) &&
                 put(at + huge - 4, Writer(false).u32(huge).bytes());
        }
        ok = ok && put(far_at, far_packet);
        ::close(fd);
        // Tested after the descriptor is closed, because GTEST_SKIP returns from the test at once.
        if (!ok) {
            GTEST_SKIP() << "no room for a sparse file";
        }
    }
    CaptureReader reader(f.path());
    std::vector<Rec> got = ReadAll(reader);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].pos, (CapturePosition{far_at, 0}));
    EXPECT_EQ(got[1].data, Pattern(10, 2));
    EXPECT_EQ(reader.counters().skipped_blocks, 2u);
    EXPECT_EQ(reader.end(), CaptureEnd::EndOfFile);

    // This reader has no knowledge of the file, so it must step over both huge blocks itself to
    // confirm the position. The second seek then returns from beyond 8 GiB to the start.
    CaptureReader fresh(f.path());
    fresh.SeekTo(got[1].pos);
    EXPECT_EQ(NextRec(fresh), got[1]);
    fresh.SeekTo(got[0].pos);
    EXPECT_EQ(NextRec(fresh), got[0]);
}

}  // namespace
}  // namespace kalvix::devlib
