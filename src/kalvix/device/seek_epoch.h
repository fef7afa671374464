// How our device library lets its observer tell what a seek made stale:
// every frame it hands out carries, in RawPointCloud::reserved, and every
// end-of-recording report, in RawExceptionInfo::epoch, the number of Seek
// calls its device had received when the frame or the report was chosen. So
// a frame or report chosen before the latest seek carries fewer seeks than
// were made. The maker's library gives `reserved` a meaning of its own and
// has no `epoch`: a module built against it (KALVIX_FOREIGN_DEVICE_LIBRARY,
// which the build option KALVIX_VENDOR_LIBRARY_DIR sets) reads neither.
#pragma once

#include <cstdint>

#include "device/records.h"

namespace kalvix {

#if defined(KALVIX_FOREIGN_DEVICE_LIBRARY)
inline constexpr bool kDeliveriesCarrySeekEpoch = false;
#else
inline constexpr bool kDeliveriesCarrySeekEpoch = true;
#endif

inline uint32_t SeekEpochOf(const RawPointCloud& cloud) { return static_cast<uint32_t>(cloud.reserved); }
inline void SetSeekEpoch(RawPointCloud& cloud, uint32_t epoch) { cloud.reserved = static_cast<int32_t>(epoch); }

}  // namespace kalvix
