// SPDX-License-Identifier: MIT
// Network wires: a raw TCP connection (tcp:HOST:PORT) and a Telnet
// COM-PORT-OPTION client for RFC 2217 serial servers (rfc2217:HOST:PORT).
//
// Principles of operation:
// - The start connects synchronously (names resolved once, with
//   getaddrinfo through the system's name service; every address tried
//   within kConnectTimeoutNs all told): a name that cannot be resolved, or a
//   host that cannot be reached, ends the start before the program runs.
//   The addresses are kept, so a reconnect never resolves (which could
//   block) again.
// - After that the socket belongs to the host I/O thread alone, which drives
//   it through HostWire::prepare()/service(): non-blocking reads into the rx
//   ring (through the Telnet decoder for rfc2217), the tx ring into a bounded
//   Outbox (each IAC doubled for rfc2217), non-blocking sends from there.
//   A peer that never reads fills the socket, then the Outbox, then the tx
//   ring; from then on the UART's bytes are dropped, as on a line with
//   nobody listening. Memory never grows.
// - A server's subnegotiation longer than the option allows is cut off, its
//   bytes dropped until its end, the connection kept: the socket is then
//   read once a slice at most (kSliceNs, kReadChunk bytes), the cost of a
//   busy line, however fast the server sends. The first one is told after
//   the run (a host problem line).
// - A connection that drops (end of file, an error, keepalive giving up)
//   makes the wire go quiet: nothing received, what is sent is dropped, DCD
//   off. The I/O thread reconnects with a non-blocking connect, first after
//   kFirstBackoffNs, doubling up to kMaxBackoffNs; a connection that stayed
//   up for kMaxBackoffNs starts the back-off afresh.
// - The program's thread only touches atomics: set_line() and
//   set_modem_outputs() store the wanted state and ask for a kick; the I/O
//   thread turns whatever differs from what the server was last told into
//   SET-* commands once the server has taken COM-PORT-OPTION, and tells it
//   all again after a reconnect. Commands go out ahead of the data bytes
//   waiting in the same turn.
// - Nothing the peer sends is taken before the program sets the line: a raw
//   socket is not read until then, so the bytes wait in the kernel's socket
//   buffer. An rfc2217 socket is read for the Telnet negotiation, but the
//   first data that comes is held back (and the socket not read further)
//   until the line is set.
// - Modem inputs: a raw TCP line shows CTS, DSR and DCD while connected; an
//   rfc2217 line shows the same until the server's first NOTIFY-MODEMSTATE,
//   then what the server reports. Either drops DCD while disconnected.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/host/wires/telnet.h"
#include "pc/host/resources/unique_fd.h"
#include "pc/host/wires/host_wire.h"

namespace pc {

class NetWire final : public HostWire {
 public:
  enum class Protocol : uint8_t { Raw, Rfc2217 };

  static constexpr uint64_t kConnectTimeoutNs = 5'000'000'000;
  static constexpr uint64_t kFirstBackoffNs = 250'000'000;
  static constexpr uint64_t kMaxBackoffNs = 8'000'000'000;
  static constexpr size_t kOutboxBytes = 16384;
  static constexpr size_t kReadChunk = 4096;

  // Resolves and connects; null with reason ("cannot connect to HOST:PORT:
  // why") on failure.
  static std::unique_ptr<NetWire> open(Protocol protocol, const std::string& host, uint16_t port,
                                       std::string& reason, uint64_t timeout_ns = kConnectTimeoutNs);
  ~NetWire() override;
  NetWire(const NetWire&) = delete;
  NetWire& operator=(const NetWire&) = delete;

  // ---- machine side ----
  bool send(uint8_t b) override;
  void set_line(const LineSettings& s) override;
  void set_modem_outputs(bool dtr, bool rts) override;
  uint8_t modem_inputs() const override { return msr_.load(std::memory_order_relaxed); }

  // ---- host side ----
  int fd() const override { return sock_.get(); }
  std::string describe() const override { return name_; }
  bool self_driven() const override { return true; }
  bool has_output() const override;
  short prepare(uint64_t now_ns, uint64_t& wake_at) override;
  bool service(short revents, uint64_t now_ns) override;

  // For tests: connections made so far (the first included), and whether one is up.
  uint64_t connections() const { return connections_.load(std::memory_order_relaxed); }
  bool up() const { return up_.load(std::memory_order_acquire); }

 private:
  struct Address {
    sockaddr_storage addr;
    socklen_t len;
  };
  enum class State : uint8_t { Up, Connecting, Waiting };

  NetWire(Protocol protocol, std::string name, std::vector<Address> addresses);
  bool rfc2217() const { return protocol_ == Protocol::Rfc2217; }
  void came_up(uint64_t now);
  bool drop(uint64_t now);
  void retry_later(uint64_t now);
  void try_connect(uint64_t now);
  bool finish_connect(uint64_t now);
  bool read_in(size_t& pushed, uint64_t now);
  bool rest_after_skipped(uint64_t now);
  bool release_early(size_t& pushed);
  void queue_commands();
  void queue_data();
  bool write_out();
  bool commands_due() const;

  const Protocol protocol_;
  const std::string name_;
  const std::vector<Address> addresses_;

  // Shared with the program's thread.
  std::atomic<uint32_t> line_wanted_{0};    // packed LineSettings; 0: never set
  std::atomic<uint8_t> outputs_wanted_{0};  // bit 0 DTR, bit 1 RTS, bit 7 set once told
  std::atomic<uint8_t> msr_{0};
  std::atomic<bool> up_{false};
  std::atomic<uint64_t> connections_{0};

  // I/O thread only (and the start, before that thread runs).
  UniqueFd sock_;
  State state_ = State::Waiting;
  size_t next_address_ = 0;
  uint64_t deadline_ns_ = 0;  // Connecting: give up; Waiting: try again
  uint64_t backoff_ns_ = kFirstBackoffNs;
  uint64_t up_since_ns_ = 0;
  uint32_t line_told_ = 0;
  uint8_t outputs_told_ = 0;
  telnet::Client telnet_;
  telnet::Outbox out_{kOutboxBytes};
  uint8_t in_buf_[kReadChunk];
  uint8_t data_buf_[kReadChunk];
  uint8_t early_[kReadChunk];  // rfc2217 data that came before the line was set
  size_t early_n_ = 0;
  // Bytes of a subnegotiation cut off (telnet::Decoder::skipped()) are read
  // once a slice at most, as a busy line's are: not polled for input until
  // rest_until_ns_.
  uint64_t rest_until_ns_ = 0;
  uint64_t skipped_seen_ = 0;
  bool told_cut_off_ = false;
};

}  // namespace pc
