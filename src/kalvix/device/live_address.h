// Which source is a live sensor: the one rule that the module (to choose its
// queue policy) and the device library (to choose the device) both apply, so
// the two can never disagree on what a source is.
#pragma once

#include <regex>
#include <string>

namespace kalvix {

// True when the whole string is a dotted IPv4 address with octets 1 to 255
// written without leading zeros. Anything else, a 0 octet included, is the
// path of a recording.
inline bool IsLiveAddress(const std::string& source) {
    static const std::regex pattern(
        "^((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]?)$",
        std::regex::ECMAScript);
    return std::regex_match(source, pattern);
}

}  // namespace kalvix
