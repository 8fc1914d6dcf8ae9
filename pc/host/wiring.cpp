// SPDX-License-Identifier: MIT
// Reading PC_COM1, PC_COM2, their clocks and PC_PACING, and making the wires
// they choose.
#include "pc/host/wiring.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/host/options.h"
#include "pc/host/wires/device_wire.h"
#include "pc/host/wires/network_wire.h"
#include "pc/host/wires/replay_wire.h"
#include "pc/host/resources/restore.h"
#include "pc/host/wires/loop_wire.h"
#include "pc/host/wires/pty_wire.h"
#include "pc/host/wires/termios_map.h"

namespace pc {

namespace {

std::string quoted(std::string_view v) { return "\"" + shown(v) + "\""; }

// HOST:PORT, the host possibly in brackets ([::1]:23).
bool parse_host_port(std::string_view rest, WireChoice& choice) {
  // The last colon splits, so those inside an IPv6 address stay with the host: [::1]:23 gives ::1
  // and 23.
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return false;
  std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.front() == '[') {
    // Under three characters there is nothing between the brackets, so [] is refused.
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
    // Tested at each digit, so a long run of digits stops here before n can overflow.
    if (n > 65535) return false;
  }
  if (n == 0) return false;
  // The choice is written only after every check has passed; a refusal leaves it as it was.
  choice.host = std::string(host);
  choice.port = uint16_t(n);
  return true;
}

}  // namespace

// ---- making wires ---------------------------------------------------------------

namespace {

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
  // Reading resumes after the command name: state, parent, group and session are skipped, and the
  // next number is the terminal. 0 means the process has none.
  if (!p || sscanf(p + 1, " %*c %*d %*d %*d %d", &tty_nr) != 1 || tty_nr == 0) return false;
  unsigned nr = unsigned(tty_nr);
  // The major number is in bits 8 to 19; the minor is split between bits 0 to 7 and 20 to 31. For
  // example 0x8802 gives major 136, minor 2, which is /dev/pts/2.
  device = makedev((nr >> 8) & 0xFFF, (nr & 0xFF) | ((nr >> 12) & 0xFFF00));
  return true;
}

}  // namespace

// The user's terminal as a serial line would swallow the keys, and ESC with them.
bool is_own_terminal(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (st.st_rdev == makedev(5, 0)) return true;  // /dev/tty: always the controlling terminal
  dev_t own;
  return controlling_terminal(own) && st.st_rdev == own;
}

