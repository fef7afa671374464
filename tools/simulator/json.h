// The few JSON pieces the manifests need: escaped strings and numbers that
// read back exactly.
#pragma once

#include <string>

namespace kalvix::sim {

std::string JsonString(const std::string& text);
std::string JsonNumber(double value);
// Shortest text that reads back as the same single-precision value.
std::string JsonFloat(float value);

}  // namespace kalvix::sim
