// What a message quotes of a path or an address: well-formed UTF-8 as it is,
// every other byte and every control character as \xNN, so that the message
// decodes as UTF-8 wherever it goes.
#include "devicelib/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kalvix::devlib::Printable;

TEST(Printable, KeepsWellFormedTextAndEscapesEverythingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain", "/data/run 1.pcap", "/data/run 1.pcap"},
        {"empty", "", ""},
        {"two-, three- and four-byte characters", "/tmp/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80",
         "/tmp/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
        {"a byte no character starts with", "/tmp/\xFF.pcap", "/tmp/\\xff.pcap"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"a character cut short at the end", "ab\xE2\x82", "ab\\xe2\\x82"},
        {"a character cut short by another",
         "\xE2\x82"
         "A",
         "\\xe2\\x82A"},
        {"an overlong form", "\xC0\xAF", "\\xc0\\xaf"},
        {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"control characters", std::string("a\0b\n\x7F", 5), "a\\x00b\\x0a\\x7f"},
        {"a backslash stays", "C:\\x", "C:\\x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Printable(c.text), c.shown) << c.name;
    }
}

}  // namespace
