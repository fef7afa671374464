// The sockets a live device receives on, shared with the device it replaces.
// LidarDevice.create makes the new device while the previous one still
// exists; re-opening the same sensor would then fail to bind ports that the
// previous device holds. So a device made for the same observer, host
// address and ports as one that exists takes that device's sockets instead
// of binding new ones, and keeps them once the other is gone. Any other
// device binds its own and fails on ports that are taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/lidar.h"
#include "devicelib/live/udp_socket.h"

namespace kalvix::devlib {

struct LiveSockets {
    UniqueFd point;
    UniqueFd info;                 // none when the device-information port is 0 or the point port
    int receive_buffer_bytes = 0;  // of the point socket, as the kernel granted it
};

// The sockets of a device for `observer` on host:point_port and info_port:
// those of an existing device with the same four, or new ones bound as
// BindReceiveSocket does (and throws).
std::shared_ptr<const LiveSockets> AcquireSockets(const ILidarObserver* observer, const std::string& host,
                                                  uint16_t point_port, uint16_t info_port, int receive_buffer_bytes);

}  // namespace kalvix::devlib
