// SPDX-License-Identifier: MIT
// A host serial device as a wire: taking it, programming its line, watching
// its modem lines, and taking it again when it comes back.
#include "pc/host/wires/device_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pc/host/resources/device_lock.h"
#include "pc/host/resources/restore.h"
#include "pc/host/wires/line_speed.h"
#include "pc/host/wires/termios_map.h"

namespace pc {

namespace {

constexpr uint8_t kOutputsSet = 0x80;
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

uint8_t msr_from_tiocm(int bits) {
  return uint8_t(((bits & TIOCM_CTS) ? kMsrCts : 0) | ((bits & TIOCM_DSR) ? kMsrDsr : 0) |
                 ((bits & TIOCM_RI) ? kMsrRi : 0) | ((bits & TIOCM_CD) ? kMsrDcd : 0));
}

std::string parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool hung_up(int err) { return err != EAGAIN && err != EWOULDBLOCK && err != EINTR; }

// The slave side of a pseudo-terminal (Linux gives them majors 136-143).
bool pty_slave(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// The path's own entry when it is a symbolic link: which link it is.
bool link_identity(const std::string& path, struct stat& st) { return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode); }

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A serial line, opened the one way a line is taken: never as the
// controlling terminal, and without waiting for carrier.
UniqueFd open_line(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

std::unique_ptr<DeviceWire> DeviceWire::open(const std::string& path, std::string& reason) {
  UniqueFd fd = open_line(path);
  if (!fd.valid()) return reason = "cannot open " + path + ": " + strerror(errno), nullptr;
  std::unique_ptr<DeviceWire> wire(new DeviceWire(path));
  if (!wire->take(std::move(fd), reason)) return nullptr;
  return wire;
}

std::unique_ptr<DeviceWire> DeviceWire::awaiting(const std::string& path, uint64_t now_ns) {
  std::unique_ptr<DeviceWire> wire(new DeviceWire(path));
  wire->note_presence(false);
  wire->watch();
  if (wire->watch_ < 0) wire->retry_at_ns_ = now_ns + kRetryNs;  // no inotify: look now and then
  return wire;
}

DeviceWire::DeviceWire(std::string path)
    : path_(std::move(path)), notify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

DeviceWire::~DeviceWire() {
  if (device_.valid()) release_terminal(device_.get());
  release_device_lock(lock_slot_);
}

// Takes a freshly opened descriptor as the line, or lets it go and says why.
bool DeviceWire::take(UniqueFd fd, std::string& reason) {
  if (!isatty(fd.get())) return reason = path_ + " is not a terminal device", false;
  // The advisory lock other serial tools take: two programs on one line garble both.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return reason = path_ + " is in use by another program", false;
  // And the UUCP lock file of those that lock with one instead.
  DeviceLock lock = take_device_lock(path_.c_str());
  if (lock.result == DeviceLock::Held)
    return reason = path_ + " is in use by another program (pid " + std::to_string(lock.holder) + ", " + lock.file + ")",
           false;
  lock_slot_ = lock.slot;
  take_terminal(fd.get(), path_.c_str());
  pty_ = pty_slave(fd.get());
  through_link_ = link_identity(path_, link_);
  termios t{};
  if (tcgetattr(fd.get(), &t) == 0) {
    base_ = raw_line_termios(t);
    tcsetattr(fd.get(), TCSANOW, &base_);
  }
  // A pty answers ENOTTY; such a line shows the fixed default while present.
  int bits = 0;
  bool pollable = ioctl(fd.get(), TIOCMGET, &bits) == 0;
  pollable_.store(pollable, std::memory_order_relaxed);
  msr_.store(pollable ? msr_from_tiocm(bits) : kFixedModemInputs, std::memory_order_relaxed);
  device_ = std::move(fd);
  line_applied_ = 0;  // everything programmed so far is given again
  outputs_applied_ = 0;
  apply_settings();
  return true;
}

// ---- machine side ------------------------------------------------------------------

void DeviceWire::set_line(const LineSettings& s) {
  note_line(s);
  line_wanted_.store(pack_line(s), std::memory_order_release);
  note_tx();
}

void DeviceWire::set_modem_outputs(bool dtr, bool rts) {
  outputs_wanted_.store(uint8_t(kOutputsSet | (dtr ? 1 : 0) | (rts ? 2 : 0)), std::memory_order_release);
  note_tx();
}

// ---- going and coming back -----------------------------------------------------------

void DeviceWire::hang_up(uint64_t now) {
  pollable_.store(false, std::memory_order_relaxed);
  msr_.store(0, std::memory_order_relaxed);
  release_terminal(device_.get());  // as found, as far as a hung-up device still takes it
  device_.reset();
  release_device_lock(lock_slot_);  // taken again with the device
  lock_slot_ = -1;
  tell(WireEvent::Gone, now);  // seen gone: the lines are off and the lock file gone already
  drop_queued(now);
  // A pty's number is soon another terminal's (someone's login, say): named
  // by its number it never comes back. Through a link it does, once whoever
  // makes it makes the link anew.
  if (pty_ && !through_link_) return;
  watch();  // before looking at the path: a return in between is not missed
  // A node still there is likely the dead one, on its way out: not at once.
  struct stat st;
  bool there = stat(path_.c_str(), &st) == 0;
  retry_at_ns_ = there || watch_ < 0 ? now + kRetryNs : 0;
}

// True when the device is back.
bool DeviceWire::try_again(uint64_t now) {
  retry_at_ns_ = 0;
  UniqueFd fd = open_line(path_);
  int err = errno;
  bool opened = fd.valid();
  struct stat entry;
  if (opened && pty_slave(fd.get()) && (!link_identity(path_, entry) || same_entry(entry, link_)))
    return false;  // the old link to a pty number someone else has now: wait for a new link
  std::string reason;
  if (opened && take(std::move(fd), reason)) {
    unwatch();
    returns_.fetch_add(1, std::memory_order_relaxed);
    next_modem_ns_ = now + kModemPollNs;
    tell(WireEvent::Back, now);
    return true;
  }
  // Not there at all: the next folder event says when to look again.
  bool absent = !opened && (err == ENOENT || err == ENOTDIR);
  if (!absent || watch_ < 0) retry_at_ns_ = now + kRetryNs;
  return false;
}

// Watches the path's folder, or the nearest one above it that exists (the
// folder may come back before the device does; its event moves the watch
// down). A watch already on the right folder is kept: removing one queues an
// event of its own.
void DeviceWire::watch() {
  if (!notify_.valid()) return;
  for (std::string dir = parent(path_);; dir = parent(dir)) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (watch_ >= 0 && dir == watched_) return;
      unwatch();
      watch_ = inotify_add_watch(notify_.get(), dir.c_str(), kWatchMask);
      if (watch_ < 0) return;
      watched_ = dir;
      // The entry of that folder on the way to the path: the only one to look at.
      size_t from = dir == "/" ? 1 : dir.size() + 1;
      watched_entry_ = path_.substr(from, path_.find('/', from) - from);
      return;
    }
    if (dir == "/") return;
  }
}

void DeviceWire::unwatch() {
  if (watch_ >= 0) inotify_rm_watch(notify_.get(), watch_);
  watch_ = -1;
  watched_.clear();
}

// Reads the queued events; true when one may mean the path is back: its
// entry in the watched folder changed, or the folder itself went (its watch
// with it). Other entries (ptys other programs make beside a device's own
// node) and old watches removed are passed over.
bool DeviceWire::folder_changed() {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    ssize_t n = read(notify_.get(), buf, sizeof buf);
    if (n <= 0) return changed;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += ssize_t(sizeof(inotify_event) + ev->len);
      if (ev->wd != watch_) continue;
      if (ev->mask & IN_IGNORED) {  // the folder went: watch again from above
        watch_ = -1;
        watched_.clear();
        changed = true;
      } else if (ev->len == 0 || watched_entry_ == ev->name) {
        changed = true;
      }
    }
  }
}

