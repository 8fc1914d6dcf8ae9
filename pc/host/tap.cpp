// SPDX-License-Identifier: MIT
// The tap: two wires joined both ways on the host I/O thread, each direction
// fed to one UART.
#include "pc/host/tap.h"

#include <termios.h>

#include <algorithm>

#include "pc/host/resources/restore.h"
#include "pc/host/wires/device_wire.h"
#include "pc/host/wires/exact_speed.h"
#include "pc/host/wires/network_wire.h"
#include "pc/host/wires/tap_pty.h"
#include "pc/host/wires/termios_map.h"
#include "pc/host/wiring.h"

namespace pc {

// ---- what a UART hears -----------------------------------------------------------

LineSettings TapPort::outside_line() const {
  LineSettings s = unpack_line(outside_packed_.load(std::memory_order_acquire));
  return s;
}

void TapPort::feed(std::span<const uint8_t> bytes) {
  size_t taken = feed_.push(bytes);
  if (taken < bytes.size()) lost_.fetch_add(bytes.size() - taken, std::memory_order_relaxed);
}

bool TapPort::mirror_end() {
  bool changed = false;
  if (uint32_t status = end_.status_changes(); status != status_seen_) {
    status_seen_ = status;
    note_presence(end_.present());
    changed = true;
  }
  if (uint8_t modem = end_.modem_inputs(); modem != modem_.load(std::memory_order_relaxed)) {
    modem_.store(modem, std::memory_order_relaxed);
    changed = true;
  }
  return changed;
}

void TapPort::follow(const LineSettings& s) {
  outside_packed_.store(pack_line(s), std::memory_order_release);
  outside_changes_.fetch_add(1, std::memory_order_acq_rel);
}

// ---- choosing the ends ---------------------------------------------------------------

TapParse parse_tap(std::string_view value) {
  TapParse p;
  size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    if (value.empty() || value[0] != '/')
      p.error = "\"" + std::string(value) + "\" is not a device to tap (a path such as /dev/ttyUSB0, or A,B)";
    else
      p.value.device = std::string(value);
    return p;
  }
  std::string_view ends[2] = {value.substr(0, comma), value.substr(comma + 1)};
  for (int i = 0; i < 2; ++i) {
    Parsed<WireChoice> w = parse_wire(ends[i]);
    using Kind = WireChoice::Kind;
    bool usable = w.ok() && (w.value.kind == Kind::Device || w.value.kind == Kind::Tcp ||
                             w.value.kind == Kind::Rfc2217 || (w.value.kind == Kind::Pty && !w.value.path.empty()));
    if (!usable) {
      p.error = "\"" + std::string(ends[i]) +
                "\" cannot be an end of a tap (a device path, pty:PATH, tcp:HOST:PORT or rfc2217:HOST:PORT)";
      return p;
    }
    p.value.ends[i] = std::string(ends[i]);
  }
  if (p.value.ends[0] == p.value.ends[1]) p.error = "\"" + p.value.ends[0] + "\" cannot be joined to itself";
  return p;
}

namespace {

std::unique_ptr<HostWire> open_end(const std::string& value, std::string& reason) {
  WireChoice w = parse_wire(value).value;
  if (w.kind == WireChoice::Kind::Pty) return TapPty::open(w.path, reason);
  return open_wire(w, reason);
}

// The line a device was found at (its rate, format), as the UARTs first hear it.
bool found_line(int fd, LineSettings& s) {
  termios t{};
  if (fd < 0 || !isatty(fd) || tcgetattr(fd, &t) != 0) return false;
  unsigned bauds = read_bauds(fd);
  s.rate = bauds ? bauds : speed_bauds(cfgetospeed(&t));
  if (!s.rate) return false;
  switch (t.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    default: s.data_bits = 8; break;
  }
  bool odd = t.c_cflag & PARODD;
  if (t.c_cflag & PARENB)
    s.parity = (t.c_cflag & CMSPAR) ? (odd ? Parity::Mark : Parity::Space) : (odd ? Parity::Odd : Parity::Even);
  s.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
  return true;
}

}  // namespace

std::unique_ptr<Tap> Tap::open(const TapChoice& choice, std::string& reason) {
  std::unique_ptr<HostWire> a, b;
  if (!choice.joined()) {
    a = open_device(choice.device, reason);
    if (!a) return nullptr;
    b = TapPty::open("", reason);
  } else {
    a = open_end(choice.ends[0], reason);
    if (!a) return nullptr;
    b = open_end(choice.ends[1], reason);
  }
  if (!b) return nullptr;
  return std::unique_ptr<Tap>(new Tap(std::move(a), std::move(b), choice.joined()));
}

