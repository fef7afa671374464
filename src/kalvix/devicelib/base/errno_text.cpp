#include "devicelib/base/errno_text.h"

#include <array>
#include <cstring>

namespace kalvix::devlib {

namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may or
// may not be the buffer), the POSIX one fills the buffer and returns a status.
// Overloading on the return type accepts whichever the C library declares.
[[maybe_unused]] const char* Text(const char* gnu_result, const char* /*buffer*/) { return gnu_result; }
[[maybe_unused]] const char* Text(int posix_result, const char* buffer) { return posix_result == 0 ? buffer : nullptr; }

}  // namespace

std::string ErrnoText(int error) {
    std::array<char, 256> buffer{};
    const char* text = Text(strerror_r(error, buffer.data(), buffer.size()), buffer.data());
    if (text == nullptr || *text == '\0') {
        return "Unknown error " + std::to_string(error);
    }
    return text;
}

}  // namespace kalvix::devlib
