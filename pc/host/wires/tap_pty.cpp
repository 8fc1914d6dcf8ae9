// SPDX-License-Identifier: MIT
// The tap's pty: packet-mode reads, and the program's settings seen as they change.
#include "pc/host/wires/tap_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/host/resources/restore.h"
#include "pc/host/wires/exact_speed.h"
#include "pc/host/wires/pty_wire.h"
#include "pc/host/wires/termios_map.h"

namespace pc {

namespace {

std::string os_error(const std::string& what) { return what + ": " + strerror(errno); }

bool same_settings(const termios& a, const termios& b) {
  return a.c_cflag == b.c_cflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         (a.c_lflag | EXTPROC) == (b.c_lflag | EXTPROC) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

std::unique_ptr<TapPty> TapPty::open(const std::string& link, std::string& reason) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master.valid()) return reason = os_error("cannot make a pseudo-terminal"), nullptr;
  char name[128];
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 || ptsname_r(master.get(), name, sizeof name) != 0)
    return reason = os_error("cannot make a pseudo-terminal"), nullptr;
  int on = 1;
  if (ioctl(master.get(), TIOCPKT, &on) != 0) return reason = os_error("cannot watch a pseudo-terminal"), nullptr;
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return reason = os_error(std::string("cannot open ") + name), nullptr;
  take_terminal(slave.get(), name);
  std::unique_ptr<TapPty> pty(new TapPty(std::move(master), std::move(slave), name));
  if (link.empty()) return pty;
  if (!clear_stale_link(link, name, reason)) return nullptr;
  if (symlink(name, link.c_str()) != 0) return reason = os_error("cannot link " + link), nullptr;
  register_link(link.c_str(), name);
  pty->link_ = link;
  return pty;
}

TapPty::TapPty(UniqueFd master, UniqueFd slave, std::string name)
    : master_(std::move(master)), slave_(std::move(slave)), name_(std::move(name)) {
  termios t{};
  if (tcgetattr(slave_.get(), &t) != 0) note_host_problem("cannot read the settings of", name_.c_str(), errno);
  t = raw_line_termios(t);
  t.c_lflag |= EXTPROC;  // every later change is told on the master
  if (tcsetattr(slave_.get(), TCSANOW, &t) != 0) note_host_problem("cannot make raw", name_.c_str(), errno);
  tcgetattr(slave_.get(), &seen_);
  seen_bauds_ = read_bauds(slave_.get());
  let_rx_in();  // the program's bytes are forwarded from the start
}

TapPty::~TapPty() {
  if (!link_.empty()) remove_link(link_.c_str());
  release_terminal(slave_.get());
}

LineSettings TapPty::settings() const {
  LineSettings s;
  unsigned bauds = seen_bauds_;
  s.rate = bauds ? bauds : speed_bauds(cfgetospeed(&seen_));  // 0: B0, a hang-up
  switch (seen_.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    default: s.data_bits = 8; break;
  }
  if (seen_.c_cflag & PARENB) {
    bool odd = seen_.c_cflag & PARODD;
    s.parity = (seen_.c_cflag & CMSPAR) ? (odd ? Parity::Mark : Parity::Space) : (odd ? Parity::Odd : Parity::Even);
  }
  s.stop_bits = (seen_.c_cflag & CSTOPB) ? 2 : 1;
  return s;
}

void TapPty::set_rate(unsigned bauds) {
  termios t = seen_;
  speed_t code = nearest_speed(bauds);
  cfsetospeed(&t, code);
  cfsetispeed(&t, code);
  tcsetattr(slave_.get(), TCSANOW, &t);
  if (speed_bauds(code) != bauds) set_exact_bauds(slave_.get(), bauds);
  tcgetattr(slave_.get(), &seen_);
  seen_bauds_ = read_bauds(slave_.get());
}

// The slave's settings may have changed: a change is noted, and EXTPROC put
// back where the program's settings dropped it.
void TapPty::look_at_settings() {
  termios t{};
  if (tcgetattr(slave_.get(), &t) != 0) return;
  if (!(t.c_lflag & EXTPROC)) {
    t.c_lflag |= EXTPROC;
    tcsetattr(slave_.get(), TCSANOW, &t);
  }
  unsigned bauds = read_bauds(slave_.get());
  if (same_settings(t, seen_) && bauds == seen_bauds_) return;
  seen_ = t;
  seen_bauds_ = bauds;
  settings_changed_ = true;
}

short TapPty::prepare(uint64_t, uint64_t&) {
  short events = rx_ring().space() > 0 ? POLLIN : 0;
  if (!tx_ring().empty()) events |= POLLOUT;
  return events;
}

// Reads one packet at most a ring's room long. False: nothing more to read
// now. A packet shorter than the room took all the data there was, as a
// plain read would: no second read only to hear that nothing waits. After a
// status packet the data may follow.
bool TapPty::read_in() {
  size_t room = rx_ring().space();
  if (room == 0) return false;
  if (room > sizeof buf_ - 1) room = sizeof buf_ - 1;
  ssize_t n = read(master_.get(), buf_, room + 1);
  if (n <= 0) return false;
  if (buf_[0] != TIOCPKT_DATA) {
    if (buf_[0] & TIOCPKT_IOCTL) look_at_settings();
    return true;
  }
  rx_ring().push(std::span<const uint8_t>(buf_ + 1, size_t(n - 1)));
  return size_t(n - 1) == room;
}

bool TapPty::write_out() {
  for (int part = 0; part < 2; ++part) {
    auto bytes = tx_ring().read_span();
    if (bytes.empty()) return true;
    ssize_t n = write(master_.get(), bytes.data(), bytes.size());
    if (n <= 0) return false;
    tx_ring().consume(size_t(n));
    if (size_t(n) < bytes.size()) return false;
  }
  return true;
}

bool TapPty::service(short revents, uint64_t) {
  size_t before = rx_ring().pushed();
  if (revents & (POLLIN | POLLPRI))
    for (int reads = 0; reads < 4 && read_in(); ++reads) {
    }
  if (!tx_ring().empty()) write_out();
  return rx_ring().pushed() != before || settings_changed_;
}

}  // namespace pc
