// Large blocks that are written whole right after they are allocated: the
// frame copies and the point arrays, one for every frame. A device's blocks
// go back to its pools when their last user lets go, and the next frames are
// written into them, so a replay takes no fresh page faults per frame.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "device/records.h"
#include "frames/crew.h"
#include "frames/recycler.h"

namespace KalvixPython {

// Asks the kernel to back the block with huge pages where it can, so that
// writing a fresh block of tens of megabytes takes a few dozen page faults
// instead of one per 4 KiB page (which cost more than the writing itself).
// Only worth it for what is about to be written whole; blocks too small to
// span a huge page, and systems without them, are left as they are.
void AdviseWrittenWhole(void* block, std::size_t bytes) noexcept;

// Uninitialised storage for point records, aligned for doubles.
class PointBlock {
public:
    explicit PointBlock(std::size_t bytes);  // std::bad_alloc
    ~PointBlock();
    PointBlock(const PointBlock&) = delete;
    PointBlock& operator=(const PointBlock&) = delete;

    void* data() const noexcept { return data_; }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::byte* data_;
    std::size_t bytes_;
};

// A kept block serves a request when it is large enough and not wastefully
// larger: memory follows frames that shrink.
constexpr bool BlockServes(std::size_t kept_bytes, std::size_t wanted_bytes) noexcept {
    return kept_bytes >= wanted_bytes && kept_bytes / 4 <= wanted_bytes;
}

// The blocks of one device's frames: the queued copies' point vectors and
// the arrays' storage. Shared by the device and by every cloud and array
// made from its frames, so it lives as long as the last of them.
class FramePools {
public:
    // Frames a consumer holds at once in the usual loop (the queue's head
    // and the array made from it) and a few to spare; at most about two
    // frames of a million points, so what an idle device keeps is bounded.
    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kMaxCopyBytes = std::size_t{224} << 20;
    static constexpr std::size_t kMaxArrayBytes = std::size_t{128} << 20;

    // Frames of at least this many bytes of records share their deep copy
    // and their conversion out over the crew: only they are beyond the
    // caches of one processor, so that more threads reading and writing
    // memory get more of it. A smaller frame stays on one thread, whose
    // caches hold it.
    static constexpr std::size_t kShareFrom = std::size_t{32} << 20;

    // Shares the process's crew (std::bad_alloc). `share_from`: as
    // kShareFrom (smaller in tests, to split small frames).
    explicit FramePools(std::size_t share_from = kShareFrom);

    // A copy of `from`, written into kept storage where one serves: records
    // left in that storage are overwritten, never filled first. Throws
    // std::bad_alloc when fresh storage cannot be had.
    std::vector<kalvix::RawPoint> CopyOf(const std::vector<kalvix::RawPoint>& from);
    // Keeps the storage of a copy no longer used (freed when none is free).
    void Recycle(std::vector<kalvix::RawPoint>&& points) noexcept;

    // Array storage: a kept block of at least `bytes` that serves, or null;
    // and a block no longer used, kept (or freed when no slot is free).
    std::unique_ptr<PointBlock> TakeArrayBlock(std::size_t bytes) noexcept;
    void RecycleArrayBlock(std::unique_ptr<PointBlock> block) noexcept { arrays_.Give(std::move(block)); }

    // Splits the work on a large frame over the process's helper threads.
    Crew& crew() const noexcept { return *crew_; }
    // True when work on `bytes` of records is worth splitting over the crew.
    bool Shares(std::size_t bytes) const noexcept { return bytes >= share_from_; }

    std::size_t kept_copies() const noexcept { return copies_.kept(); }
    std::size_t kept_arrays() const noexcept { return arrays_.kept(); }

private:
    std::shared_ptr<Crew> crew_;
    const std::size_t share_from_;
    // Copies are read by a consumer on another processor (frames/block.cpp).
    const bool consumer_elsewhere_;
    Recycler<std::vector<kalvix::RawPoint>, kSlots> copies_;
    Recycler<PointBlock, kSlots> arrays_;
};

// Storage for an array of `bytes`, uninitialised: from `pools` when given
// and one serves, else fresh (and advised). When its last share is dropped
// it goes back to `pools`, or is freed without them. Throws std::bad_alloc.
std::shared_ptr<void> AllocateArrayBlock(const std::shared_ptr<FramePools>& pools, std::size_t bytes);

}  // namespace KalvixPython
