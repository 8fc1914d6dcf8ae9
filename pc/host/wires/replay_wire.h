// SPDX-License-Identifier: MIT
// replay:FILE[:COMn]: a wire that plays a capture's received bytes back into
// the UART with the timing they had (pc/host/wires/capture_file.h has the format).
//
// Principles of operation:
// - The file is read whole at the start: the bursts of "rx" bytes for the
//   port chosen (the wire's own port unless a :COM1 or :COM2 suffix names
//   one), each with its time since that port's first "line" event.
// - The playing starts when the program first sets this port's line (the
//   UART tells the wire), so a run that starts slower than the captured one
//   still finds its port ready when the bytes come, as it did then. A capture
//   without a line event for the port counts from when the wire is made,
//   but nothing comes in before the line is set: what was due by then
//   follows at once, at line rate.
// - Each burst is handed over at its time; the UART takes its bytes one
//   character time apart, as it took them then. What the program sends goes
//   nowhere.
// - The wire runs on the I/O thread's timer alone: no descriptor, and no
//   wake-up once the file is played out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/host/wires/capture_file.h"
#include "pc/host/wires/host_wire.h"

namespace pc {

class ReplayWire final : public HostWire {
 public:
  // port: whose received bytes to play (0: COM1, 1: COM2); now_ns: the
  // monotonic clock now.
  static std::unique_ptr<ReplayWire> open(const std::string& path, int port, uint64_t now_ns, std::string& reason);

  // ---- machine side ----
  void set_line(const LineSettings& s) override;

  // ---- host side ----
  std::string describe() const override { return name_; }
  std::string source_file() const override { return path_; }
  bool self_driven() const override { return true; }
  short prepare(uint64_t now_ns, uint64_t& wake_at) override;
  bool service(short revents, uint64_t now_ns) override;

  // For tests: true once every byte is handed over.
  bool played_out() const { return next_ >= bursts_.size(); }

 private:
  ReplayWire(std::string path, std::string name, std::vector<CaptureBurst> bursts, uint64_t start_ns)
      : path_(std::move(path)), name_(std::move(name)), bursts_(std::move(bursts)), start_ns_(start_ns) {}
  static uint64_t monotonic_ns();

  std::string path_;
  std::string name_;
  std::vector<CaptureBurst> bursts_;
  std::atomic<uint64_t> start_ns_;  // 0: not yet (the line is not set)
  size_t next_ = 0;  // the burst playing or next to play
  size_t done_ = 0;  // its bytes handed over so far
};

}  // namespace pc
