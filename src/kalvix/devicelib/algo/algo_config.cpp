/*
 * Turns a configuration, given as a file's path or as the text itself, into an AlgoConfig, or
 * throws std::invalid_argument with the place and the reason. LoadAlgoConfig decides which of the
 * two it was given, reads a file through ReadBounded, and passes the text to ParseAlgoConfig. The
 * parser goes line by line: check the bytes, cut the comment, split at '=', look the key up in
 * kKeys, then check the value by the key's own rule. It stops at the first problem, so a caller
 * gets a complete configuration or none.
 */
#include "devicelib/algo/algo_config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "devicelib/base/errno_text.h"
#include "devicelib/base/file.h"
#include "devicelib/base/text.h"

namespace kalvix::devlib {
namespace {

namespace fs = std::filesystem;

// A value as it appears in a message: cut to a readable length at a
// character boundary (lines have passed the UTF-8 check by then).
std::string Quote(std::string_view text) {
    constexpr std::size_t kMax = 64;
    if (text.size() <= kMax) {
        return "'" + std::string(text) + "'";
    }
    std::size_t cut = kMax;
    // The byte at `cut` is the first one left out. If it continues a character (10xxxxxx), the cut
    // moves back to that character's lead byte: a three-byte character at bytes 63 to 65 moves it
    // from 64 to 63, and the whole character is dropped.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
        --cut;
    }
    return "'" + std::string(text.substr(0, cut)) + "...'";
}

// Position of the first byte that is not valid UTF-8 or is a control
// character (C0 other than tab, DEL, C1), or npos.
std::size_t FirstBadByte(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const Utf8Char ch = DecodeUtf8At(line, i);
        const uint32_t cp = ch.code_point;
        // The length test comes first and also keeps the loop moving: a length of 0 would leave
        // `i` where it is.
        if (ch.length == 0 || (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) {
            return i;
        }
        i += ch.length;
    }
    return std::string_view::npos;
}

// Strips spaces and tabs only. The result is a view into the caller's storage, empty when nothing
// else is left.
std::string_view Trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        return {};
    }
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The whole text as a finite number, as std::from_chars reads it: no sign
// other than a leading '-', no spaces, no trailing characters, no inf or nan.
bool ParseNumber(std::string_view text, double& out) {
    if (text.empty()) {
        return false;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Each test catches something else: `ec` a text that starts no number or is out of range
    // (1e999), `end` a tail as in "0.5m", isfinite the "inf" and "nan" that from_chars accepts.
    // `out` is written only on success.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

// Decimal digits only. For an unsigned type from_chars takes no minus sign, so "-1" is refused
// rather than wrapped to a huge count, and a value above 64 bits is refused through `ec`.
bool ParseInteger(std::string_view text, uint64_t& out) {
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    out = value;
    return true;
}

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) {
            return false;
        }
    }
    return true;
}

// The values index `first_line` in ParseAlgoConfig, and Count is its size, so Count stays last and
// the others keep their default numbering. A new key needs an enumerator before Count, an entry in
// kKeys and a case in the parser's switch.
enum class Key { Model, IntensityMin, Stride, VoxelSize, IsolatedRadius, IsolatedMinNeighbors, Count };

struct KeyName {
    const char* name;
    Key key;
};
constexpr KeyName kKeys[] = {
    {"model", Key::Model},
    {"intensity_min", Key::IntensityMin},
    {"stride", Key::Stride},
    {"voxel_size", Key::VoxelSize},
    {"isolated_radius", Key::IsolatedRadius},
    {"isolated_min_neighbors", Key::IsolatedMinNeighbors},
};
static_assert(sizeof kKeys / sizeof kKeys[0] == static_cast<std::size_t>(Key::Count), "every key has a name");

// Asked once the string has turned out not to be a regular file, to choose the more useful error:
// "filters.cfg" is reported as a missing file, while "stride=2" is parsed as text. A '=' or a
// newline outweighs a slash or a suffix.
bool LooksLikePath(const std::string& s) {
    if (s.find('=') != std::string::npos || s.find('\n') != std::string::npos) {
        return false;
    }
    auto ends_with = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
    };
    return s.find('/') != std::string::npos || ends_with(".conf") || ends_with(".cfg") || ends_with(".txt");
}

