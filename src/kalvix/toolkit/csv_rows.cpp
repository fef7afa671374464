#include "toolkit/csv_rows.h"

#include <charconv>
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

char* PutValue(char* at, CsvType type, const unsigned char* from) {
    switch (type) {
        case CsvType::Float64:
            return Put<double>(at, from, type);
        case CsvType::Float32:
            return Put<float>(at, from, type);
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
            return 10;  // 4294967295
        case CsvType::Int64:
            return 20;  // -9223372036854775808
        case CsvType::UInt64:
            return 20;  // 18446744073709551615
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
