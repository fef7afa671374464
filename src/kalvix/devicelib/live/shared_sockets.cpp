/*
 * Finds or binds the receive sockets for one combination of observer, host and ports. The table
 * holds only weak references, so it keeps no socket open itself: a set lives as long as its
 * callers hold it.
 */
#include "devicelib/live/shared_sockets.h"

#include <map>
#include <mutex>
#include <tuple>

namespace kalvix::devlib {

namespace {

using Key = std::tuple<const ILidarObserver*, std::string, uint16_t, uint16_t>;

std::mutex g_mutex;
std::map<Key, std::weak_ptr<const LiveSockets>> g_sockets;  // guarded by g_mutex

}  // namespace

std::shared_ptr<const LiveSockets> AcquireSockets(const ILidarObserver* observer, const std::string& host,
                                                  uint16_t point_port, uint16_t info_port, int receive_buffer_bytes) {
    // Held while binding too, so two calls with the same key cannot both try to bind.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_sockets.begin(); it != g_sockets.end();) {
        it = it->second.expired() ? g_sockets.erase(it) : std::next(it);
    }
    const Key key{observer, host, point_port, info_port};
    // The lookup inserts an empty entry; if binding then throws, the next call's sweep removes it.
    if (auto held = g_sockets[key].lock()) {
        return held;
    }
    auto sockets = std::make_shared<LiveSockets>();
    ReceiveSocket point = BindReceiveSocket(host, point_port, receive_buffer_bytes);
    if (info_port != 0 && info_port != point_port) {
        sockets->info = BindReceiveSocket(host, info_port, receive_buffer_bytes).fd;
    }
    sockets->point = std::move(point.fd);
    sockets->receive_buffer_bytes = point.receive_buffer_bytes;
    g_sockets[key] = sockets;
    return sockets;
}

}  // namespace kalvix::devlib
