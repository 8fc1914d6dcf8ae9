// The wires a COM port can be plugged into, and how PC_COM1 / PC_COM2 choose
// them.
//
//   pty               a new pseudo-terminal (the default)
//   pty:PATH          the same, plus a symbolic link PATH to its slave
//   /dev/...          a host terminal device (any absolute path to one)
//                     that may come and go          (pc/host/device_wire.h)
//   tcp:HOST:PORT     a raw TCP connection            (pc/host/network_wire.h)
//   rfc2217:HOST:PORT an RFC 2217 serial server       (pc/host/network_wire.h)
//   loop              a loopback plug
//   none              no UART at that address
//   replay:FILE[:COMn] a capture's received bytes, played back (pc/host/replay_wire.h)
//
// Principles of operation:
// - A TtyWire (a pty) moves bytes through the master and programs the line on
//   the slave it holds open. Holding the slave open means a peer may open and
//   close it at will: the master never sees a hang-up, so the I/O thread never
//   spins on one. A pty has no modem lines: it shows the fixed Wire default.
// - Line settings are applied on the program's thread when the UART reports a
//   change (rare: never per byte).
// - Every terminal device taken is registered (pc/host/resources/restore.h) so its settings
//   are put back on every way out; so is every link made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <termios.h>

#include "pc/chips/wire.h"
#include "pc/host/resources/unique_fd.h"

namespace pc {

// What a wire has to tell about itself besides bytes: the far end went away
// or came back, or bytes sent to it were lost on the host side. Told on the
// I/O thread; the capture records it.
enum class WireEvent : uint8_t { Connected, Gone, Back };

class WireEventSink {
 public:
  virtual ~WireEventSink() = default;
  // port: 0 for COM1, 1 for COM2; now_ns: the monotonic clock.
  virtual void wire_event(int port, WireEvent event, uint64_t now_ns) = 0;
  virtual void wire_dropped(int port, uint64_t bytes, uint64_t now_ns) = 0;
};

// The host side of a wire, as the I/O thread drives it.
class HostWire : public Wire {
 public:
  // Where this wire tells its events (null: nowhere), as port number port.
  // Set before the I/O thread starts.
  void set_event_sink(WireEventSink* sink, int port) { sink_ = sink, sink_port_ = port; }
  // I/O thread: tell the sink, if any.
  void tell(WireEvent event, uint64_t now_ns) {
    note_presence(event != WireEvent::Gone);  // the window title follows
    if (sink_) sink_->wire_event(sink_port_, event, now_ns);
  }
  void tell_dropped(uint64_t bytes, uint64_t now_ns) {
    if (sink_ && bytes) sink_->wire_dropped(sink_port_, bytes, now_ns);
  }

  // Resume reading once the UART has taken this much back out of a full ring.
  static constexpr size_t kResumeRoom = 2048;

  // Taking a byte out of a ring the I/O thread found full asks for a kick,
  // so it starts reading the descriptor again.
  bool receive(uint8_t& b) override;

  // I/O thread, before each poll: true when the descriptor is to be read.
  // Reading stops while the receive ring is full and goes on once the UART
  // has taken kResumeRoom back out (it then asks for a kick).
  bool want_rx();
  // I/O thread: what waits to be sent is dropped (a line that is down).
  // Returns the bytes dropped.
  size_t drop_tx();

  // I/O thread: re-read the modem inputs. -1 when the device refuses (never
  // asked again), 1 when they changed, 0 otherwise.
  virtual int poll_modem() { return -1; }
  virtual bool modem_pollable() const { return false; }
  // The pty slave path, for the "COM1: /dev/pts/N" line; empty otherwise.
  virtual std::string pty_path() const { return {}; }

  // ---- what the window title shows (pc/host/title.h) ----
  // Each change counts once; the title compares the count at every frame.
  // The line last programmed: program thread, from set_line.
  void note_line(const LineSettings& s);
  bool programmed_known() const { return programmed_known_; }
  const LineSettings& programmed() const { return programmed_; }
  // Whether the far end is there: any thread (a connection dropped or made
  // again, a device gone or back); tell() notes it too.
  void note_presence(bool present);
  bool present() const { return present_.load(std::memory_order_relaxed); }
  uint32_t status_changes() const { return status_changes_.load(std::memory_order_acquire); }

