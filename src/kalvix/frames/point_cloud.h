// One frame of points as Python sees it: a read-only snapshot of a device
// record until it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "device/records.h"
#include "frames/block.h"
#include "frames/releasable.h"

namespace KalvixPython {

class ReleasablePointCloud : public Releasable<kalvix::RawPointCloud> {
public:
    // The empty cloud: the default record.
    ReleasablePointCloud() : Releasable(kalvix::RawPointCloud{}) {}
    // `pools`: where the points' storage goes once the cloud is released or
    // dropped, and where arrays made from it take theirs; none for a cloud
    // that belongs to no device.
    explicit ReleasablePointCloud(kalvix::RawPointCloud cloud, std::shared_ptr<FramePools> pools = nullptr)
        : Releasable(std::move(cloud)), pools_(std::move(pools)) {}
    ReleasablePointCloud(const ReleasablePointCloud&) = default;
    ReleasablePointCloud(ReleasablePointCloud&& other) noexcept
        : Releasable(std::move(other)), pools_(std::move(other.pools_)) {}
    ReleasablePointCloud& operator=(const ReleasablePointCloud&) = delete;
    ReleasablePointCloud& operator=(ReleasablePointCloud&&) = delete;
    ~ReleasablePointCloud() { release(); }

    // As Releasable's, and the points' storage goes back to the pools.
    void release() noexcept;

    uint32_t height() const { return value().height; }
    uint32_t width() const { return value().width; }
    uint64_t stamp() const { return value().stamp; }
    bool is_empty() const { return value().points.empty(); }
    float apd_temp() const;
    int32_t pulse_code_interval() const;

    const std::shared_ptr<FramePools>& pools() const noexcept { return pools_; }

private:
    std::shared_ptr<FramePools> pools_;
};

}  // namespace KalvixPython