[[noreturn]] void Fail(const std::string& source, std::size_t line, const std::string& reason) {
    throw std::invalid_argument(source + ":" + std::to_string(line) + ": " + reason);
}

std::string ReadBounded(const std::string& path) {
    const UniqueFile file = OpenStream(path, "rb");
    if (!file) {
        throw std::invalid_argument(Printable(path) + ": cannot open: " + ErrnoText(errno));
    }
    std::string text;
    char chunk[65536];
    while (true) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        // Reading stops one chunk past the limit at most, whatever the file claims its size is.
        if (text.size() + n > kMaxConfigFileSize) {
            throw std::invalid_argument(Printable(path) + ": larger than 1 MiB (" + std::to_string(kMaxConfigFileSize) +
                                        " bytes), too large for a configuration file");
        }
        text.append(chunk, n);
        // A short count means end of file or an error, which ferror tells apart below. A file of
        // exactly 65536 bytes takes a second read, which returns 0.
        if (n < sizeof chunk) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        throw std::invalid_argument(Printable(path) + ": cannot read: " + ErrnoText(errno));
    }
    return text;
}

}  // namespace

// LidarTypeName gives nullptr for Any, which must not reach a string. The "any" returned instead
// is also the word the parser accepts for `model`.
const char* ModelText(LidarType model) {
    const char* name = LidarTypeName(model);
    return name != nullptr ? name : "any";
}

