/*
 * Opens a capture file, serves byte ranges of it through one reusable window, and runs the record
 * loop that the format readers share. Refill loads the window and hands out a ByteReader into it,
 * so a refill overwrites the bytes that earlier readers point at. A failed read leaves its text in
 * read_error_, where Stop picks it up.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devicelib/base/errno_text.h"
#include "devicelib/base/text.h"
#include "devicelib/capture/format_reader.h"

namespace kalvix::devlib {
namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& problem) {
    throw CaptureError(Printable(path) + ": " + problem);
}

UniqueFd OpenFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            Fail(path, "no such file");
        }
        if (errno == EACCES) {
            Fail(path, "permission denied");
        }
        Fail(path, ErrnoText(errno));
    }
    // Checked before open(): opening a FIFO would block.
    if (S_ISDIR(st.st_mode)) {
        Fail(path, "is a directory, not a capture file");
    }
    if (!S_ISREG(st.st_mode)) {
        Fail(path, "not a regular file");
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == EACCES || errno == EPERM) {
            Fail(path, "permission denied");
        }
        Fail(path, ErrnoText(errno));
    }
    return fd;
}

std::string At(uint64_t offset) { return "offset " + std::to_string(offset) + ": "; }

}  // namespace

CaptureFile::CaptureFile(const std::string& path) : path_(path), fd_(OpenFile(path)) {
    // The path may name another file by the time open() runs, so type and size are taken from the
    // descriptor itself.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        Fail(ErrnoText(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        Fail("not a regular file");
    }
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ == 0) {
        Fail("empty file");
    }
    // No fetch reaches past the size the file had when opened: a small file
    // needs no more window than itself (the frame index, each seek and each
    // survey opens a reader of its own).
    window_.resize(static_cast<std::size_t>(std::min<uint64_t>(kWindowSize, size_)));
}

bool CaptureFile::Refill(uint64_t offset, std::size_t n, ByteOrder order, ByteReader& out) {
    out = ByteReader();
    // Once offset <= size_ is known, size_ - offset cannot wrap, whereas offset + n could. A
    // refused range leaves read_error_ as it was, which separates it from an I/O failure.
    if (n > kWindowSize || offset > size_ || n > size_ - offset) {
        return false;
    }
    // Never more than window_ holds: its size is the smaller of kWindowSize and size_, and size_ -
    // offset is at most size_.
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(kWindowSize, size_ - offset));
    window_start_ = offset;
    window_length_ = 0;
    // pread may deliver less than asked, so each pass continues behind the bytes already in the
    // window.
    while (window_length_ < want) {
        const ssize_t got = ::pread(fd_.get(), window_.data() + window_length_, want - window_length_,
                                    static_cast<off_t>(offset + window_length_));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            read_error_ = std::string("read failed: ") + ErrnoText(errno);
            break;
        }
        if (got == 0) {
            break;  // the file shrank since it was opened
        }
        window_length_ += static_cast<std::size_t>(got);
    }
    // A read that broke off early is still good enough if it covers the n bytes asked for.
    if (n > window_length_) {
        return false;
    }
    out = ByteReader(window_.data(), n, order);
    return true;
}

// The swap leaves read_error_ empty, so one failure is not reported again by a later Stop.
std::string CaptureFile::TakeReadError() {
    std::string error;
    error.swap(read_error_);
    return error;
}

void CaptureFile::Fail(const std::string& problem) const { devlib::Fail(path_, problem); }

bool FormatReader::Next(CaptureRecord& out) {
    if (end_ != CaptureEnd::None) {
        return false;
    }
    for (;;) {
        const Step step = ReadStep(out);
        if (step == Step::Packet) {
            ++counters_.records;
            return true;
        }
        // Any other step produced no record, so the loop tries again without counting it.
        if (step == Step::Stop) {
            return false;
        }
    }
}

FormatReader::Step FormatReader::Stop(CaptureEnd why, uint64_t offset, const std::string& problem) {
    end_ = why;
    end_message_ = At(offset) + problem;
    // To a format reader a failed read can look like the end of the file. A pending read error
    // therefore wins: a stop for Truncated becomes Malformed, with the system's text at the same
    // offset.
    if (!file_.read_error().empty()) {
        end_ = CaptureEnd::Malformed;
        end_message_ = At(offset) + file_.TakeReadError();
    }
    return Step::Stop;
}

}  // namespace kalvix::devlib
