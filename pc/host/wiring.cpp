#include "pc/host/wiring.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/host/device_wire.h"
#include "pc/host/network_wire.h"
#include "pc/host/replay_wire.h"
#include "pc/host/resources/restore.h"
#include "pc/host/wires/termios_map.h"

namespace pc {

namespace {

// A value as an error line shows it: control bytes (a line break, an escape
// sequence) written out, so the message stays one line and cannot drive the
// terminal.
std::string shown(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string quoted(std::string_view v) { return "\"" + shown(v) + "\""; }

std::string os_error(const std::string& what) { return what + ": " + strerror(errno); }

// HOST:PORT, the host possibly in brackets ([::1]:23).
bool parse_host_port(std::string_view rest, WireSpec& spec) {
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return false;
  std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
    if (n > 65535) return false;
  }
  if (n == 0) return false;
  spec.host = std::string(host);
  spec.port = uint16_t(n);
  return true;
}

}  // namespace

// ---- HostWire -----------------------------------------------------------------

bool HostWire::receive(uint8_t& b) {
  if (!rx_.pop(b)) return false;
  // Pairs with the fence in hold_rx(): either the I/O thread sees the room
  // or this side sees the hold.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (rx_held_.load(std::memory_order_relaxed) && rx_.space() >= kResumeRoom) {
    rx_held_.store(false, std::memory_order_relaxed);
    note_tx();  // the machine kicks the I/O thread after this sync
  }
  return true;
}

bool HostWire::want_rx() {
  if (rx_.space() == 0) return hold_rx();
  rx_held_.store(false, std::memory_order_relaxed);
  return true;
}

size_t HostWire::drop_tx() {
  size_t dropped = 0;
  while (!tx_.empty()) {
    size_t n = tx_.read_span().size();
    tx_.consume(n);
    dropped += n;
  }
  return dropped;
}

// The receive ring is full, reading stops. True when room appeared meanwhile
// (read on after all).
bool HostWire::hold_rx() {
  rx_held_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (rx_.space() == 0) return false;
  rx_held_.store(false, std::memory_order_relaxed);
  return true;
}

void HostWire::note_line(const LineSettings& s) {
  if (programmed_known_ && s == programmed_) return;
  programmed_ = s;
  programmed_known_ = true;
  status_changes_.fetch_add(1, std::memory_order_release);
}

void HostWire::note_presence(bool present) {
  if (present_.exchange(present, std::memory_order_relaxed) != present)
    status_changes_.fetch_add(1, std::memory_order_release);
}

// ---- TtyWire ------------------------------------------------------------------

TtyWire::TtyWire(UniqueFd master, UniqueFd slave, std::string name)
    : io_(std::move(master)), line_(std::move(slave)), name_(std::move(name)) {
  take_line();
}

void TtyWire::take_line() {
  termios t{};
  if (tcgetattr(line_fd(), &t) != 0) return note_host_problem("cannot read the settings of", name_.c_str(), errno);
  base_ = raw_line_termios(t);
  if (tcsetattr(line_fd(), TCSANOW, &base_) != 0) note_host_problem("cannot make raw", name_.c_str(), errno);
}

TtyWire::~TtyWire() {
  if (!link_.empty()) remove_link(link_.c_str());
  release_terminal(line_fd());
}

void TtyWire::set_line(const LineSettings& s) {
  note_line(s);
  termios t = line_termios(base_, s);
  // A pty has no break: a break on the line is nothing there.
  if (tcsetattr(line_fd(), TCSANOW, &t) != 0) note_host_problem("cannot set the line of", name_.c_str(), errno);
}

// ---- making wires ---------------------------------------------------------------

