// The CSV formatter: every value reads back to itself, rows stay within
// their bound, columns of any stride, and calls from many threads at once.
#include "toolkit/csv_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kalvix::toolkit::CsvColumn;
using kalvix::toolkit::CsvRowBound;
using kalvix::toolkit::CsvType;
using kalvix::toolkit::FormatCsvRows;

// Wraps a vector as a column without copying: the address of its first value, and sizeof(T) bytes
// from one row to the next. The vector must outlive the column and must not reallocate while the
// column is in use. Nothing checks `type` against T, so each caller has to pass the pair that
// belongs together, such as float with Float32.
template <typename T>
CsvColumn ColumnOf(const std::vector<T>& values, CsvType type) {
    return {reinterpret_cast<const unsigned char*>(values.data()), static_cast<std::ptrdiff_t>(sizeof(T)), type};
}

// Reserves the worst case, `rows` times the bound of one row, lets the formatter write into it and
// then cuts the string to the length the formatter reports. The columns must hold at least `rows`
// values.
std::string Format(const std::vector<CsvColumn>& columns, std::size_t rows) {
    std::string text(rows * CsvRowBound(columns), '\0');
    // The argument is evaluated before resize runs, so the formatter still sees the buffer at its
    // full size.
    text.resize(FormatCsvRows(columns, rows, text.data()));
    return text;
}

// Splits at each line end and drops it, so "a\nb\n" gives "a" and "b" with no empty line after
// them. The text must be empty or end with a line end, because the next start is computed from the
// one found.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Equality as a round trip through text needs it. NaN compares unequal to itself, so two NaNs
// count as the same whatever their payload, which the text does not carry. Zeros compare equal
// despite their signs, hence the extra look at the sign bit.
template <typename T>
bool SameValue(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    return a == b && std::signbit(a) == std::signbit(b);  // -0 apart from 0
}

// Finite and special values of every kind, then values from random bit
// patterns, values of a few decimals and neighbours of powers of two.
template <typename T, typename Bits>
std::vector<T> FloatCases(std::size_t random_count) {
    using limits = std::numeric_limits<T>;
    // 16777217 is 2^24 + 1, which a float cannot hold: the float cases get 16777216 from it, the
    // double cases keep it.
    const std::vector<double> plain = {0.0,      -0.0,      1.0,        -1.0,       0.1,       1.0 / 3.0,
                                       1e-3,     9999999.0, 16777216.0, 16777217.0, 4194304.5, 9007199254740992.0,
                                       123456.7, 5.27,      40.2693,    359.99};
    std::vector<T> v = {limits::min(),     limits::denorm_min(), limits::max(),       limits::lowest(),
                        limits::epsilon(), limits::infinity(),   -limits::infinity(), limits::quiet_NaN()};
    for (const double value : plain) {
        v.push_back(static_cast<T>(value));
    }
    // A fixed seed gives the same cases on every run, so a failing index can be reproduced.
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < random_count; ++i) {
        // For float, Bits has 32 bits and the cast keeps the low half of the 64-bit draw. Bits
        // must be as wide as T, since memcpy reads sizeof(T) bytes from it. The pattern may well
        // be a NaN, an infinity or a denormal.
        const auto bits = static_cast<Bits>(random());
        T value;
        std::memcpy(&value, &bits, sizeof value);
        v.push_back(value);
        // Two decimals, from 0.00 up to 35999.99.
        const std::uint64_t hundredths = random() % 3600000;
        v.push_back(static_cast<T>(static_cast<double>(hundredths) / 100.0));
        // Four decimals, from -0 down to -999.9999; the minus is applied to the double, so a draw
        // of 0 yields -0 rather than 0.
        v.push_back(static_cast<T>(-static_cast<double>(random() % 10000000) / 10000.0));
        // Powers from 2^-30 to 2^29. Floating-point spacing doubles at a power of two, so the
        // neighbour below is half as far away as the one above, which makes these values hard for
        // a shortest-digits printer. The largest, 536870912, is still under 1e9, so the second
        // nextafter steps upward in each case.
        const T power = std::ldexp(static_cast<T>(1), static_cast<int>(random() % 60) - 30);
        v.push_back(std::nextafter(power, static_cast<T>(0)));
        v.push_back(power);
        v.push_back(std::nextafter(power, static_cast<T>(1e9)));
    }
    return v;
}

