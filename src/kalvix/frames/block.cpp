#include "frames/block.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KalvixPython {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// A block of a few huge pages or more: the allocator maps such blocks
// afresh, and the first frames of a replay (until the pools hold enough)
// are all written into fresh ones.
constexpr std::size_t kAdviseFrom = std::size_t{4} << 20;

// Copies at least this large stream past the caches: on one processor
// because such a copy does not stay in its caches until it is converted
// (the frame decoded beside it weighs as much again), and a store that
// misses them would first read the line it overwrites.
constexpr std::size_t kStreamFrom = std::size_t{16} << 20;
// Where the process may run on more than one processor, from this size: the
// copy is made on the thread that decoded the frame and read by the
// consumer's thread on another processor, which would have to fetch every
// line from that processor's caches, at worst from another group of cores
// whose caches answer more slowly than memory does. Streamed, it is read
// from memory, at the memory's pace, wherever the consumer runs.
constexpr std::size_t kStreamToOthersFrom = std::size_t{1} << 20;

// A shared copy goes out over the crew in pieces of at least this many
// bytes.
constexpr std::size_t kPieceBytes = std::size_t{512} << 10;

// memcpy; with stores that bypass the cache when `stream` (a piece of a
// large copy).
void CopyBytes(void* to, const void* from, std::size_t bytes, bool stream) noexcept {
#if defined(__SSE2__)
    if (stream) {
        auto* out = static_cast<unsigned char*>(to);
        const auto* in = static_cast<const unsigned char*>(from);
        // Up to the first 16-byte boundary of the destination as usual.
        const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(out) % 16) % 16;
        std::memcpy(out, in, head);
        std::size_t i = head;
        for (; i + 64 <= bytes; i += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
        }
        // Streamed stores are ordered before what follows (the queue's
        // mutex hands the copy to another thread).
        _mm_sfence();
        std::memcpy(out + i, in + i, bytes - i);
        return;
    }
#else
    static_cast<void>(stream);
#endif
    std::memcpy(to, from, bytes);
}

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

PointBlock::PointBlock(std::size_t bytes)
    : data_(std::allocator<std::byte>().allocate(std::max<std::size_t>(bytes, 1))),
      bytes_(std::max<std::size_t>(bytes, 1)) {
    AdviseWrittenWhole(data_, bytes_);
}

PointBlock::~PointBlock() { std::allocator<std::byte>().deallocate(data_, bytes_); }

namespace {

std::size_t CopyBytesKept(const std::vector<kalvix::RawPoint>& points) noexcept {
    return points.capacity() * sizeof(kalvix::RawPoint);
}

std::size_t ArrayBytesKept(const PointBlock& block) noexcept { return block.bytes(); }

}  // namespace

FramePools::FramePools(std::size_t share_from)
    : crew_(Crew::Shared()),
      share_from_(share_from),
      consumer_elsewhere_(UsableCpus() > 1),
      copies_(kMaxCopyBytes, &CopyBytesKept),
      arrays_(kMaxArrayBytes, &ArrayBytesKept) {}

std::vector<kalvix::RawPoint> FramePools::CopyOf(const std::vector<kalvix::RawPoint>& from) {
    constexpr std::size_t kRecord = sizeof(kalvix::RawPoint);
    const std::size_t n = from.size();
    std::vector<kalvix::RawPoint> copy;
    if (n == 0) {
        return copy;
    }
    if (std::unique_ptr<std::vector<kalvix::RawPoint>> kept = copies_.Take(
            [n](const std::vector<kalvix::RawPoint>& v) { return BlockServes(v.capacity() * kRecord, n * kRecord); })) {
        copy = std::move(*kept);
    } else {
        copy.reserve(n);
        AdviseWrittenWhole(copy.data(), n * kRecord);
    }
    // The records a kept vector still holds are overwritten in one copy (a
    // vector shrinks without writing, its records being trivially
    // destructible); those beyond them are copied into place.
    const std::size_t overwritten = std::min(copy.size(), n);
    copy.resize(overwritten);
    if (overwritten > 0) {
        const std::size_t bytes = overwritten * kRecord;
        const bool stream = bytes >= kStreamFrom || (consumer_elsewhere_ && bytes >= kStreamToOthersFrom);
        kalvix::RawPoint* to = copy.data();
        const kalvix::RawPoint* in = from.data();
        const auto piece = [to, in, stream](std::size_t begin, std::size_t end) noexcept {
            CopyBytes(to + begin, in + begin, (end - begin) * kRecord, stream);
        };
        if (Shares(bytes)) {
            crew_->Run(overwritten, kPieceBytes / kRecord, piece);
        } else {
            piece(0, overwritten);
        }
    }
    copy.insert(copy.end(), from.begin() + static_cast<std::ptrdiff_t>(overwritten), from.end());
    return copy;
}

void FramePools::Recycle(std::vector<kalvix::RawPoint>&& points) noexcept {
    if (points.capacity() == 0) {
        return;
    }
    try {
        copies_.Give(std::make_unique<std::vector<kalvix::RawPoint>>(std::move(points)));
    } catch (const std::bad_alloc&) {
        // No room for the vector's own record: the storage is freed instead.
    }
}

std::unique_ptr<PointBlock> FramePools::TakeArrayBlock(std::size_t bytes) noexcept {
    return arrays_.Take([bytes](const PointBlock& block) { return BlockServes(block.bytes(), bytes); });
}

namespace {

// One array's storage; goes back to the pools with the last share.
struct ArrayLease {
    std::unique_ptr<PointBlock> block;
    std::shared_ptr<FramePools> pools;

    ArrayLease(std::unique_ptr<PointBlock> b, std::shared_ptr<FramePools> p)
        : block(std::move(b)), pools(std::move(p)) {}
    ~ArrayLease() {
        if (pools) {
            pools->RecycleArrayBlock(std::move(block));
        }
    }
    ArrayLease(const ArrayLease&) = delete;
    ArrayLease& operator=(const ArrayLease&) = delete;
};

}  // namespace

std::shared_ptr<void> AllocateArrayBlock(const std::shared_ptr<FramePools>& pools, std::size_t bytes) {
    std::unique_ptr<PointBlock> block = pools ? pools->TakeArrayBlock(bytes) : nullptr;
    if (!block) {
        block = std::make_unique<PointBlock>(bytes);
    }
    void* data = block->data();
    // The lease owns the block from here: a failure to make the shared record
    // frees it (or keeps it) on the way out.
    const auto lease = std::make_shared<ArrayLease>(std::move(block), pools);
    return std::shared_ptr<void>(lease, data);
}

}  // namespace KalvixPython
