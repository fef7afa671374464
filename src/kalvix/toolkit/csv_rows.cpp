#include "toolkit/csv_rows.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kalvix::toolkit {

namespace {

template <typename T>
T Load(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Every value fits its type's bound, so to_chars never runs out of room.
template <typename T>
char* Put(char* at, const unsigned char* from, CsvType type) {
    const std::to_chars_result done = std::to_chars(at, at + CsvValueBound(type), Load<T>(from));
    return done.ptr;
}

// The nearest whole number to 0 <= x < 2^52, ties to even: adding 2^52
// leaves no bits below the units (a libm call with rounding modes, without
// SSE4.1's round instruction, costs several times more).
double Nearest(double x) {
    constexpr double kTwo52 = 4503599627370496.0;
    return (x + kTwo52) - kTwo52;
}

// A float that holds a whole number below 2^52 (2^24 for float32: every
// such number is exact) is written as that integer: the same value read back,
// several times faster than the shortest-form search (intensity, counts).
template <typename T>
bool PutWhole(char*& at, T value, CsvType type, double exact) {
    const double v = std::fabs(static_cast<double>(value));
    if (v < exact && v != 0 && Nearest(v) == v) {
        at = std::to_chars(at, at + CsvValueBound(type), static_cast<std::int64_t>(value)).ptr;
        return true;
    }
    if (v == 0 && !std::signbit(value)) {
        *at++ = '0';
        return true;
    }
    return false;
}

// A float32 of a few decimals (an angle to 0.01 degree, a distance to 0.1 mm)
// is written with the fewest decimals k <= 6 whose nearest number r / 10^k
// lies strictly inside the float's rounding interval, so that it reads back
// to the same float. Every step is exact in double precision: the interval's
// ends have 25 significant bits and 10^k (k <= 6) 14, so their products with
// 10^k are exact, as is the float's own product with 10^k.
bool PutFewDecimals(char*& at, float value) {
    const double v = std::fabs(static_cast<double>(value));
    if (!(v >= 1e-3 && v < 1e7)) {
        return false;  // beyond, a shorter form may be scientific; and no subnormal comes here
    }
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Half the spacing to the next float up is 2^(E - 151) for a biased
    // exponent E; to the next one down it is half as much again when the
    // float is a power of two.
    const auto biased = static_cast<std::uint64_t>((bits >> 23) & 0xFFU);
    const std::uint64_t half_bits = (biased - 151 + 1023) << 52;
    double above = 0;
    std::memcpy(&above, &half_bits, sizeof above);
    const double below = (bits & 0x7FFFFFU) == 0 ? above / 2 : above;
    double scale = 1.0;
    for (int k = 0; k <= 6; ++k, scale *= 10.0) {
        const double r = Nearest(v * scale);
        if (r > (v - below) * scale && r < (v + above) * scale) {
            if (value < 0) {
                *at++ = '-';
            }
            char text[24];
            char* end = std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(r)).ptr;
            const auto count = static_cast<int>(end - text);
            if (count <= k) {  // 0.0ddd: zeros after the point first
                *at++ = '0';
                *at++ = '.';
                for (int z = count; z < k; ++z) {
                    *at++ = '0';
                }
                std::memcpy(at, text, static_cast<std::size_t>(count));
                at += count;
            } else {
                const int whole = count - k;
                std::memcpy(at, text, static_cast<std::size_t>(whole));
                at += whole;
                if (k > 0) {
                    *at++ = '.';
                    std::memcpy(at, text + whole, static_cast<std::size_t>(k));
                    at += k;
                }
            }
            return true;
        }
    }
    return false;
}

char* PutValue(char* at, CsvType type, const unsigned char* from) {
    switch (type) {
        case CsvType::Float64: {
            if (PutWhole(at, Load<double>(from), type, 4503599627370496.0)) {
                return at;
            }
            return Put<double>(at, from, type);
        }
        case CsvType::Float32: {
            const auto value = Load<float>(from);
            if (PutWhole(at, value, type, 16777216.0) || PutFewDecimals(at, value)) {
                return at;
            }
            return Put<float>(at, from, type);
        }
        case CsvType::Int32:
            return Put<std::int32_t>(at, from, type);
        case CsvType::UInt32:
            return Put<std::uint32_t>(at, from, type);
        case CsvType::Int64:
            return Put<std::int64_t>(at, from, type);
        case CsvType::UInt64:
            return Put<std::uint64_t>(at, from, type);
    }
    return at;
}

}  // namespace

std::size_t CsvValueBound(CsvType type) {
    switch (type) {
        case CsvType::Float64:
            return 24;  // -2.2250738585072014e-308
        case CsvType::Float32:
            return 15;  // -1.17549435e-38
        case CsvType::Int32:
            return 11;  // -2147483648
        case CsvType::UInt32:
            return 10;         // 4294967295
        case CsvType::Int64:   // -9223372036854775808
        case CsvType::UInt64:  // 18446744073709551615
            return 20;
    }
    return 24;
}

std::size_t CsvRowBound(const std::vector<CsvColumn>& columns) {
    std::size_t bound = 0;
    for (const CsvColumn& column : columns) {
        bound += CsvValueBound(column.type) + 1;  // its comma, or the line end
    }
    return bound;
}

std::size_t FormatCsvRows(const std::vector<CsvColumn>& columns, std::size_t rows, char* out) {
    if (columns.empty()) {
        return 0;
    }
    char* at = out;
    const std::size_t last = columns.size() - 1;
    for (std::size_t row = 0; row < rows; ++row) {
        const auto offset = static_cast<std::ptrdiff_t>(row);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const CsvColumn& column = columns[c];
            at = PutValue(at, column.type, column.data + offset * column.stride);
            *at++ = c == last ? '\n' : ',';
        }
    }
    return static_cast<std::size_t>(at - out);
}

}  // namespace kalvix::toolkit