// Prints each value on a line of its own and parses it back with the C library, first the doubles,
// then the floats. FloatCases gives 8 special values, 16 plain ones and 6 for each of the 50000
// rounds, so each pass covers 300024 values.
TEST(CsvRows, FloatsReadBackToThemselves) {
    const std::vector<double> doubles = FloatCases<double, std::uint64_t>(50000);
    const std::vector<float> floats = FloatCases<float, std::uint32_t>(50000);
    for (const bool single : {false, true}) {
        const std::size_t n = single ? floats.size() : doubles.size();
        const CsvColumn column = single ? ColumnOf(floats, CsvType::Float32) : ColumnOf(doubles, CsvType::Float64);
        const std::vector<std::string> lines = Lines(Format({column}, n));
        ASSERT_EQ(lines.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_LE(lines[i].size(), kalvix::toolkit::CsvValueBound(column.type)) << lines[i];
            // Floats are parsed by strtof directly: going through strtod and narrowing would round
            // twice and might land on a neighbouring float.
            if (single) {
                ASSERT_TRUE(SameValue(std::strtof(lines[i].c_str(), nullptr), floats[i]))
                    << lines[i] << " for the float " << floats[i];
            } else {
                ASSERT_TRUE(SameValue(std::strtod(lines[i].c_str(), nullptr), doubles[i]))
                    << lines[i] << " for the double " << doubles[i];
            }
        }
    }
}

// Pins the exact text, which the round trip leaves open: 40.2693F must come out as "40.2693" and
// not with the further digits of its binary value. Whole numbers have no ".0", -0 keeps its sign,
// and exponents appear as in "1e-10" and "1e+300".
TEST(CsvRows, ShortFormsOfCommonValues) {
    const std::vector<float> floats = {5.27F, 40.2693F, 0.001F, 17817.0F, -0.0F, 4194304.5F, 0.5F, 2.0F, 1e-10F};
    const std::vector<double> doubles = {0.1, 3.0, -2.5, 1e300, 39.99894315878626, -0.0, 0.0};
    EXPECT_EQ(Format({ColumnOf(floats, CsvType::Float32)}, floats.size()),
              "5.27\n40.2693\n0.001\n17817\n-0\n4194304.5\n0.5\n2\n1e-10\n");
    EXPECT_EQ(Format({ColumnOf(doubles, CsvType::Float64)}, doubles.size()),
              "0.1\n3\n-2.5\n1e+300\n39.99894315878626\n-0\n0\n");
}

// Row k takes the k-th value of each of the four columns. The 64-bit limits would show a detour
// through double, which cannot hold 9223372036854775807 and would round it up by one.
TEST(CsvRows, IntegersInFull) {
    const std::vector<std::int32_t> i32 = {0, -1, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()};
    const std::vector<std::uint32_t> u32 = {0, 1, 7, std::numeric_limits<std::uint32_t>::max()};
    const std::vector<std::int64_t> i64 = {0, 1767225600000000000, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()};
    const std::vector<std::uint64_t> u64 = {0, 2, 3, std::numeric_limits<std::uint64_t>::max()};
    EXPECT_EQ(Format({ColumnOf(i32, CsvType::Int32), ColumnOf(u32, CsvType::UInt32), ColumnOf(i64, CsvType::Int64),
                      ColumnOf(u64, CsvType::UInt64)},
                     4),
              "0,0,0,0\n"
              "-1,1,1767225600000000000,2\n"
              "-2147483648,7,-9223372036854775808,3\n"
              "2147483647,4294967295,9223372036854775807,18446744073709551615\n");
}

