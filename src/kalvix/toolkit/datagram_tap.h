// Records a live sensor to a capture file: every datagram of the sensor on
// both of its ports, as it arrived, with the kernel's time of its arrival,
// framed as IPv4/UDP on Ethernet (docs/python.md, `kalvix record`).
//
// Two threads, as in live reception and with its parts: a receive thread
// (the live device's Receiver) drains the sockets into a ring of datagram
// slots and checks each header, and a writer thread takes the slots in
// order, follows the frames by their counters and packet indexes, and
// appends the datagrams to the capture writer, which writes them out in
// large pieces. Neither waits for the other: while the writer thread waits
// for the disk, the ring holds what arrives (65536 slots: about 0.2 s at
// ten sensors' rate), and datagrams that find it full are counted lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/live/datagram_ring.h"
#include "devicelib/live/receiver.h"
#include "devicelib/live/udp_socket.h"
#include "devicelib/writer/capture_writer.h"

namespace kalvix::toolkit {

struct TapConfig {
    std::string sensor_address;            // dotted IPv4: datagrams of any other sender are left out
    std::string host_address = "0.0.0.0";  // dotted IPv4 to receive on
    uint16_t point_port = 47100;           // must not be 0
    uint16_t info_port = 47101;            // 0, or the point port: one socket serves both
    std::string output;                    // created, or emptied
    devlib::CaptureWriterOptions::Format format = devlib::CaptureWriterOptions::Format::Pcap;
    double seconds = 0.0;  // 0: no bound on time
    uint64_t frames = 0;   // 0: no bound on frames
    std::size_t ring_slots = 65536;
    int receive_buffer_bytes = 64 * 1024 * 1024;  // asked of the kernel, per socket
};

// How a recording ended.
enum class TapEnd {
    Running,
    Frames,   // the last frame asked for is whole
    Seconds,  // the time asked for passed, and the frame then in progress ended
    Stopped,  // Stop(): everything received until then is written
    Failed,   // the file could not be written; it holds what reached it
};

struct TapCounters {
    uint64_t datagrams = 0;           // written, point and device-information datagrams and any other of the sensor
    uint64_t bytes = 0;               // their UDP payloads, as long as they were sent
    uint64_t frames = 0;              // frames begun in the file
    uint64_t gaps = 0;                // datagrams missing from the frames, by their packet indexes
    uint64_t other_senders = 0;       // datagrams of other addresses, left out
    uint64_t before_first_frame = 0;  // point datagrams of the frame in progress at the start, left out
    uint64_t cut = 0;                 // longer than a slot keeps (never a valid datagram), written cut short
    uint64_t kernel_drops = 0;        // lost in the kernel's receive buffer
    uint64_t ring_overflows = 0;      // lost while the ring was full
    double seconds = 0.0;             // since the start
    int receive_buffer_bytes = 0;     // of the point socket, as the kernel granted it
    TapEnd end = TapEnd::Running;
};

struct TapResult {
    TapCounters counters;
    uint64_t datagrams_in_file = 0;  // counters.datagrams, unless the file could not take them all
    std::string error;               // why the file could not be written; empty when it was
};

class DatagramTap {
public:
    // Binds the sockets, then creates the output, then starts the threads.
    // Throws std::invalid_argument for a bad address, a point port of 0 or
    // both bounds 0, std::runtime_error "<address>:<port>: cannot bind:
    // <reason>" when a port cannot be had and "<output>: cannot create
    // capture file: <reason>" when the file cannot be made; then nothing is
    // left open, and the output exists only if it did before.
    explicit DatagramTap(const TapConfig& config);
    // Stops and waits for the threads; the file is closed. (The sockets are
    // closed as soon as the recording ends, before Finish.)
    ~DatagramTap();
    DatagramTap(const DatagramTap&) = delete;
    DatagramTap& operator=(const DatagramTap&) = delete;

