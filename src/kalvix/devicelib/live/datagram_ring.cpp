#include "devicelib/live/datagram_ring.h"

#include <stdexcept>

namespace kalvix::devlib {

namespace {

constexpr std::size_t kMinSlots = 64;
constexpr std::size_t kMaxSlots = std::size_t{1} << 20;  // 2 GiB of buffers: far beyond any sensible ring

std::size_t RoundUpToPowerOfTwo(std::size_t n) {
    std::size_t p = kMinSlots;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

}  // namespace

DatagramRing::DatagramRing(std::size_t slots) {
    if (slots > kMaxSlots) {
        throw std::invalid_argument("a ring of " + std::to_string(slots) + " datagram slots is more than " +
                                    std::to_string(kMaxSlots));
    }
    const std::size_t n = RoundUpToPowerOfTwo(slots);
    mask_ = n - 1;
    // Written once here, so every page is in place before the first datagram.
    data_.assign(n * kSlotBytes, 0);
    info_.resize(n);
}

}  // namespace kalvix::devlib
