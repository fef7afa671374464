// Columns of numbers as CSV text, for `kalvix save --format csv`: one line
// per row, values separated by commas, each float in the shortest form that
// reads back to the same value of its own type (std::to_chars; a float that
// holds a whole number is written as that integer), integers in full. A plain
// function of its inputs, safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalvix::toolkit {

enum class CsvType : std::uint8_t { Float64, Float32, Int32, UInt32, Int64, UInt64 };

// One column: the value of row r is at data + r * stride, in the machine's
// byte order, aligned or not.
struct CsvColumn {
    const unsigned char* data = nullptr;
    std::ptrdiff_t stride = 0;
    CsvType type = CsvType::Float64;
};

// The most bytes a value of `type` takes as text.
std::size_t CsvValueBound(CsvType type);

// The most bytes one row of `columns` takes, its comma separators and line end included.
std::size_t CsvRowBound(const std::vector<CsvColumn>& columns);

// Writes `rows` rows of `columns` to `out`, which holds at least
// rows * CsvRowBound(columns) bytes; returns the bytes written. No columns
// write nothing.
std::size_t FormatCsvRows(const std::vector<CsvColumn>& columns, std::size_t rows, char* out);

}  // namespace kalvix::toolkit
