// Large blocks that are written whole right after they are allocated: the
// frame copies and the point arrays, a new one for every frame.
#pragma once

#include <cstddef>

namespace KalvixPython {

// Asks the kernel to back the block with huge pages where it can, so that
// writing a fresh block of tens of megabytes takes a few dozen page faults
// instead of one per 4 KiB page (which cost more than the writing itself).
// Only worth it for what is about to be written whole; blocks too small to
// span a huge page, and systems without them, are left as they are.
void AdviseWrittenWhole(void* block, std::size_t bytes) noexcept;

}  // namespace KalvixPython
