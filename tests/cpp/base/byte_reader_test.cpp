/*
 * Checks a bounds-checked byte reader over one fixed buffer: integer decoding in both byte orders,
 * the position after each read, and failure that sticks. The first test also writes the decoded
 * values back with the store helpers and compares them with the source bytes. The second repeats
 * one sequence of reads on every prefix of the buffer, against a small model of position and
 * failure. The last covers sub-readers, seeking and a null buffer.
 */
#include "devicelib/base/byte_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kalvix::devlib {
namespace {

// Fifteen bytes are exactly 1 + 2 + 4 + 8, so one read of each width uses up the buffer. The
// values all differ, so a read from the wrong offset gives a wrong number.
constexpr std::array<uint8_t, 15> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                            0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

TEST(ByteReader, ReadsBothByteOrders) {
    struct Case {
        ByteOrder order;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
    };
    // After the one-byte read, the 16-bit read covers 02 03, which is 0x0302 little-endian and
    // 0x0203 big-endian.
    for (const Case& c : {Case{ByteOrder::Little, 0x0302, 0x07060504U, 0x0F0E0D0C0B0A0908ULL},
                          Case{ByteOrder::Big, 0x0203, 0x04050607U, 0x08090A0B0C0D0E0FULL}}) {
        ByteReader r(kBytes.data(), kBytes.size(), c.order);
        uint8_t u8 = 0;
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        // The && keeps the reads in order and stops at the first failure.
        EXPECT_TRUE(r.ReadU8(u8) && r.ReadU16(u16) && r.ReadU32(u32) && r.ReadU64(u64));
        EXPECT_EQ(u8, 0x01);
        EXPECT_EQ(u16, c.u16);
        EXPECT_EQ(u32, c.u32);
        EXPECT_EQ(u64, c.u64);
        EXPECT_EQ(r.remaining(), 0U);
        EXPECT_TRUE(r.ok());

        uint8_t stored[8] = {};
        bytes::Store64(stored, c.u64, c.order);
        // Offsets 7, 3 and 1 are where the 64-, 32- and 16-bit reads began.
        EXPECT_TRUE(std::equal(stored, stored + 8, kBytes.begin() + 7));
        bytes::Store32(stored, c.u32, c.order);
        EXPECT_TRUE(std::equal(stored, stored + 4, kBytes.begin() + 3));
        bytes::Store16(stored, c.u16, c.order);
        EXPECT_TRUE(std::equal(stored, stored + 2, kBytes.begin() + 1));
    }
}

// At every length of the span, the same run of reads: each one succeeds
// exactly when it fits after all before it did, and a failed one yields
// zero, moves nothing and fails every read after it, even one that fits.
TEST(ByteReader, NeverReadsPastItsEnd) {
    for (std::size_t size = 0; size <= kBytes.size(); ++size) {
        SCOPED_TRACE(size);
        // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past it.
        const std::vector<uint8_t> span(kBytes.begin(), kBytes.begin() + static_cast<std::ptrdiff_t>(size));
        ByteReader r(span.data(), span.size(), ByteOrder::Big);
        std::size_t used = 0;
        bool failed = false;
        auto expect = [&](bool got, std::size_t width, uint64_t value) {
            // With size 6, the 32-bit read leaves used at 4 and the 64-bit read fails. The 16-bit
            // read would then fit, since 4 + 2 is 6, but must fail too because failed is already
            // set.
            const bool fits = !failed && used + width <= size;
            EXPECT_EQ(got, fits) << "width " << width << " at " << used;
            if (fits) {
                used += width;
            } else {
                failed = true;
                EXPECT_EQ(value, 0U);
            }
            EXPECT_EQ(r.position(), used);
            EXPECT_EQ(r.ok(), !failed);
        };
        // Nonzero starting values prove that a failed read itself wrote the zero.
        uint8_t u8 = 0xFF;
        uint16_t u16 = 0xFFFF;
        uint32_t u32 = 0xFFFFFFFFU;
        uint64_t u64 = ~0ULL;
        const uint8_t* view = kBytes.data();
        // The result is stored first because the order in which call arguments are evaluated is
        // unspecified, and u32 could otherwise be copied before the read fills it.
        bool got = r.ReadU32(u32);
        expect(got, 4, u32);
        got = r.ReadU64(u64);
        expect(got, 8, u64);
        got = r.ReadU16(u16);
        expect(got, 2, u16);
        got = r.ReadU8(u8);
        expect(got, 1, u8);
        got = r.ReadBytes(0, view);
        // Maps the pointer to a number so that the zero check also demands a null view on failure.
        expect(got, 0, view == nullptr ? 0 : 1);
    }
}

TEST(ByteReader, SubReadersSkipsAndSeeks) {
    ByteReader r(kBytes.data(), kBytes.size(), ByteOrder::Little);
    ByteReader sub;
    ASSERT_TRUE(r.Skip(2));
    ASSERT_TRUE(r.ReadSub(4, sub));
    EXPECT_EQ(r.position(), 6U);
    uint32_t whole = 0;
    uint8_t beyond = 0xFF;
    // The sub-reader covers the bytes 03 04 05 06 and keeps the parent's little-endian order.
    EXPECT_TRUE(sub.ReadU32(whole));
    EXPECT_EQ(whole, 0x06050403U);
    EXPECT_FALSE(sub.ReadU8(beyond)) << "a sub-reader ends where its span does";
    EXPECT_EQ(beyond, 0);

    const uint8_t* view = nullptr;
    // The end itself is a valid position, and an empty read there succeeds. One past it is not.
    EXPECT_TRUE(r.Seek(kBytes.size()));
    EXPECT_TRUE(r.ReadBytes(0, view));
    EXPECT_TRUE(r.Seek(0));
    EXPECT_FALSE(r.Seek(kBytes.size() + 1));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.Seek(0)) << "a failed reader stays failed";

    ByteReader rest(kBytes.data(), kBytes.size());
    EXPECT_FALSE(rest.ReadSub(kBytes.size() + 1, sub));
    EXPECT_FALSE(sub.ok());
    EXPECT_FALSE(sub.ReadBytes(0, view));
    EXPECT_EQ(view, nullptr);

    ByteReader none(nullptr, 100);
    EXPECT_EQ(none.size(), 0U) << "no bytes, whatever the size says";
    EXPECT_FALSE(none.ReadU8(beyond));
}

}  // namespace
}  // namespace kalvix::devlib
