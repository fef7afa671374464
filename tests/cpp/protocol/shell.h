// Runs a command for the tests that drive standard tools and the simulator.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace kalvix::devlib::testing {

struct ShellResult {
    int status = -1;
    std::string output;  // what the command wrote to stdout
};

inline ShellResult RunCommand(const std::string& command) {
    ShellResult r;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        r.output.append(chunk.data(), n);
    }
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace kalvix::devlib::testing
