// Large blocks handed back by their last user and taken again by the next
// frame, so a replay writes each frame into memory whose pages are already
// there: a fresh block of megabytes takes a page fault per 4 KiB page, which
// costs more than writing it. The giving and the taking threads differ (a
// library thread copies a frame in, Python drops it), and neither waits for
// the other: each slot is one atomic pointer, exchanged, so no lock is taken
// and a block is owned by exactly one slot or one user at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace KalvixPython {

template <typename Block, std::size_t kSlots>
class Recycler {
public:
    using BytesOf = std::size_t (*)(const Block&) noexcept;

    // Keeps at most kSlots blocks, of at most `max_bytes` together (as
    // `bytes_of` counts them), so what stays after a replay of large
    // frames is bounded too.
    Recycler(std::size_t max_bytes, BytesOf bytes_of) noexcept : max_bytes_(max_bytes), bytes_of_(bytes_of) {}
    ~Recycler() {
        for (std::atomic<Block*>& slot : slots_) {
            std::unique_ptr<Block> drop(slot.exchange(nullptr));
        }
    }
    Recycler(const Recycler&) = delete;
    Recycler& operator=(const Recycler&) = delete;

    // A kept block that `fits` accepts, or null. Blocks it refuses are
    // freed: frames changed size, and a slot is worth more to blocks of
    // the new size.
    template <typename Fits>
    std::unique_ptr<Block> Take(Fits fits) noexcept {
        for (std::atomic<Block*>& slot : slots_) {
            // Only a non-null value is ever taken out, and only null is ever
            // replaced, so a slot cannot be confused by a block that left and
            // came back (no ABA).
            if (slot.load(std::memory_order_relaxed) == nullptr) {
                continue;
            }
            std::unique_ptr<Block> block(slot.exchange(nullptr, std::memory_order_acq_rel));
            if (!block) {
                continue;
            }
            kept_bytes_.fetch_sub(bytes_of_(*block));
            if (fits(*block)) {
                return block;
            }
        }
        return nullptr;
    }

    // Keeps the block in a free slot; with every slot taken, or no room
    // left in the bytes kept, it is freed.
    void Give(std::unique_ptr<Block> block) noexcept {
        const std::size_t bytes = bytes_of_(*block);
        // Counted before it is placed, so blocks given at once never pass
        // the bound together.
        if (kept_bytes_.fetch_add(bytes) + bytes > max_bytes_) {
            kept_bytes_.fetch_sub(bytes);
            return;
        }
        for (std::atomic<Block*>& slot : slots_) {
            Block* expected = nullptr;
            if (slot.compare_exchange_strong(expected, block.get(), std::memory_order_acq_rel)) {
                static_cast<void>(block.release());  // the slot owns it now
                return;
            }
        }
        kept_bytes_.fetch_sub(bytes);
    }

    std::size_t kept() const noexcept {
        std::size_t n = 0;
        for (const std::atomic<Block*>& slot : slots_) {
            n += slot.load() != nullptr ? 1 : 0;
        }
        return n;
    }

    std::size_t kept_bytes() const noexcept { return kept_bytes_.load(); }

private:
    const std::size_t max_bytes_;
    const BytesOf bytes_of_;
    std::atomic<std::size_t> kept_bytes_{0};
    std::array<std::atomic<Block*>, kSlots> slots_{};
};

}  // namespace KalvixPython
