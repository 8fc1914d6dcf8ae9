// SPDX-License-Identifier: MIT
// How PC_COM1 and PC_COM2 choose a wire for each COM port, and the factory
// that makes it:
//
//   pty               a new pseudo-terminal (the default)  (pc/host/wires/pty_wire.h)
//   pty:PATH          the same, plus a symbolic link PATH to its slave
//   /dev/...          a host terminal device (any absolute path to one)
//                     that may come and go          (pc/host/wires/device_wire.h)
//   tcp:HOST:PORT     a raw TCP connection            (pc/host/wires/network_wire.h)
//   rfc2217:HOST:PORT an RFC 2217 serial server       (pc/host/wires/network_wire.h)
//   loop              a loopback plug                 (pc/host/wires/loop_wire.h)
//   none              no UART at that address
//   replay:FILE[:COMn] a capture's received bytes, played back (pc/host/wires/replay_wire.h)
//
// PC_COM1_CLOCK and PC_COM2_CLOCK (--clock1, --clock2) set each port's UART
// clock multiple beside its wire (1 to 64; the line runs at the program's
// rate times it); -b, --rate1 and --rate2 set a line's rate outright.
//
// Every setting is read through pc::setting() (pc/host/options.h): the
// command line, then the environment.
//
// Every terminal device taken is registered (pc/host/resources/restore.h) so
// its settings are put back on every way out; so is every link made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pc/host/wires/host_wire.h"
#include "pc/host/wires/shown.h"

namespace pc {

// ---- choosing a wire ---------------------------------------------------------

// A PC_COMn value as read: the kind of wire chosen, and where it leads.
struct WireChoice {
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
Parsed<WireChoice> parse_wire(std::string_view value);
// PC_PACING: unset, "on" or "1" paces the wires; "off" or "0" does not.
Parsed<bool> parse_pacing(const char* value);
// PC_COMn_CLOCK: the port's UART clock as a multiple of 1.8432 MHz, a whole
// number from 1 to kMaxClock written plainly ("3", not "03" or "+3"); unset is 1.
inline constexpr int kMaxClock = 64;
Parsed<int> parse_clock(const char* value);
// A line rate (-b, --rate1, --rate2): a whole number of bauds from kMinRate
// to kMaxRate written plainly; the port's UART then runs on the clock at
// which the program's divisor gives that rate.
inline constexpr uint32_t kMinRate = 50, kMaxRate = 4'000'000;
Parsed<uint32_t> parse_rate(const char* value);

// Makes the wire a choice asks for, for port number own_port (0: COM1); null
// with reason on failure. None gives null with an empty reason. may_wait: a
// device not there yet is waited for (open_device).
std::unique_ptr<HostWire> open_wire(const WireChoice& choice, std::string& reason, int own_port = 0,
                                    bool may_wait = false);
// Whether path leads to this process's controlling terminal (/dev/tty, or
// the device it is).
bool is_own_terminal(const std::string& path);
// A host terminal device, raw, locked, its settings saved; it may come and go
// (pc/host/wires/device_wire.h). With may_wait (a port's wire), one whose
// path is not there yet is waited for: the wire starts gone and takes it
// when it appears; else (a tap's end) that is a refusal.
class DeviceWire;
std::unique_ptr<DeviceWire> open_device(const std::string& path, std::string& reason, bool may_wait = false);

struct Wiring {
  std::unique_ptr<HostWire> com[2];  // null: no UART there
  bool pacing = true;
  int clock[2] = {1, 1};  // each UART's clock multiple (read_line_speeds)
  uint32_t rate[2] = {0, 0};  // each line's rate in bauds; 0: the clock's
  std::vector<std::string> notes;  // lines to show before the start (a device waited for)
};

// The whole wiring from the wires and the pacing (pc::setting()); without
// ports (a tap's run), the pacing alone. On failure, error is the one line
// to show: the setting, its value and why.
bool open_wiring(Wiring& out, std::string& error, bool ports = true);
// Each port's clock multiple and line rate into out. A port given both a
// rate and a clock multiple on the command line is refused (the rate decides
// the clock); a rate there overrides a clock multiple from the environment.
bool read_line_speeds(Wiring& out, std::string& error);

}  // namespace pc