namespace {

// Terminal devices that are no serial line: the multiplexer hands out a new
// pty master nobody else could reach, and the console takes the keys the
// program sends onto the system's own screen. Known by device number, or by
// name where the console is a pty put in its place (a container's).
const char* not_a_line(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
  char* real = realpath(path.c_str(), nullptr);
  std::string name = real ? real : "";
  free(real);
  if (st.st_rdev == makedev(5, 2) || name == "/dev/ptmx" || name == "/dev/pts/ptmx")
    return " makes a new pseudo-terminal nobody else can reach (pty gives one with a path)";
  if (st.st_rdev == makedev(5, 1) || name == "/dev/console")
    return " is the system console, not a serial line";
  return nullptr;
}

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// A path given as ./ttyX names the same device from anywhere: the watch
// for its return looks up its folders by their full names.
std::string full_device_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

std::unique_ptr<DeviceWire> open_device(const std::string& given, std::string& reason, bool may_wait) {
  const std::string path = full_device_path(given);
  if (is_own_terminal(path)) return reason = path + " is this program's own terminal", nullptr;
  if (const char* why = not_a_line(path)) return reason = path + why, nullptr;
  std::unique_ptr<DeviceWire> wire = DeviceWire::open(path, reason);
  struct stat st;
  if (!wire && may_wait && stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    reason.clear();  // not there yet: taken when it comes
    return DeviceWire::awaiting(path, monotonic_ns());
  }
  return wire;
}

std::unique_ptr<HostWire> open_wire(const WireChoice& choice, std::string& reason, int own_port, bool may_wait) {
  reason.clear();
  switch (choice.kind) {
    case WireChoice::Kind::Pty: return open_pty(choice.path, reason);
    case WireChoice::Kind::Device: return open_device(choice.path, reason, may_wait);
    case WireChoice::Kind::Loop: return std::make_unique<LoopWire>();
    case WireChoice::Kind::None: return nullptr;
    case WireChoice::Kind::Tcp: return NetWire::open(NetWire::Protocol::Raw, choice.host, choice.port, reason);
    case WireChoice::Kind::Rfc2217: return NetWire::open(NetWire::Protocol::Rfc2217, choice.host, choice.port, reason);
    case WireChoice::Kind::Replay:
      return ReplayWire::open(choice.path, choice.replay_port >= 0 ? choice.replay_port : own_port, monotonic_ns(),
                              reason);
  }
  return nullptr;
}

// ---- reading the settings ---------------------------------------------------------

namespace {

Parsed<WireChoice> wire(WireChoice::Kind kind, std::string_view path = {}) {
  Parsed<WireChoice> p;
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

// "FILE:COMn" (COM in any case): n is taken off file as the port, 0 or 1;
// false for any other n. A file name without the suffix is left whole.
bool replay_port_suffix(std::string_view& file, int& port) {
  size_t colon = file.rfind(':');
  // ":COM1" is five characters, so anything shorter has no suffix. This also guarantees the three
  // characters the comparison below reads, as a view has no terminating zero.
  if (colon == std::string_view::npos || file.size() - colon < 5) return true;
  std::string_view tail = file.substr(colon + 1);
  if (strncasecmp(tail.data(), "com", 3) != 0) return true;
  std::string_view n = tail.substr(3);
  for (char c : n)
    if (c < '0' || c > '9') return true;  // not a port: part of the file's name
  // All digits by now, so COM3 or COM01 is an error rather than part of a file name, while
  // "x:comet" has already been left whole.
  if (n != "1" && n != "2") return false;
  port = n[0] - '1';
  file = file.substr(0, colon);
  return true;
}

// Keywords in any case; what follows them (a path, a host) as given.
bool is_word(std::string_view v, std::string_view word) {
  return v.size() == word.size() && strncasecmp(v.data(), word.data(), word.size()) == 0;
}
bool has_prefix(std::string_view v, std::string_view prefix) {
  return v.size() >= prefix.size() && strncasecmp(v.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

Parsed<WireChoice> parse_wire(std::string_view value) {
  using Kind = WireChoice::Kind;
  if (is_word(value, "pty")) return wire(Kind::Pty);
  if (has_prefix(value, "pty:")) {
    if (value.size() == 4) return refused<WireChoice>(quoted(value) + " names no link");
    return wire(Kind::Pty, value.substr(4));
  }
  if (is_word(value, "loop")) return wire(Kind::Loop);
  if (is_word(value, "none")) return wire(Kind::None);
  if (has_prefix(value, "replay:")) {
    std::string_view file = value.substr(7);
    int port = -1;
    if (!replay_port_suffix(file, port))
      return refused<WireChoice>(quoted(value) + " names a port a capture does not have (COM1 or COM2)");
    if (file.empty()) return refused<WireChoice>(quoted(value) + " names no capture file");
    Parsed<WireChoice> p = wire(Kind::Replay, file);
    p.value.replay_port = port;
    return p;
  }
  if (value.starts_with("/") || value.starts_with(".")) return wire(Kind::Device, value);
  for (auto [prefix, kind] : {std::pair{std::string_view("tcp:"), Kind::Tcp},
                              std::pair{std::string_view("rfc2217:"), Kind::Rfc2217}}) {
    if (!has_prefix(value, prefix)) continue;
    Parsed<WireChoice> p = wire(kind);
    if (!parse_host_port(value.substr(prefix.size()), p.value))
      return refused<WireChoice>(quoted(value) + " needs HOST:PORT with a port from 1 to 65535");
    return p;
  }
  return refused<WireChoice>(quoted(value) +
                           " is not a wiring (pty, pty:PATH, /dev/..., tcp:HOST:PORT, rfc2217:HOST:PORT, loop, none, replay:FILE)");
}

Parsed<bool> parse_pacing(const char* value) {
  // Unset means on, but a variable set to nothing is refused, as it matches none of the four
  // words.
  std::string_view v = value ? value : "on";
  if (strcasecmp(std::string(v).c_str(), "on") == 0 || v == "1") return {true, {}};
  if (strcasecmp(std::string(v).c_str(), "off") == 0 || v == "0") return {false, {}};
  return refused<bool>(quoted(v) + " is not a pacing (off or 0 turns it off, on or 1 keeps it)");
}

Parsed<int> parse_clock(const char* value) {
  if (!value) return {1, {}};
  std::string_view v = value;
  int n = 0;
  // At most two characters and no leading zero: n cannot overflow, and "0" and "08" are refused
  // before the range is looked at.
  bool digits = !v.empty() && v.size() <= 2 && v[0] != '0';
  for (size_t i = 0; digits && i < v.size(); ++i)
    digits = v[i] >= '0' && v[i] <= '9', n = n * 10 + (v[i] - '0');
  if (!digits || n < 1 || n > kMaxClock)
    return refused<int>(quoted(v) + " is not a clock multiple (a whole number from 1 to 64)");
  return {n, {}};
}

Parsed<uint32_t> parse_rate(const char* value) {
  std::string_view v = value ? value : "";
  uint64_t n = 0;
  bool digits = !v.empty() && v.size() <= 8 && v[0] != '0';
  for (size_t i = 0; digits && i < v.size(); ++i)
    digits = v[i] >= '0' && v[i] <= '9', n = n * 10 + uint64_t(v[i] - '0');
  if (!digits || n < kMinRate || n > kMaxRate)
    return refused<uint32_t>(quoted(v) + " is not a line rate (a whole number of bauds from 50 to 4000000)");
  return {uint32_t(n), {}};
}

bool read_line_speeds(Wiring& out, std::string& error) {
  const Setting clocks[2] = {Setting::Clock1, Setting::Clock2}, rates[2] = {Setting::Rate1, Setting::Rate2};
  for (int i = 0; i < 2; ++i) {
    Setting rate_setting = setting(rates[i]) ? rates[i] : Setting::Rate;
    const char* rate = setting(rate_setting);
    bool clock_given = command_line().given[int(clocks[i])].has_value();
    if (rate && clock_given)
      return error = "crosstap: " + setting_name(rate_setting) + " and " + setting_name(clocks[i]) +
                     " both set COM" + std::to_string(i + 1) + "'s line rate (one of them, please)",
             false;
    if (rate) {
      Parsed<uint32_t> r = parse_rate(rate);
      if (!r.ok()) return error = setting_name(rate_setting) + ": " + r.error, false;
      out.rate[i] = r.value;
      continue;
    }
    Parsed<int> p = parse_clock(setting(clocks[i]));
    if (!p.ok()) return error = setting_name(clocks[i]) + ": " + p.error, false;
    out.clock[i] = p.value;
  }
  return true;
}

namespace {

// Two ports on one line would steal each other's bytes.
bool same_line(const WireChoice& a, const WireChoice& b) {
  if (a.kind != b.kind) return false;
  // Two plain "pty" settings make two separate terminals and never clash; two with the same link
  // path would fight over that link.
  if (a.kind == WireChoice::Kind::Pty) return !a.path.empty() && a.path == b.path;
  // The remaining kinds may be chosen for both ports, even with equal settings.
  if (a.kind != WireChoice::Kind::Device) return false;
  if (a.path == b.path) return true;
  struct stat sa, sb;
  if (stat(a.path.c_str(), &sa) != 0 || stat(b.path.c_str(), &sb) != 0) return false;
  // Compared by device number, so two different nodes, or a link and its target, are still seen as
  // one line. Other files are compared by inode.
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool open_wiring(Wiring& out, std::string& error, bool ports) {
  const Setting settings[2] = {Setting::Com1, Setting::Com2};
  std::string names[2];
  const char* values[2];
  for (int i = 0; i < 2; ++i) {
    names[i] = setting_name(settings[i]);
    values[i] = !ports ? "none" : setting(settings[i]) ? setting(settings[i]) : "pty";
  }
  auto fail = [&error](std::string line) {
    error = std::move(line);
    return false;
  };
  WireChoice choices[2];
  for (int i = 0; i < 2; ++i) {
    Parsed<WireChoice> p = parse_wire(values[i]);
    if (!p.ok()) return fail(names[i] + ": " + p.error);
    choices[i] = p.value;
  }
  Parsed<bool> paced = parse_pacing(setting(Setting::Pacing));
  if (!paced.ok()) return fail(setting_name(Setting::Pacing) + ": " + paced.error);
  out.pacing = paced.value;
  if (same_line(choices[0], choices[1])) return fail(names[1] + ": " + shown(values[1]) + " is COM1's wire already");
  for (int i = 0; i < 2; ++i) {
    std::string reason;
    out.com[i] = open_wire(choices[i], reason, i, /*may_wait=*/true);
    if (!reason.empty()) return fail(names[i] + ": " + reason);
    if (out.com[i] && !out.com[i]->present())
      out.notes.push_back("COM" + std::to_string(i + 1) + ": " + out.com[i]->describe() +
                          " is not there yet; the port waits for it");
  }
  return true;
}

}  // namespace pc