// ---- I/O thread ----------------------------------------------------------------------

// What the UART queued for a device that is not there is lost.
void DeviceWire::drop_queued(uint64_t now) {
  size_t n = drop_tx();
  dropped_.fetch_add(n, std::memory_order_relaxed);
  tell_dropped(n, now);
}

// Gives the device what was programmed and it has not been given yet.
void DeviceWire::apply_settings() {
  uint32_t line = line_wanted_.load(std::memory_order_acquire);
  if (line && line != line_applied_) {
    LineSettings s = unpack_line(line);
    if ((line ^ line_applied_) & kPackedLineFormat) {
      LineResult r = apply_line(device_.get(), line_termios(base_, s), s);
      if (!r.ok() && r.error != EIO) {  // EIO: hung up, seen next
        note_line_problem(r, path_.c_str());
        note_line_refused();  // a line at another rate shows nothing true
      }
    }
    bool break_was = line_applied_ & kPackedLineBreak;
    if (s.break_on != break_was) ioctl(device_.get(), s.break_on ? TIOCSBRK : TIOCCBRK);  // a pty refuses: no break there
    line_applied_ = line;
  }
  uint8_t outputs = outputs_wanted_.load(std::memory_order_acquire);
  if ((outputs & kOutputsSet) && outputs != outputs_applied_) {
    int on = ((outputs & 1) ? TIOCM_DTR : 0) | ((outputs & 2) ? TIOCM_RTS : 0);
    int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
    if (on) ioctl(device_.get(), TIOCMBIS, &on);  // a pty has no modem lines: refused quietly
    if (off) ioctl(device_.get(), TIOCMBIC, &off);
    outputs_applied_ = outputs;
  }
}

