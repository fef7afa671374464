#include "devicelib/base/file.h"

namespace kalvix::devlib {

void FileCloser::operator()(std::FILE* file) const {
    // The ownership check knows an owner only by the guidelines' owner<>
    // marker, which the project does not use; UniqueFile is the owner.
    std::fclose(file);  // NOLINT(cppcoreguidelines-owning-memory)
}

UniqueFile OpenStream(const std::string& path, const char* mode) { return UniqueFile(std::fopen(path.c_str(), mode)); }

int CloseStream(UniqueFile file) { return file ? std::fclose(file.release()) : 0; }

}  // namespace kalvix::devlib
