#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace kalvix::devlib {

struct FileCloser {
    void operator()(std::FILE* file) const;
};

// A C stream with one owner, closed when the owner goes.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// fopen with `mode`; empty, with errno set, when that fails.
UniqueFile OpenStream(const std::string& path, const char* mode);

// Closes now and returns what fclose returned (0 or EOF with errno set), for
// writers that must know whether their last bytes reached the file.
int CloseStream(UniqueFile file);

}  // namespace kalvix::devlib