    // At any time, on any thread.
    TapCounters Counters() const;
    // True once the recording has ended (a bound, Stop or a failure), else
    // false after `timeout`.
    bool Wait(std::chrono::milliseconds timeout) const;
    // Ends the recording with what was received until now; returns at once.
    // Safe to call more than once, and from any thread.
    void Stop();
    // Stops (if not ended yet), waits for the threads, closes the file and
    // returns what was written. Idempotent; the first call does the work.
    TapResult Finish();

private:
    using Clock = std::chrono::steady_clock;

    void WriteLoop();
    // Writes the earliest arrival among the slots before `available` not
    // written yet; false when there is none.
    bool WriteNext(uint64_t available);
    uint64_t Written() const;  // slots before this are written
    int64_t ArrivalOf(const devlib::SlotInfo& info) const;
    void Take(uint64_t position);
    void Write(const devlib::SlotInfo& info, const uint8_t* data);
    void CloseFrame();
    void EndWith(TapEnd end);
    void Publish();
    void RaiseStop();

    const TapConfig config_;
    uint32_t sensor_ = 0;
    uint32_t host_ = 0;
    Clock::time_point start_;
    int64_t start_ns_ = 0;              // steady clock
    int64_t wall_minus_steady_ns_ = 0;  // for datagrams whose arrival time the kernel did not report

    std::vector<devlib::ReceiveSocket> sockets_;  // closed by the writer thread once the receive thread ended
    int receive_buffer_bytes_ = 0;                // of the point socket, as the kernel granted it
    devlib::UniqueFd stop_event_;
    std::unique_ptr<devlib::CaptureWriter> writer_;
    devlib::DatagramRing ring_;
    devlib::ReceiveCounters receive_counters_;
    devlib::Receiver receiver_;
    devlib::StageWaiter writer_waiter_;
    std::atomic<bool> receive_stop_{false};
    std::atomic<bool> stop_requested_{false};
    std::thread receive_thread_;
    std::thread writer_thread_;

    // Published by the writer thread.
    std::atomic<uint64_t> datagrams_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> gaps_{0};
    std::atomic<uint64_t> before_first_{0};
    std::atomic<uint64_t> cut_{0};
    std::atomic<int> end_{static_cast<int>(TapEnd::Running)};
    std::atomic<int64_t> end_ns_{0};  // steady clock, once ended
    mutable std::mutex done_mutex_;
    mutable std::condition_variable done_;
    bool finished_ = false;  // under done_mutex_: the writer thread has closed the file
    std::string error_;      // under done_mutex_
    uint64_t in_file_ = 0;   // under done_mutex_

    // The writer thread's own.
    struct FrameState {
        bool open = false;  // a frame of the file is in progress
        uint32_t counter = 0;
        uint32_t max_index = 0;
        uint32_t distinct = 0;
        bool last_seen = false;
        uint32_t last_index = 0;
    };
    std::vector<uint64_t> next_;  // per socket: its next slot not yet written (or how far its search came)
    FrameState frame_;
    std::vector<uint64_t> seen_;  // packet indexes of the frame in progress, one bit each
    bool joined_ = false;         // the first frame has begun
    bool skipping_ = false;       // in the frame that was in progress at the start
    uint32_t skipped_counter_ = 0;
    uint32_t frame_length_ = 0;  // datagrams of the latest frame that had its last one; 0 before
    uint64_t datagrams_local_ = 0;
    uint64_t bytes_local_ = 0;
    uint64_t frames_local_ = 0;
    uint64_t gaps_local_ = 0;
    uint64_t before_first_local_ = 0;
    uint64_t cut_local_ = 0;
    bool closing_ = false;         // the time has passed: the frame in progress ends the recording
    int64_t last_arrival_ns_ = 0;  // steady clock
    TapEnd ending_ = TapEnd::Running;
    std::string failure_;
    std::once_flag finish_once_;
    TapResult result_;
};

}  // namespace kalvix::toolkit
