// A device that receives a live sensor's UDP datagrams (docs/live-reception.md).
//
// Two threads per started device, joined by a ring of datagram buffers: the
// receive thread drains the sockets and checks the headers (CRC), the decode
// thread assembles frames, applies the settings and the algorithm and makes
// every callback. The decode thread is the device core's worker, and joins
// the receive thread before it ends; control calls never wait for them
// except Start after a stop, Stop and destruction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/lidar.h"
#include "devicelib/core/device_core.h"
#include "devicelib/live/datagram_ring.h"
#include "devicelib/live/receiver.h"
#include "devicelib/live/shared_sockets.h"
#include "devicelib/live/udp_socket.h"
#include "devicelib/protocol/assembler.h"

namespace kalvix::devlib {

struct LiveConfig {
    std::string sensor_address;  // dotted IPv4: datagrams from any other sender are dropped
    std::string host_address;    // dotted IPv4 to receive on
    uint16_t point_port = 0;     // must not be 0
    uint16_t info_port = 0;      // 0: no socket of its own; the point port's socket serves both
    LidarType model = LidarType::Any;
    std::size_t ring_slots = 16384;               // 24 MiB of 1536-byte slots
    int receive_buffer_bytes = 32 * 1024 * 1024;  // asked of the kernel, per socket
    bool batched_receive = true;                  // false: one datagram per receive call
    bool coalesced_receive = true;                // false: the kernel never hands over runs of datagrams (UDP GRO)
};

class LiveDevice final : public DeviceCore {
public:
    static constexpr int kDefaultFrameTimeoutMs = 100;

    // Binds the sockets, or takes those of an existing device for the same
    // observer, host address and ports (shared_sockets.h). Throws
    // std::invalid_argument for a null observer, a bad address or port 0 for
    // points, std::runtime_error "<address>:<port>: cannot bind: <reason>"
    // when a port cannot be had. Starts no thread.
    LiveDevice(const LiveConfig& config, ILidarObserver* observer);
    // Stops and joins the threads; no callback runs or starts after it. Must
    // not be called from one of this device's callbacks.
    ~LiveDevice() override;

    void SetPlaying(bool playing) override;
    void Seek(int frameIndex) override;
    bool IsPlaying() const override;
    int QueryCurrentFrame() const override;
    bool IsLive() const override { return true; }
    bool ParsePcap() override { return false; }
    int QueryTotalFrames() override { return 0; }

    // True while datagrams are received in batches (recvmmsg).
    bool BatchedReceive() const { return receiver_.batched(); }
    // True while the kernel hands over runs of datagrams in one piece (UDP GRO).
    bool CoalescedReceive() const { return receiver_.coalescing(); }

private:
    using Clock = StageWaiter::Clock;

    // The device core's side.
    bool StartFromCallback(bool deliver) override;
    bool StartWhileRunning(bool deliver) override;
    bool PrepareStart(bool deliver) override;
    void AbandonStart(const std::string& why) override;
    void RequestStop(bool external) override;
    void Joined() override;
    void Stopped() override;
    void AddSourceCounters(DeviceStatistics& stats) const override;

    void BindSockets();
    void CloseSockets();
    void JoinStages();  // the receive thread

    // Thread bodies.
    void Run() override;  // the decode thread
    void DecodeLoop();
    void Handle(uint64_t position);
    void PrefetchSlot(uint64_t position);
    void OnAssembled(RawPointCloud& cloud, bool complete);
    void ReportProblems(Clock::time_point now);
    void ReportException(uint32_t level, int32_t code, const std::string& message);
    // Runs a thread's body until it returns; a failure it lets out is noted
    // for the decode thread to report, and the body runs again after a pause,
    // unless the device is stopping.
    template <typename Body>
    void Guarded(const char* thread, Body&& body) noexcept;
    void NoteThreadFailure(const char* thread, const char* what) noexcept;
    void RaiseStop();  // stop flag, stop event and the decode thread's waiter

    const LiveConfig config_;
    uint32_t sensor_address_ = 0;

    // The decode thread joins it before it ends; it is only touched by Start
    // before that thread exists and by it.
    std::thread receive_thread_;
    // A stop may be asked for on any thread while Start replaces the event.
    std::mutex event_mutex_;
    UniqueFd stop_event_;
    std::shared_ptr<const LiveSockets> sockets_;  // none while stopped

    std::atomic<bool> stop_{false};  // the threads of the current start end
    std::atomic<bool> playing_{true};
    std::atomic<int64_t> frames_delivered_{0};
    std::atomic<int> receive_buffer_bytes_{0};

    // The stages and what joins them.
    DatagramRing ring_;
    ReceiveCounters receive_counters_;
    Receiver receiver_;
    StageWaiter decode_waiter_;

    // A receive failure, and a thread's failure, waiting for the decode
    // thread to report them.
    std::mutex problem_mutex_;
    std::string receive_problem_;
    std::string thread_failure_;
    std::atomic<bool> have_receive_problem_{false};
    std::atomic<bool> have_thread_failure_{false};

    // Decode-thread state: touched by the decode thread, or by Start while no
    // decode thread exists.
    FrameAssembler assembler_;
    DeviceStatistics local_;      // published to the core in batches
    RawPointCloud processed_;     // the frame the algorithm works on
    uint64_t position_ = 0;       // next ring slot to decode
    int64_t last_points_ns_ = 0;  // receive time of the last datagram taken into the frame in progress
    Clock::time_point next_report_{};
    uint64_t reported_losses_ = 0;
    DeviceStatistics reported_stats_;
};

}  // namespace kalvix::devlib