  // ---- wires that drive their own descriptor (I/O thread) ----
  // A self-driven wire (a socket that connects, speaks a protocol, keeps
  // timers) moves its own bytes: the I/O thread polls fd() for the events
  // prepare() asks for and calls service() on every turn of its loop. Neither
  // may block.
  virtual bool self_driven() const { return false; }
  // I/O thread: something still waits to go out to the far end.
  virtual bool has_output() const { return !tx_.empty(); }
  // Before each poll: the events wanted on fd() (0: fd() is not polled);
  // lowers wake_at (0: none yet) to the wire's next deadline.
  virtual short prepare(uint64_t /*now_ns*/, uint64_t& /*wake_at*/) { return 0; }
  // After each poll: revents is what fd() reported (0 when not polled or
  // quiet). True when something came for the machine (bytes, modem lines).
  virtual bool service(short /*revents*/, uint64_t /*now_ns*/) { return false; }

 private:
  bool hold_rx();
  std::atomic<bool> rx_held_{false};
  WireEventSink* sink_ = nullptr;
  int sink_port_ = 0;
  LineSettings programmed_;
  bool programmed_known_ = false;
  std::atomic<bool> present_{true};
  std::atomic<uint32_t> status_changes_{0};
};

// A pty: bytes through the master, line settings on the slave held open.
class TtyWire : public HostWire {
 public:
  TtyWire(UniqueFd master, UniqueFd slave, std::string name);
  ~TtyWire() override;

  void set_line(const LineSettings& s) override;

  int fd() const override { return io_.get(); }
  std::string describe() const override { return name_; }
  std::string pty_path() const override { return name_; }
  int line_fd() const { return line_.get(); }
  // The link made to the slave (pty:PATH); removed with the wire.
  void own_link(std::string path) { link_ = std::move(path); }
  const std::string& link() const { return link_; }

 private:
  void take_line();

  UniqueFd io_, line_;  // the master, the slave
  std::string link_;
  std::string name_;
  termios base_{};  // raw mode; line settings are laid over it
};

// A loopback plug: what is sent comes back, RTS drives CTS, DTR drives DSR
// and DCD. Entirely on the program's thread: nothing for the I/O thread.
class LoopWire : public HostWire {
 public:
  bool send(uint8_t b) override { return rx_.push(b); }
  void set_line(const LineSettings& s) override { note_line(s); }
  void set_modem_outputs(bool dtr, bool rts) override { dtr_ = dtr, rts_ = rts; }
  uint8_t modem_inputs() const override {
    return uint8_t((rts_ ? kMsrCts : 0) | (dtr_ ? kMsrDsr | kMsrDcd : 0));
  }
  std::string describe() const override { return "loop"; }

 private:
  bool dtr_ = false, rts_ = false;
};

// ---- choosing a wire ---------------------------------------------------------

struct WireSpec {
  enum class Kind : uint8_t { Pty, Device, Tcp, Rfc2217, Loop, None, Replay };
  Kind kind = Kind::Pty;
  std::string path;  // Device: the device; Pty: the link to make (may be empty); Replay: the capture
  std::string host;  // Tcp, Rfc2217
  uint16_t port = 0;
  int replay_port = -1;  // Replay: whose bytes (0: COM1, 1: COM2); -1: the wire's own port
};

// What reading one setting gives: its value, or why it cannot be used.
template <class T>
struct Parsed {
  T value{};
  std::string error;  // empty: value holds
  bool ok() const { return error.empty(); }
};

// Reads one PC_COMn value; an error says why (without the setting's name).
Parsed<WireSpec> parse_wire(std::string_view value);
// PC_PACING: unset, "on" or "1" paces the wires; "off" or "0" does not.
Parsed<bool> parse_pacing(const char* value);

// Makes the wire a spec asks for, for port number own_port (0: COM1); null
// with reason on failure. None gives null with an empty reason.
std::unique_ptr<HostWire> open_wire(const WireSpec& spec, std::string& reason, int own_port = 0);
// A new pty, raw, with an optional link to its slave.
std::unique_ptr<TtyWire> open_pty(const std::string& link, std::string& reason);
// A host terminal device, raw, locked, its settings saved; it may come and go
// (pc/host/device_wire.h).
class DeviceWire;
std::unique_ptr<DeviceWire> open_device(const std::string& path, std::string& reason);

struct Wiring {
  std::unique_ptr<HostWire> com[2];  // null: no UART there
  bool pacing = true;
};

// The whole wiring from the three settings (null: unset). On failure, error
// is the one line to show: the setting, its value and why.
bool open_wiring(const char* com1, const char* com2, const char* pacing, Wiring& out, std::string& error);

}  // namespace pc