namespace {

// Only a link that leads nowhere (its pty is gone, say after a run that was
// killed) may be replaced, or one that leads to the pty just made, which can
// only be a leftover. Anything else at PATH is someone's: a file, or the link
// of a run still going.
bool clear_stale_link(const std::string& link, const char* own_pty, std::string& reason) {
  struct stat st;
  if (lstat(link.c_str(), &st) != 0) return true;
  if (!S_ISLNK(st.st_mode)) return reason = "cannot link " + link + ": a file that is not a link is in the way", false;
  char target[4096];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  target[n < 0 ? 0 : n] = 0;
  struct stat led;
  if (stat(link.c_str(), &led) == 0 && strcmp(target, own_pty) != 0)
    return reason = "cannot link " + link + ": a link to " + target + ", which is there, is in the way", false;
  unlink(link.c_str());
  return true;
}

// The device number of this process's controlling terminal (field 7 of
// /proc/self/stat, in the kernel's encoding), or false without one.
bool controlling_terminal(dev_t& device) {
  UniqueFd fd(open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[1024];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* p = strrchr(buf, ')');  // the command name may hold blanks and brackets
  int tty_nr = 0;
  if (!p || sscanf(p + 1, " %*c %*d %*d %*d %d", &tty_nr) != 1 || tty_nr == 0) return false;
  unsigned nr = unsigned(tty_nr);
  device = makedev((nr >> 8) & 0xFFF, (nr & 0xFF) | ((nr >> 12) & 0xFFF00));
  return true;
}

// The user's terminal as a serial line would swallow the keys, and ESC with them.
bool is_controlling_terminal(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (st.st_rdev == makedev(5, 0)) return true;  // /dev/tty: always the controlling terminal
  dev_t own;
  return controlling_terminal(own) && st.st_rdev == own;
}

}  // namespace

std::unique_ptr<TtyWire> open_pty(const std::string& link, std::string& reason) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master.valid()) return reason = os_error("cannot make a pseudo-terminal"), nullptr;
  char name[128];
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 || ptsname_r(master.get(), name, sizeof name) != 0)
    return reason = os_error("cannot make a pseudo-terminal"), nullptr;
  // Held open for the whole run, so peers may come and go.
  UniqueFd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return reason = os_error(std::string("cannot open ") + name), nullptr;
  take_terminal(slave.get(), name);
  auto wire = std::make_unique<TtyWire>(std::move(master), std::move(slave), name);
  if (link.empty()) return wire;
  // On failure the wire is dropped: its destructor restores and closes the pty.
  if (!clear_stale_link(link, name, reason)) return nullptr;
  if (symlink(name, link.c_str()) != 0) return reason = os_error("cannot link " + link), nullptr;
  register_link(link.c_str(), name);
  wire->own_link(link);
  return wire;
}

std::unique_ptr<DeviceWire> open_device(const std::string& path, std::string& reason) {
  if (is_controlling_terminal(path)) return reason = path + " is this program's own terminal", nullptr;
  return DeviceWire::open(path, reason);
}

std::unique_ptr<HostWire> open_wire(const WireSpec& spec, std::string& reason, int own_port) {
  reason.clear();
  switch (spec.kind) {
    case WireSpec::Kind::Pty: return open_pty(spec.path, reason);
    case WireSpec::Kind::Device: return open_device(spec.path, reason);
    case WireSpec::Kind::Loop: return std::make_unique<LoopWire>();
    case WireSpec::Kind::None: return nullptr;
    case WireSpec::Kind::Tcp: return NetWire::open(NetWire::Protocol::Raw, spec.host, spec.port, reason);
    case WireSpec::Kind::Rfc2217: return NetWire::open(NetWire::Protocol::Rfc2217, spec.host, spec.port, reason);
    case WireSpec::Kind::Replay: {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t now = uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
      return ReplayWire::open(spec.path, spec.replay_port >= 0 ? spec.replay_port : own_port, now, reason);
    }
  }
  return nullptr;
}

// ---- reading the settings ---------------------------------------------------------

