/*
 * Formats strings, doubles and floats as JSON text for the manifests; the functions share no
 * state, and each builds its result from its argument alone.
 */
#include "json.h"

#include <cstdio>
#include <cstdlib>

namespace kalvix::sim {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string JsonFloat(float value) {
    char text[32];
    // Nine significant digits are enough to identify a finite float, so the search need go no
    // further; 0.1F already stops at six, as "0.1".
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

}  // namespace kalvix::sim
