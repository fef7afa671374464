// kalvix-sim: a stand-in for the sensor, for tests and demonstrations.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "options.h"
#include "record.h"
#include "stream.h"

namespace {

// The signal handler sets this flag and Stream gets its address; nothing here sets it back to
// false.
std::atomic<bool> g_stop{false};
// A handler can interrupt the program anywhere, and an atomic built on a lock could deadlock
// against the code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int) { g_stop.store(true); }

// Ctrl-C or a kill ends a stream early but still gives its summary and manifest.
void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleep or a send returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Returns the exit status: 0 once Stream has returned, 2 for a command line that cannot be used, 1
// for another failure.
int RunStream(const std::vector<std::string>& args) {
    using namespace kalvix::sim;
    try {
        const StreamOptions options = ParseStreamOptions(args);
        // Installed only after the options have parsed, so until then a signal keeps its previous
        // effect.
        CatchStopSignals();
        const StreamResult result = Stream(options, &g_stop);
        std::printf("%s\n", SummaryLine(result).c_str());
    } catch (const UsageError& e) {
        // UsageError is itself a std::exception, so its handler has to stand first; in the other
        // order status 2 would become 1.
        std::fprintf(stderr, "kalvix-sim stream: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvix-sim stream: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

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
    if (command != "record" && command != "stream") {
        std::fprintf(stderr, "kalvix-sim: unknown command \"%s\" (try --help)\n", command.c_str());
        return 2;
    }
    // Help is looked for before the options are parsed, so "record --frames x --help" prints the
    // usage and returns 0 instead of reporting the bad number.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        }
    }
    if (command == "stream") {
        // args[0] is the command itself, so the parser gets a copy that starts at the second
        // element.
        return RunStream({args.begin() + 1, args.end()});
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
