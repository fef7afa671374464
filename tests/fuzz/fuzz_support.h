// What the fuzz targets share: a property check that aborts (so the fuzzer
// keeps the input), the fuzzer's bytes read as choices, and a file in memory
// for the parts of the library that read paths.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devicelib/base/byte_reader.h"
#include "devicelib/base/unique_fd.h"

namespace kalvix::fuzz {

[[noreturn]] inline void Violated(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property violated: %s%s%s\n", file, line, condition, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kalvix::fuzz

// A property of the code under test: on violation the input is a fault.
#define FUZZ_CHECK(condition, detail)                                           \
    do {                                                                        \
        if (!(condition)) {                                                     \
            ::kalvix::fuzz::Violated(__FILE__, __LINE__, #condition, (detail)); \
        }                                                                       \
    } while (false)

namespace kalvix::fuzz {

// The fuzzer's bytes as a stream of choices. Past the end every read gives
// zero, so a short input still makes a whole (if plain) case.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : reader_(data, size, devlib::ByteOrder::Little) {}

    bool empty() const { return !reader_.ok() || reader_.remaining() == 0; }
    std::size_t remaining() const { return reader_.ok() ? reader_.remaining() : 0; }

    uint8_t U8() {
        uint8_t v = 0;
        reader_.ReadU8(v);
        return v;
    }
    uint16_t U16() {
        uint16_t v = 0;
        if (!reader_.ReadU16(v)) {
            v = U8();
        }
        return v;
    }
    uint32_t U32() {
        uint32_t v = 0;
        if (!reader_.ReadU32(v)) {
            v = U16();
        }
        return v;
    }
    uint64_t U64() {
        uint64_t v = 0;
        if (!reader_.ReadU64(v)) {
            v = U32();
        }
        return v;
    }
    bool Bool() { return (U8() & 1U) != 0; }
    // A number from 0 to n - 1 (n > 0).
    uint32_t Below(uint32_t n) { return n <= 256 ? U8() % n : U32() % n; }
    double Bits() {
        const uint64_t bits = U64();
        double v = 0.0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    template <typename T, std::size_t N>
    T Pick(const T (&choices)[N]) {
        return choices[Below(static_cast<uint32_t>(N))];
    }
    // Up to n bytes, in place (fewer at the end of the input).
    std::size_t Take(std::size_t n, const uint8_t*& out) {
        n = std::min(n, remaining());
        out = nullptr;
        if (n > 0) {
            reader_.ReadBytes(n, out);
        }
        return n;
    }

private:
    devlib::ByteReader reader_;
};

// Bytes as a regular file that lives in memory, opened by path
// (/proc/self/fd/N), for the capture readers and the recording device.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("kalvix-fuzz", MFD_CLOEXEC)) {
        if (!fd_) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_.get());
    }

    // Replaces the content.
    void Write(const uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_.get(), 0) != 0) {
            std::perror("ftruncate");
            std::abort();
        }
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_.get(), data + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                std::perror("pwrite");
                std::abort();
            }
            done += static_cast<std::size_t>(n);
        }
    }

    const std::string& path() const { return path_; }

private:
    devlib::UniqueFd fd_;
    std::string path_;
};

// The bits of a double, so that comparisons see NaN payloads and signed zeros.
inline uint64_t BitsOf(double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace kalvix::fuzz

namespace kalvix::fuzz {

// The link types the capture reader hands to the UDP extraction, as the
// first byte of a udp_extract input picks them: below 0x80 one of these by
// the byte modulo their number, from 0x80 on the byte itself as a link type.
constexpr uint32_t kLinkTypes[] = {0, 1, 12, 14, 101, 108, 113, 228, 276};
constexpr std::size_t kLinkTypeCount = sizeof kLinkTypes / sizeof kLinkTypes[0];

inline uint32_t LinkTypeOf(uint8_t selector) {
    return selector < 0x80 ? kLinkTypes[selector % kLinkTypeCount] : selector;
}

}  // namespace kalvix::fuzz

// For the reference implementations inside a harness: not traced for
// coverage, so that the fuzzer steers by the library's branches alone and
// the plain O(n^2) loops run at full speed.
#if defined(__clang__)
#define FUZZ_REFERENCE __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_REFERENCE
#endif
