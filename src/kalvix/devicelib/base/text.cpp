/*
 * Turns arbitrary bytes into quotable text: Printable walks the input and asks DecodeUtf8At at
 * each step, copying a whole character when one is found and escaping a single byte otherwise.
 */
#include "devicelib/base/text.h"

namespace kalvix::devlib {

Utf8Char DecodeUtf8At(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
        return {1, c};
    }
    std::size_t length = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // C0 and C1 could only begin overlong forms, so they end in the last branch, together with
    // stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        cp = c & 0x1FU;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        cp = c & 0x0FU;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        cp = c & 0x07U;
        min = 0x10000;
    } else {
        return {};
    }
    if (text.size() - at < length) {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto cc = static_cast<unsigned char>(text[at + k]);
        if ((cc & 0xC0U) != 0x80U) {
            return {};
        }
        cp = (cp << 6) | (cc & 0x3FU);
    }
    // E0 80 80 decodes to 0, below its min of 0x800; F4 90 80 80 gives 0x110000, above the upper
    // limit.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {};
    }
    return {length, cp};
}

std::string Printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char ch = DecodeUtf8At(text, i);
        if (ch.length == 0 || ch.code_point < 0x20 || ch.code_point == 0x7F) {
            const auto byte = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0FU];
            // Moves one byte, whatever length the lead byte announced: in E2 41 only E2 is escaped
            // and the A survives.
            ++i;
            continue;
        }
        out.append(text.substr(i, ch.length));
        i += ch.length;
    }
    return out;
}

}  // namespace kalvix::devlib
