#include "frames/block.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace KalvixPython {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Smaller blocks the allocator takes from freed ones it keeps, whose pages
// are already there; larger ones it maps afresh for every allocation.
constexpr std::size_t kAdviseFrom = std::size_t{32} << 20;

}  // namespace

void AdviseWrittenWhole(void* block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (block == nullptr || bytes < kAdviseFrom) {
        return;
    }
    // Only the huge pages wholly inside the block: the advice covers pages,
    // and its neighbours' pages are not ours to change.
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(block) % kHugePage;
    const std::size_t head = misalignment == 0 ? 0 : kHugePage - misalignment;
    if (bytes <= head) {
        return;
    }
    const std::size_t length = (bytes - head) / kHugePage * kHugePage;
    if (length > 0) {
        // Advice only: refused (no huge pages here) it changes nothing.
        static_cast<void>(::madvise(static_cast<char*>(block) + head, length, MADV_HUGEPAGE));
    }
#else
    static_cast<void>(block);
    static_cast<void>(bytes);
#endif
}

}  // namespace KalvixPython
