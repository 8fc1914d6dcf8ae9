// SPDX-License-Identifier: MIT
// PC_CAPTURE=FILE: both lines on one timeline, written down as text.
//
// The file's format is in pc/host/wires/capture_file.h.
//
// Principles of operation:
// - The machine records into a CaptureRing (pc/chips/capture.h); this
//   writer empties it on the host I/O thread in batches, kBatchNs after the
//   first event of a batch asked for it, and writes each batch with one
//   write(). Nothing waits on the file but that thread.
// - Bursts are put together per port and direction; finished lines are
//   written in time order once the machine's watermark has passed them, or
//   kHoldNs after their time when the machine is idle (then a later event
//   that claims an earlier time is written at the last time written: the
//   times never go backwards).
// - A write that fails (a full disk) stops the recording; failure() says
//   why, for a line after the run. What it wrote of a line is cut off
//   again: the file holds whole lines only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pc/chips/capture.h"
#include "pc/host/wires/capture_file.h"
#include "pc/host/resources/unique_fd.h"
#include "pc/host/wires/host_wire.h"

namespace pc {

class CaptureWriter final : public WireEventSink {
 public:
  static constexpr uint64_t kBatchNs = 50'000'000;
  static constexpr uint64_t kHoldNs = 250'000'000;
  // Losses found within this of each other make one drop line.
  static constexpr uint64_t kLossGapNs = 100'000'000;
  static constexpr int kBurstBytes = 16;
  static constexpr const char* kHeader = kCaptureHeader;

  // Creates path, or adds a run to the capture it holds (begin() writes the
  // run's header); null with reason ("cannot open PATH: why"). replayed[n]:
  // the file COMn+1 replays (empty: none); the capture is never written into
  // one of those, nor into a file that is not a capture, nor into one that
  // another run is writing (the file stays locked while this writer lives).
  static std::unique_ptr<CaptureWriter> open(const std::string& path, std::string& reason,
                                             std::span<const std::string> replayed = {});
  ~CaptureWriter() override;
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  CaptureRing& ring() { return ring_; }

  // Before the I/O thread runs: the header and a "wire connected" line for
  // each port with a wire (empty: none).
  void begin(const std::string (&wires)[2], uint64_t now_ns);

  // ---- I/O thread ----
  // Lowers wake_at (0: none) to when this writer wants to run next.
  void prepare(uint64_t now_ns, uint64_t& wake_at);
  // Empties the ring when a batch is due or it is half full, and writes what is ready.
  void service(uint64_t now_ns);
  // The I/O thread has stopped: empty the ring and write everything.
  void finish(uint64_t now_ns);

  // ---- WireEventSink (I/O thread) ----
  void wire_event(int port, WireEvent event, uint64_t now_ns) override;
  void wire_dropped(int port, uint64_t bytes, uint64_t now_ns) override;
  void wire_refused(int port, uint32_t bauds, uint64_t now_ns) override;

  // Empty while recording works; else one line saying why it stopped.
  const std::string& failure() const { return failure_; }

 private:
  enum class Item : uint8_t { Rx, Tx, Line, ModemOut, ModemIn, Overrun, Dropped, Wire, Missed, CatchUp };
  struct Entry {
    uint64_t ns = 0, seq = 0;
    Item item = Item::Rx;
    int port = -1;
    uint8_t detail = 0;  // ModemOut/ModemIn bits, a DropReason, a WireEvent
    uint32_t value = 0;  // Line: pack_line(); CatchUp: the stall, us
    uint64_t count = 0;  // Overrun/Dropped/Missed/CatchUp; Rx/Tx: bytes held; Wire refused: the bauds
    uint64_t last_ns = 0;
    uint8_t bytes[kBurstBytes] = {};
  };
  static constexpr int kStreams = 4;  // Rx, Tx, Overrun, Dropped per port

  CaptureWriter(UniqueFd fd, std::string path);
  void drain();
  void take(const CaptureEvent& e);
  void take_stream(int port, Item item, uint64_t ns, uint8_t byte, uint64_t count, uint8_t detail);
  void add(Entry e, bool is_new);
  void write_ready(uint64_t now_ns, bool all);
  void format(const Entry& e);
  void flush();
  void cut_to_line_end(size_t written);

  UniqueFd fd_;
  std::string path_;
  CaptureRing ring_;
  int64_t wall_offset_ns_ = 0;   // realtime - monotonic
  uint64_t gap_ns_[2];           // two character times per port
  uint64_t gap_ns(int port, int stream) const;
  Entry open_[2][kStreams];
  bool is_open_[2][kStreams] = {};
  std::vector<Entry> pending_;  // finished lines, waiting for their turn
  uint64_t seq_ = 0;
  uint64_t watermark_ = 0;
  uint64_t latest_ns_ = 0;       // the latest event time taken from the ring
  uint64_t drain_at_ = 0;       // 0: no batch due
  uint64_t written_ns_ = 0;     // the latest time written
  uint64_t missed_told_ = 0;
  std::string out_;
  std::string failure_;
  bool ends_open_ = false;  // the file's last line so far has no newline (an earlier run cut short)
};

}  // namespace pc