std::unique_ptr<Tap> Tap::join(std::unique_ptr<HostWire> device, std::unique_ptr<HostWire> program) {
  return std::unique_ptr<Tap>(new Tap(std::move(device), std::move(program), false));
}

Tap::Tap(std::unique_ptr<HostWire> a, std::unique_ptr<HostWire> b, bool joined) : joined_(joined) {
  ends_[0] = std::move(a);
  ends_[1] = std::move(b);
  program_ = dynamic_cast<TapPty*>(ends_[1].get());
  for (int i = 0; i < 2; ++i) {
    ends_[i]->let_rx_in();  // a tap forwards from the start
    ports_[i] = std::make_unique<TapPort>(*ends_[i]);
  }
  // The UARTs first hear the line the device was found at (8N1 at 9600
  // where it cannot say); the program's pty is given the same rate, so a
  // program that reads its settings first reads the device's.
  LineSettings s;
  s.rate = 9600;
  for (auto& end : ends_)
    if (!dynamic_cast<TapPty*>(end.get()) && found_line(end->fd(), s)) break;
  line_ = s;
  if (program_) {
    program_->set_rate(s.rate);
    program_->take_settings_change();  // what the tap itself set is no change of the program's
  }
  for (auto& port : ports_) port->follow(s);
}

Tap::~Tap() = default;

// ---- I/O thread ------------------------------------------------------------------------

int Tap::prepare(pollfd* fds, uint64_t now, uint64_t& wake_at) {
  int n = 0;
  for (int i = 0; i < 2; ++i) {
    HostWire& w = *ends_[i];
    at_[i] = -1;
    short events = w.prepare(now, wake_at);
    if (events && w.fd() >= 0) at_[i] = n, fds[n++] = {w.fd(), events, 0};
  }
  return n;
}

// Moves what end from read to the other end and to its UART's feed. Bytes
// for a device wait while it cannot take them; bytes for the program that
// its pty cannot take are lost (it is away). True when the feed got bytes.
bool Tap::forward(int from, uint64_t now) {
  ByteRing& in = ends_[from]->rx_ring();
  ByteRing& out = ends_[1 - from]->tx_ring();
  bool to_program = from == 0;
  bool fed = false;
  while (!in.empty()) {
    auto bytes = in.read_span();
    size_t n = bytes.size();
    if (!to_program) n = std::min(n, out.space());
    if (n == 0) break;  // the device is behind: the program waits, as on a real port
    auto part = bytes.first(n);
    size_t passed = out.push(part);
    if (passed < n) {
      dropped_.fetch_add(n - passed, std::memory_order_relaxed);
      ends_[1 - from]->tell_dropped(n - passed, now);
    }
    ports_[from]->feed(part);
    in.consume(n);
    fed = true;
  }
  return fed;
}

bool Tap::service(const pollfd* fds, uint64_t now, bool fed[2]) {
  bool news = false;
  for (int i = 0; i < 2; ++i) {
    size_t pushed = ends_[i]->rx_ring().pushed();
    bool got = ends_[i]->service(at_[i] >= 0 ? fds[at_[i]].revents : 0, now);
    news |= got && ends_[i]->rx_ring().pushed() == pushed;  // something besides bytes
  }
  fed[0] = forward(0, now);
  fed[1] = forward(1, now);
  // Written at once, not at the next turn: a byte read is a byte sent.
  for (auto& end : ends_)
    if (!end->tx_ring().empty()) end->service(0, now);
  if (program_ && program_->take_settings_change()) follow_program(now), news = true;
  for (auto& port : ports_) news |= port->mirror_end();
  return news;
}

// The program set its pty: the device is set the same at once and both
// UARTs follow. A device that refuses the line keeps the one before: the
// program's pty is put back to its rate, so a program that reads its
// settings sees the refusal, and the UARTs stay at it.
void Tap::follow_program(uint64_t now) {
  LineSettings s = program_->settings();
  // A pty reads back 8 data bits without parity whatever it was asked: the
  // link keeps the data bits and parity it had.
  s.data_bits = line_.data_bits;
  s.parity = line_.parity;
  if (!s.rate) s.rate = line_.rate;  // B0 hangs up a modem line; the link's rate stays
  if (s == line_) return;
  HostWire& device = *ends_[0];
  uint64_t unused = 0;
  device.set_line(s);
  device.prepare(now, unused);  // a self-driven wire applies what it was given here
  if (device.take_line_refused()) {
    device.set_line(line_);
    device.prepare(now, unused);
    refusals_.fetch_add(1, std::memory_order_relaxed);
    device.tell_refused(s.rate, now);
    program_->set_rate(line_.rate);
    program_->take_settings_change();
    return;
  }
  line_ = s;
  for (auto& port : ports_) port->follow(s);
}

}  // namespace pc
