// Text that error messages quote. A path or an address comes from the user
// as bytes, which need not be UTF-8; a message that embeds them raw cannot
// be decoded by the binding layer and reaches Python empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvix::devlib {

struct Utf8Char {
    std::size_t length = 0;  // 1 to 4; 0: no well-formed character starts here
    uint32_t code_point = 0;
};

// The character that starts at text[at] (at < text.size()). Overlong forms,
// surrogates and code points above U+10FFFF are not well formed.
Utf8Char DecodeUtf8At(std::string_view text, std::size_t at);

// `text` as a message quotes it: every byte that is not part of a
// well-formed UTF-8 character, and every C0 control character and DEL, is
// written as \xNN (two lower-case hex digits); the rest is unchanged.
std::string Printable(std::string_view text);

}  // namespace kalvix::devlib
