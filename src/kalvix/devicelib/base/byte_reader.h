// The one way the device library reads bytes that came from outside
// (capture files, link and IP headers, datagrams): a cursor over a span that
// knows its end and its byte order. A read that would pass the end reads
// nothing, yields zero, returns false and leaves the reader failed: every
// later read fails too, so a run of reads may be checked once at its end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvix::devlib {

enum class ByteOrder : uint8_t { Little, Big };

// Fixed-width integers at p, unchecked: for the reader below, and for code
// that has proven its bounds for a whole buffer (a checksum over it, an
// encoder writing into a buffer of known size).
namespace bytes {

inline uint16_t Load16(const uint8_t* p, ByteOrder order) {
    return order == ByteOrder::Little ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                      : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t Load32(const uint8_t* p, ByteOrder order) {
    if (order == ByteOrder::Little) {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t Load64(const uint8_t* p, ByteOrder order) {
    const uint64_t first = Load32(p, order);
    const uint64_t second = Load32(p + 4, order);
    return order == ByteOrder::Little ? first | (second << 32) : (first << 32) | second;
}

inline void Store16(uint8_t* p, uint16_t v, ByteOrder order) {
    const auto low = static_cast<uint8_t>(v);
    const auto high = static_cast<uint8_t>(v >> 8);
    p[0] = order == ByteOrder::Little ? low : high;
    p[1] = order == ByteOrder::Little ? high : low;
}

inline void Store32(uint8_t* p, uint32_t v, ByteOrder order) {
    for (int i = 0; i < 4; ++i) {
        const int shift = order == ByteOrder::Little ? 8 * i : 8 * (3 - i);
        p[i] = static_cast<uint8_t>(v >> shift);
    }
}

inline void Store64(uint8_t* p, uint64_t v, ByteOrder order) {
    const auto low = static_cast<uint32_t>(v);
    const auto high = static_cast<uint32_t>(v >> 32);
    Store32(p, order == ByteOrder::Little ? low : high, order);
    Store32(p + 4, order == ByteOrder::Little ? high : low, order);
}

}  // namespace bytes

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, std::size_t size, ByteOrder order = ByteOrder::Little)
        : data_(data), size_(data == nullptr ? 0 : size), order_(order) {}

    std::size_t size() const { return size_; }
    std::size_t position() const { return position_; }
    std::size_t remaining() const { return size_ - position_; }
    ByteOrder order() const { return order_; }
    // For formats that name their byte order inside the bytes.
    void SetOrder(ByteOrder order) { order_ = order; }
    // False once a read or a move has gone past the end.
    bool ok() const { return ok_; }

    bool ReadU8(uint8_t& out) {
        if (!Have(1)) {
            out = 0;
            return false;
        }
        out = data_[position_++];
        return true;
    }
    bool ReadU16(uint16_t& out) {
        if (!Have(2)) {
            out = 0;
            return false;
        }
        out = bytes::Load16(data_ + position_, order_);
        position_ += 2;
        return true;
    }
    bool ReadU32(uint32_t& out) {
        if (!Have(4)) {
            out = 0;
            return false;
        }
        out = bytes::Load32(data_ + position_, order_);
        position_ += 4;
        return true;
    }
    bool ReadU64(uint64_t& out) {
        if (!Have(8)) {
            out = 0;
            return false;
        }
        out = bytes::Load64(data_ + position_, order_);
        position_ += 8;
        return true;
    }

    // The next n bytes, in place: `out` stays valid as long as the span.
    bool ReadBytes(std::size_t n, const uint8_t*& out) {
        if (!Have(n)) {
            out = nullptr;
            return false;
        }
        out = data_ + position_;
        position_ += n;
        return true;
    }

    // The next n bytes as a reader of their own, in the same byte order.
    bool ReadSub(std::size_t n, ByteReader& out) {
        const uint8_t* start = nullptr;
        if (!ReadBytes(n, start)) {
            out = ByteReader();
            out.ok_ = false;
            return false;
        }
        out = ByteReader(start, n, order_);
        return true;
    }

    bool Skip(std::size_t n) {
        if (!Have(n)) {
            return false;
        }
        position_ += n;
        return true;
    }

    // To an absolute position, the end included.
    bool Seek(std::size_t position) {
        if (!ok_ || position > size_) {
            ok_ = false;
            return false;
        }
        position_ = position;
        return true;
    }

private:
    bool Have(std::size_t n) {
        if (!ok_ || n > size_ - position_) {
            ok_ = false;
            return false;
        }
        return true;
    }

    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    ByteOrder order_ = ByteOrder::Little;
    bool ok_ = true;
};

}  // namespace kalvix::devlib