namespace {

Parsed<WireSpec> wire(WireSpec::Kind kind, std::string_view path = {}) {
  Parsed<WireSpec> p;
  p.value.kind = kind;
  p.value.path = std::string(path);
  return p;
}

template <class T>
Parsed<T> refused(std::string why) {
  Parsed<T> p;
  p.error = std::move(why);
  return p;
}

}  // namespace

Parsed<WireSpec> parse_wire(std::string_view value) {
  using Kind = WireSpec::Kind;
  if (value == "pty") return wire(Kind::Pty);
  if (value.starts_with("pty:")) {
    if (value.size() == 4) return refused<WireSpec>(quoted(value) + " names no link");
    return wire(Kind::Pty, value.substr(4));
  }
  if (value == "loop") return wire(Kind::Loop);
  if (value == "none") return wire(Kind::None);
  if (value.starts_with("replay:")) {
    std::string_view file = value.substr(7);
    int port = -1;
    for (int i = 0; i < 2; ++i)
      if (file.ends_with(i ? ":COM2" : ":COM1")) port = i, file.remove_suffix(5);
    if (file.empty()) return refused<WireSpec>(quoted(value) + " names no capture file");
    Parsed<WireSpec> p = wire(Kind::Replay, file);
    p.value.replay_port = port;
    return p;
  }
  if (value.starts_with("/")) return wire(Kind::Device, value);
  for (auto [prefix, kind] : {std::pair{std::string_view("tcp:"), Kind::Tcp},
                              std::pair{std::string_view("rfc2217:"), Kind::Rfc2217}}) {
    if (!value.starts_with(prefix)) continue;
    Parsed<WireSpec> p = wire(kind);
    if (!parse_host_port(value.substr(prefix.size()), p.value))
      return refused<WireSpec>(quoted(value) + " needs HOST:PORT with a port from 1 to 65535");
    return p;
  }
  return refused<WireSpec>(quoted(value) +
                           " is not a wiring (pty, pty:PATH, /dev/..., tcp:HOST:PORT, rfc2217:HOST:PORT, loop, none, replay:FILE)");
}

Parsed<bool> parse_pacing(const char* value) {
  std::string_view v = value ? value : "on";
  if (v == "on" || v == "1") return {true, {}};
  if (v == "off" || v == "0") return {false, {}};
  return refused<bool>(quoted(v) + " is not a pacing (off or 0 turns it off, on or 1 keeps it)");
}

namespace {

// Two ports on one line would steal each other's bytes.
bool same_line(const WireSpec& a, const WireSpec& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == WireSpec::Kind::Pty) return !a.path.empty() && a.path == b.path;
  if (a.kind != WireSpec::Kind::Device) return false;
  if (a.path == b.path) return true;
  struct stat sa, sb;
  if (stat(a.path.c_str(), &sa) != 0 || stat(b.path.c_str(), &sb) != 0) return false;
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool open_wiring(const char* com1, const char* com2, const char* pacing, Wiring& out, std::string& error) {
  const char* names[2] = {"PC_COM1", "PC_COM2"};
  const char* values[2] = {com1 ? com1 : "pty", com2 ? com2 : "pty"};
  auto fail = [&error](std::string line) {
    error = std::move(line);
    return false;
  };
  WireSpec specs[2];
  for (int i = 0; i < 2; ++i) {
    Parsed<WireSpec> p = parse_wire(values[i]);
    if (!p.ok()) return fail(std::string(names[i]) + ": " + p.error);
    specs[i] = p.value;
  }
  Parsed<bool> paced = parse_pacing(pacing);
  if (!paced.ok()) return fail("PC_PACING: " + paced.error);
  out.pacing = paced.value;
  if (same_line(specs[0], specs[1])) return fail("PC_COM2: " + shown(values[1]) + " is COM1's wire already");
  for (int i = 0; i < 2; ++i) {
    std::string reason;
    out.com[i] = open_wire(specs[i], reason, i);
    if (!reason.empty()) return fail(std::string(names[i]) + ": " + reason);
  }
  return true;
}

}  // namespace pc
