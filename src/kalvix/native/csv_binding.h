// kalvix._native.format_csv: the CSV formatter of toolkit/csv_rows.h for numpy columns.
#pragma once

#include <pybind11/pybind11.h>

namespace kalvix::native {

void BindCsv(pybind11::module_& m);

}  // namespace kalvix::native
