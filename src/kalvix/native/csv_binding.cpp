/*
 * Turns numpy columns into one bytes object of CSV lines without copying the column data. Each
 * array is first checked and reduced, under the interpreter lock, to a pointer, a stride and an
 * element type. The toolkit formatter then works from these alone with the lock released, and the
 * result is trimmed once the lock is held again.
 */
#include "native/csv_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "toolkit/csv_rows.h"

namespace py = pybind11;
using kalvix::toolkit::CsvColumn;
using kalvix::toolkit::CsvType;

namespace kalvix::native {

namespace {

// Matches on kind and size, not on numpy's type number, so differently named 8-byte signed
// integers all become Int64. Float16, bool and the like reach the final type_error.
CsvType TypeOf(const py::array& column) {
    const py::dtype type = column.dtype();
    const char kind = type.kind();
    const auto size = type.itemsize();
    // Kind and size don't show byte order: a '>f8' column would otherwise pass as Float64.
    if (type.byteorder() == '>') {
        throw py::value_error("format_csv: columns must be in the machine's byte order");
    }
    if (kind == 'f' && size == 8) {
        return CsvType::Float64;
    }
    if (kind == 'f' && size == 4) {
        return CsvType::Float32;
    }
    if (kind == 'i' && size == 4) {
        return CsvType::Int32;
    }
    if (kind == 'u' && size == 4) {
        return CsvType::UInt32;
    }
    if (kind == 'i' && size == 8) {
        return CsvType::Int64;
    }
    if (kind == 'u' && size == 8) {
        return CsvType::UInt64;
    }
    throw py::type_error("format_csv: a column of dtype " + type.attr("name").cast<std::string>() +
                         "; float64, float32, int32, uint32, int64 and uint64 are written");
}

// The rows of `columns` (one-dimensional numpy arrays of one length) as CSV
// lines, formatted with the interpreter lock released.
py::bytes FormatCsv(const std::vector<py::array>& columns) {
    std::vector<CsvColumn> plain;
    plain.reserve(columns.size());
    py::ssize_t rows = 0;
    for (const py::array& column : columns) {
        if (column.ndim() != 1) {
            throw py::value_error("format_csv: every column must be one-dimensional");
        }
        // The first column sets the length: with lengths 3, 3, 4 the third one throws.
        if (!plain.empty() && column.shape(0) != rows) {
            throw py::value_error("format_csv: the columns differ in length");
        }
        rows = column.shape(0);
        // The pointer is borrowed from the array, which `columns` keeps alive. The stride lets a
        // slice such as a[::2] of float64 be read in place, 16 bytes apart.
        plain.push_back({static_cast<const unsigned char*>(column.data()), column.strides(0), TypeOf(column)});
    }
    const auto count = static_cast<std::size_t>(rows);
    // The formatter is given no buffer size, so this bound must cover the longest possible output.
    const std::size_t bound = kalvix::toolkit::CsvRowBound(plain) * count;
    // Written in place, then cut to what was written: a new bytes object is
    // the caller's alone until it is returned.
    py::object text =
        py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(bound)));
    if (!text) {
        throw py::error_already_set();
    }
    std::size_t written = 0;
    {
        py::gil_scoped_release release;
        written = kalvix::toolkit::FormatCsvRows(plain, count, PyBytes_AS_STRING(text.ptr()));
    }
    PyObject* raw = text.release().ptr();
    // Needs the sole reference, hence the release() above, and may move the object, so only `raw`
    // is valid afterwards.
    if (_PyBytes_Resize(&raw, static_cast<py::ssize_t>(written)) != 0) {
        throw py::error_already_set();  // raw is freed and cleared
    }
    return py::reinterpret_steal<py::bytes>(raw);
}

}  // namespace

void BindCsv(py::module_& m) {
    m.def("format_csv", &FormatCsv, py::arg("columns"),
          "The rows of equally long one-dimensional numpy columns as CSV lines (bytes): values separated by "
          "commas, floats in the shortest form that reads back to the same value, integers in full.");
}

}  // namespace kalvix::native