// Keys that are not given keep AlgoConfig's defaults. `source` only labels the messages, and a
// `sensor` of Any accepts a configuration for any model.
AlgoConfig ParseAlgoConfig(const std::string& text, const std::string& source, LidarType sensor) {
    AlgoConfig config;
    std::size_t first_line[static_cast<std::size_t>(Key::Count)] = {};  // 0: not given
    // Does not return: the code after each call relies on that, such as the use of `known` after
    // the unknown-key check.
    auto fail = [&source](std::size_t line, const std::string& reason) { Fail(source, line, reason); };

    std::string_view rest(text);
    // A byte-order mark is how some editors start a UTF-8 file.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
        // Left in, the mark would count as text and become part of the first key, which would then
        // be unknown.
        rest.remove_prefix(3);
    }
    std::size_t line_number = 0;
    while (!rest.empty()) {
        ++line_number;
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }

        // Runs before the comment is cut off, so comments must be valid text too, and Quote can
        // rely on whole characters. The column counts bytes, not characters.
        if (const std::size_t bad = FirstBadByte(line); bad != std::string_view::npos) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(line[bad])));
            fail(line_number, std::string("byte ") + code + " at column " + std::to_string(bad + 1) +
                                  " is not printable UTF-8 text");
        }
        // There is no quoting: a '#' ends the line's content wherever it stands.
        line = line.substr(0, line.find('#'));
        line = Trim(line);
        if (line.empty()) {
            continue;
        }
        // The first '=' splits the line; a later one stays in the value, so "stride = 2 = 3" fails
        // as the integer "2 = 3".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            fail(line_number, "expected 'key = value', got " + Quote(line));
        }
        const std::string_view name = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        if (name.empty()) {
            fail(line_number, "missing key before '='");
        }

        const KeyName* known = nullptr;
        for (const KeyName& k : kKeys) {
            if (name == k.name) {
                known = &k;
            }
        }
        if (known == nullptr) {
            fail(line_number, "unknown key " + Quote(name));
        }
        const std::string key = known->name;
        // A reference, so storing the line number below marks the key as given.
        std::size_t& seen = first_line[static_cast<std::size_t>(known->key)];
        if (seen != 0) {
            fail(line_number, "key '" + key + "' repeated (first set on line " + std::to_string(seen) + ")");
        }
        seen = line_number;
        if (value.empty()) {
            fail(line_number, "key '" + key + "' has no value");
        }

        double number = 0.0;
        uint64_t integer = 0;
        switch (known->key) {
            case Key::Model: {
                bool found = false;
                for (LidarType m :
                     {LidarType::Any, LidarType::KL16, LidarType::KL32, LidarType::KL64, LidarType::KL128}) {
                    if (EqualsIgnoringCase(value, ModelText(m))) {
                        config.model = m;
                        found = true;
                    }
                }
                if (!found) {
                    fail(line_number, "model must be KL16, KL32, KL64, KL128 or any, got " + Quote(value));
                }
                // Two named models must agree: KL32 in the text fails for a KL64 sensor, while Any
                // on either side passes.
                if (config.model != LidarType::Any && sensor != LidarType::Any && config.model != sensor) {
                    fail(line_number, std::string("configuration is for ") + ModelText(config.model) +
                                          ", but the sensor is a " + ModelText(sensor));
                }
                break;
            }
            case Key::IntensityMin:
                if (!ParseNumber(value, number) || number < 0.0) {
                    fail(line_number, "intensity_min must be a number >= 0, got " + Quote(value));
                }
                config.intensity_min = number;
                break;
            case Key::Stride:
                // "2.0" is refused as well, since parsing stops at the point.
                if (!ParseInteger(value, integer) || integer < 1) {
                    fail(line_number, "stride must be an integer >= 1, got " + Quote(value));
                }
                config.stride = integer;
                break;
            case Key::VoxelSize:
                if (!ParseNumber(value, number) || number <= 0.0) {
                    fail(line_number, "voxel_size must be a number of metres > 0, got " + Quote(value));
                }
                config.voxel_size = number;
                break;
            case Key::IsolatedRadius:
                if (!ParseNumber(value, number) || number <= 0.0) {
                    fail(line_number, "isolated_radius must be a number of metres > 0, got " + Quote(value));
                }
                config.isolated_radius = number;
                break;
            case Key::IsolatedMinNeighbors:
                if (!ParseInteger(value, integer) || integer < 1) {
                    fail(line_number, "isolated_min_neighbors must be an integer >= 1, got " + Quote(value));
                }
                config.isolated_min_neighbors = integer;
                break;
            // No entry of kKeys carries Count; the case completes the switch without a default, so
            // compilers can warn about a key left unhandled.
            case Key::Count:
                break;
        }
    }

    // Checked after the last line because the two keys may come in either order. The error points
    // at the one that was given.
    const std::size_t radius_line = first_line[static_cast<std::size_t>(Key::IsolatedRadius)];
    const std::size_t neighbors_line = first_line[static_cast<std::size_t>(Key::IsolatedMinNeighbors)];
    if (radius_line != 0 && neighbors_line == 0) {
        fail(radius_line, "isolated_radius needs isolated_min_neighbors as well");
    }
    if (neighbors_line != 0 && radius_line == 0) {
        fail(neighbors_line, "isolated_min_neighbors needs isolated_radius as well");
    }
    return config;
}

AlgoConfig LoadAlgoConfig(const std::string& configuration, LidarType sensor) {
    // A NUL cuts a path short for the system, so such a string is never a path.
    const bool may_be_path = !configuration.empty() && configuration.find('\0') == std::string::npos;
    std::error_code ec;
    // The error_code overload does not throw. Configuration text too long to be a file name merely
    // sets `ec` and goes on to be parsed as text. An existing regular file wins over any reading
    // as text, whatever its name.
    const fs::file_status status = may_be_path ? fs::status(configuration, ec) : fs::file_status{};
    if (may_be_path && !ec && fs::is_regular_file(status)) {
        return ParseAlgoConfig(ReadBounded(configuration), Printable(configuration), sensor);
    }
    if (may_be_path && LooksLikePath(configuration)) {
        if (!ec && fs::exists(status)) {
            throw std::invalid_argument(Printable(configuration) + ": not a regular file");
        }
        // Both exceptions here mean the path leads nowhere and get the plain message below; other
        // failures, such as a denied permission, keep the system's own text.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            throw std::invalid_argument(Printable(configuration) + ": " + ec.message());
        }
        throw std::invalid_argument(Printable(configuration) + ": no such file");
    }
    return ParseAlgoConfig(configuration, "configuration", sensor);
}

}  // namespace kalvix::devlib
