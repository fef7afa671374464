// kalvix-sim: a stand-in for the sensor, for tests and demonstrations.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "options.h"
#include "record.h"

int main(int argc, char** argv) {
    using namespace kalvix::sim;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(UsageText().c_str(), stderr);
        return 2;
    }
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("kalvix-sim %s (datagram format %u)\n", kVersion,
                    static_cast<unsigned>(kalvix::devlib::wire::kFormatVersion));
        return 0;
    }
    if (command != "record") {
        std::fprintf(stderr, "kalvix-sim: unknown command \"%s\" (try --help)\n", command.c_str());
        return 2;
    }
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        }
    }
    try {
        const RecordOptions options = ParseRecordOptions({args.begin() + 1, args.end()});
        Record(options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kalvix-sim record: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvix-sim record: %s\n", e.what());
        return 1;
    }
    return 0;
}
