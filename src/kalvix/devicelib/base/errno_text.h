#pragma once

#include <string>

namespace kalvix::devlib {

// The system's text for an errno value, as std::strerror gives it, but safe to
// call from any thread: the library reports errors from its own threads while
// the user's threads may be doing the same.
std::string ErrnoText(int error);

}  // namespace kalvix::devlib
