// SPDX-License-Identifier: MIT
// Making a pty wire, its link, and programming its line on the slave.
#include "pc/host/wires/pty_wire.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/host/resources/restore.h"
#include "pc/host/wires/line_speed.h"
#include "pc/host/wires/termios_map.h"

namespace pc {

PtyWire::PtyWire(UniqueFd master, UniqueFd slave, std::string name)
    : io_(std::move(master)), line_(std::move(slave)), name_(std::move(name)) {
  take_line();
}

void PtyWire::take_line() {
  termios t{};
  if (tcgetattr(line_fd(), &t) != 0) return note_host_problem("cannot read the settings of", name_.c_str(), errno);
  base_ = raw_line_termios(t);
  if (tcsetattr(line_fd(), TCSANOW, &base_) != 0) note_host_problem("cannot make raw", name_.c_str(), errno);
}

PtyWire::~PtyWire() {
  if (!link_.empty()) remove_link(link_.c_str());
  release_terminal(line_fd());
}

void PtyWire::set_line(const LineSettings& s) {
  note_line(s);
  // A pty has no break: a break on the line is nothing there.
  note_line_problem(apply_line(line_fd(), line_termios(base_, s), s), name_.c_str());
}

namespace {

std::string os_error(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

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

std::unique_ptr<PtyWire> open_pty(const std::string& link, std::string& reason) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master.valid()) return reason = os_error("cannot make a pseudo-terminal"), nullptr;
  char name[128];
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 || ptsname_r(master.get(), name, sizeof name) != 0)
    return reason = os_error("cannot make a pseudo-terminal"), nullptr;
  // Held open for the whole run, so peers may come and go.
  UniqueFd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return reason = os_error(std::string("cannot open ") + name), nullptr;
  take_terminal(slave.get(), name);
  auto wire = std::make_unique<PtyWire>(std::move(master), std::move(slave), name);
  if (link.empty()) return wire;
  // On failure the wire is dropped: its destructor restores and closes the pty.
  if (!clear_stale_link(link, name, reason)) return nullptr;
  if (symlink(name, link.c_str()) != 0) return reason = os_error("cannot link " + link), nullptr;
  register_link(link.c_str(), name);
  wire->own_link(link);
  return wire;
}

}  // namespace pc