short DeviceWire::prepare(uint64_t now, uint64_t& wake_at) {
  if (!device_.valid()) {
    drop_queued(now);  // what came in before the line went quiet
    if (retry_at_ns_ && (!wake_at || retry_at_ns_ < wake_at)) wake_at = retry_at_ns_;
    return notify_.valid() ? POLLIN : 0;
  }
  apply_settings();  // a change stored just before this thread went to sleep
  short events = want_rx() ? POLLIN : 0;
  if (!tx_ring().empty()) events |= POLLOUT;
  if (pollable_.load(std::memory_order_relaxed) && (!wake_at || next_modem_ns_ < wake_at)) wake_at = next_modem_ns_;
  return events;
}

bool DeviceWire::service(short revents, uint64_t now) {
  if (!device_.valid()) {
    bool look = retry_at_ns_ && now >= retry_at_ns_;
    if (notify_.valid() && (revents & POLLIN) && folder_changed()) {
      watch();  // a folder on the way may have come (or gone)
      look = true;
    }
    return look && try_again(now);  // back: the modem lines changed
  }
  bool got = false;
  if ((revents & POLLIN) && !read_in(got)) return hang_up(now), true;
  // The bytes counted first, the settings read after: every byte written
  // then went into the ring after the settings it goes out with.
  size_t queued = tx_ring().size();
  apply_settings();
  if (queued && !write_out(queued)) return hang_up(now), true;
  // A hang-up with data still to read is seen once that is read.
  if (!got && (revents & (POLLHUP | POLLERR | POLLNVAL))) return hang_up(now), true;
  if (pollable_.load(std::memory_order_relaxed) && now >= next_modem_ns_) {
    next_modem_ns_ = now + kModemPollNs;
    uint8_t before = msr_.load(std::memory_order_relaxed);
    if (!poll_modem_lines()) return hang_up(now), true;
    got |= msr_.load(std::memory_order_relaxed) != before;
  }
  return got;
}

// Reads what the device holds, as far as the rx ring has room. False when
// it hung up.
bool DeviceWire::read_in(bool& got) {
  ssize_t n = read_into_ring(device_.get(), rx_ring(), got);
  return n > 0 || (n < 0 && !hung_up(errno));
}

// Writes up to limit bytes the UART sent, as far as the device takes them.
// False when it hung up.
bool DeviceWire::write_out(size_t limit) {
  for (int part = 0; part < 2 && limit; ++part) {
    auto bytes = tx_ring().read_span().first(std::min(limit, tx_ring().read_span().size()));
    if (bytes.empty()) return true;
    ssize_t n = write(device_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      tx_ring().consume(size_t(n));
      limit -= size_t(n);
      if (size_t(n) < bytes.size()) return true;
      continue;
    }
    return n < 0 && !hung_up(errno);
  }
  return true;
}

// Re-reads CTS, DSR, RI and DCD. False when the device hung up.
bool DeviceWire::poll_modem_lines() {
  int bits = 0;
  if (ioctl(device_.get(), TIOCMGET, &bits) != 0) {
    if (errno == EIO) return false;
    pollable_.store(false, std::memory_order_relaxed);  // refused: never asked again
    return true;
  }
  msr_.store(msr_from_tiocm(bits), std::memory_order_relaxed);
  return true;
}

}  // namespace pc