// The widest value of each type but float32 (whose widest the test above
// checks) in every column: the row fills its bound but for its line end.
TEST(CsvRows, RowsStayWithinTheirBound) {
    // The widths in the first row are 24, 11, 10, 20 and 20 characters, 85 together; four commas
    // and the line end bring it to 90.
    const std::vector<double> d = {-2.2250738585072014e-308, 0.0};
    const std::vector<std::int32_t> i = {std::numeric_limits<std::int32_t>::min(), 0};
    const std::vector<std::uint32_t> u = {std::numeric_limits<std::uint32_t>::max(), 0};
    const std::vector<std::int64_t> l = {std::numeric_limits<std::int64_t>::min(), 0};
    const std::vector<std::uint64_t> m = {std::numeric_limits<std::uint64_t>::max(), 0};
    const std::vector<CsvColumn> columns = {ColumnOf(d, CsvType::Float64), ColumnOf(i, CsvType::Int32),
                                            ColumnOf(u, CsvType::UInt32), ColumnOf(l, CsvType::Int64),
                                            ColumnOf(m, CsvType::UInt64)};
    const std::vector<std::string> lines = Lines(Format(columns, 2));
    ASSERT_EQ(lines.size(), 2U);
    // Equality rather than "at most", so a bound that is too generous fails as well as one that is
    // too small. Lines drops the line end, hence the + 1.
    EXPECT_EQ(lines[0].size() + 1, CsvRowBound(columns));
    EXPECT_EQ(lines[1], "0,0,0,0,0");
}

// Fields of packed records, at offsets that leave them unaligned.
TEST(CsvRows, ColumnsOfAnyStride) {
#pragma pack(push, 1)
    // Packing puts x at offset 1, intensity at 9 and index at 13, and the 17-byte stride shifts
    // the alignment again from one record to the next. The formatter therefore cannot read the
    // values as if they were aligned.
    struct Record {
        std::uint8_t pad;
        double x;
        float intensity;
        std::uint32_t index;
    };
#pragma pack(pop)
    static_assert(sizeof(Record) == 17, "a packed record");
    const std::vector<Record> records = {{0, 1.5, 7.0F, 3}, {0, -0.25, 0.5F, 4294967295U}};
    const auto* base = reinterpret_cast<const unsigned char*>(records.data());
    const auto stride = static_cast<std::ptrdiff_t>(sizeof(Record));
    // The columns are listed in another order than the fields, as the output must follow the list
    // and not the memory layout.
    const std::vector<CsvColumn> columns = {{base + offsetof(Record, index), stride, CsvType::UInt32},
                                            {base + offsetof(Record, x), stride, CsvType::Float64},
                                            {base + offsetof(Record, intensity), stride, CsvType::Float32}};
    EXPECT_EQ(Format(columns, records.size()), "3,1.5,7\n4294967295,-0.25,0.5\n");
    EXPECT_EQ(Format(columns, 0), "");
    // Without columns there is no text at all, not one empty line per record.
    EXPECT_EQ(Format({}, records.size()), "");
}

// Formats the same columns once alone and then in four threads at once, and expects identical
// text. The threads share only data they read; each writes to its own string.
TEST(CsvRows, ThreadsFormatAtOnceAsOneAlone) {
    std::vector<double> x(20000);
    std::vector<float> a(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The sines give doubles with long digit strings, and the floats run from 0.00 to 199.99
        // in steps of 0.01, so both long and short forms are in play.
        x[i] = std::sin(static_cast<double>(i)) * 80.0;
        a[i] = static_cast<float>(i % 36000) / 100.0F;
    }
    const std::vector<CsvColumn> columns = {ColumnOf(x, CsvType::Float64), ColumnOf(a, CsvType::Float32)};
    const std::string alone = Format(columns, x.size());
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    threads.reserve(results.size());
    for (std::string& result : results) {
        // The reference to `result` stays valid because `results` has its final size before the
        // first thread starts.
        threads.emplace_back([&result, &columns, &x] { result = Format(columns, x.size()); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& result : results) {
        EXPECT_EQ(result, alone);
    }
}

}  // namespace
