// SPDX-License-Identifier: MIT
// Writing the capture file on the I/O thread: bursts put together, lines in
// time order, one write a batch.
#include "pc/host/capture_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pc/host/title.h"
#include "pc/host/wiring.h"
#include "pc/host/wires/shown.h"

namespace pc {

namespace {

constexpr uint64_t kNsPerS = 1'000'000'000;

uint64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * kNsPerS + uint64_t(ts.tv_nsec);
}

uint64_t two_chars_ns(const LineSettings& s) { return 2 * s.char_ns(); }

const char* drop_reason(uint8_t r) {
  switch (DropReason(r)) {
    case DropReason::WireRefused: return "not taken by the wire";
    case DropReason::TransmitterFull: return "transmitter full";
    case DropReason::LineDown: return "line down";
  }
  return "";
}

const char* wire_word(uint8_t e) {
  switch (WireEvent(e)) {
    case WireEvent::Connected: return "connected";
    case WireEvent::Gone: return "gone";
    case WireEvent::Back: return "back";
    case WireEvent::Refused: return "refused";
  }
  return "";
}

void append(std::string& out, const char* fmt, auto... args) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, fmt, args...);
  if (n > 0) out.append(buf, size_t(std::min(n, int(sizeof buf) - 1)));
}

// The ports ("COM1", "COM1 and COM2") whose replay reads the file st is
// of; empty: none. Compared by identity, so a link or another name for the
// same file counts.
std::string replaying(const struct stat& st, std::span<const std::string> replayed) {
  std::string ports;
  for (size_t i = 0; i < replayed.size(); ++i) {
    struct stat r;
    if (replayed[i].empty() || stat(replayed[i].c_str(), &r) != 0) continue;
    if (r.st_dev != st.st_dev || r.st_ino != st.st_ino) continue;
    ports += (ports.empty() ? "COM" : " and COM") + std::to_string(i + 1);
  }
  return ports;
}

// Why the capture cannot go where path leads (st its stat): the user's own
// terminal, as for a wire (the lines would be drawn over the picture), or
// anything but a regular file or a sink that never blocks. Empty: it can.
std::string unfit(const std::string& path, const struct stat& st) {
  if (is_own_terminal(path)) return "it is this program's own terminal";
  return not_a_capture_file(st);
}

// Why a regular file with bytes in it is not added to: it is not a capture,
// or one of another format (whose reader would not know this run); empty
// when it is one of ours (a file that cannot be read is given the benefit of
// the doubt). ends_open: its last byte is not a newline.
std::string not_ours(const std::string& path, const struct stat& st, bool& ends_open) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat again;
  if (!in.valid() || fstat(in.get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev)
    return {};
  const std::string_view mark = kCaptureMark, mark1 = kCaptureMark1;
  char head[64];
  ssize_t n = pread(in.get(), head, sizeof head, 0);
  std::string_view got(head, size_t(std::max<ssize_t>(n, 0)));
  if (!got.starts_with(mark)) return path + " is not a capture; nothing written into it";
  if (!got.starts_with(mark1)) return path + " is a capture of another format; nothing written into it";
  char last = '\n';
  ends_open = pread(in.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
  return {};
}

}  // namespace

std::unique_ptr<CaptureWriter> CaptureWriter::open(const std::string& path, std::string& reason,
                                                   std::span<const std::string> replayed) {
  // Looked at before it is opened: a FIFO nobody reads, or the user's
  // terminal, is refused by what it is rather than by what opening it does.
  struct stat st;
  if (stat(path.c_str(), &st) == 0)
    if (std::string why = unfit(path, st); !why.empty()) return reason = "cannot write into " + path + ": " + why, nullptr;
  // Never O_TRUNC: the file is looked at first, and opening it to add to it
  // changes nothing in it. O_NONBLOCK: a FIFO put there since cannot hold the
  // start either (it is refused below); a regular file does not heed it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    reason = "cannot open " + path + ": " + strerror(errno);
    return nullptr;
  }
  if (std::string why = unfit(path, st); !why.empty()) return reason = "cannot write into " + path + ": " + why, nullptr;
  if (std::string ports = replaying(st, replayed); !ports.empty())
    return reason = "cannot write into " + path + ": it is the capture " + ports + " replays", nullptr;
  bool ends_open = false;
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    if (std::string why = not_ours(path, st, ends_open); !why.empty()) return reason = why, nullptr;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return reason = "another run is writing into " + path, nullptr;
  std::unique_ptr<CaptureWriter> w(new CaptureWriter(std::move(fd), path));
  w->ends_open_ = ends_open;
  return w;
}

CaptureWriter::CaptureWriter(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
  gap_ns_[0] = gap_ns_[1] = two_chars_ns(LineSettings{});
  wall_offset_ns_ = int64_t(clock_ns(CLOCK_REALTIME)) - int64_t(clock_ns(CLOCK_MONOTONIC));
}

CaptureWriter::~CaptureWriter() = default;

void CaptureWriter::begin(const std::string (&wires)[2], uint64_t now_ns) {
  if (ends_open_) out_ += '\n';  // the run before was cut off mid-line
  out_ += kHeader;
  out_ += '\n';
  for (int i = 0; i < 2; ++i) {
    if (wires[i].empty()) continue;
    Entry e;
    e.ns = now_ns;
    e.item = Item::Wire;
    e.port = i;
    e.detail = uint8_t(WireEvent::Connected);
    format(e);
    out_ += '\t';
    out_ += shown(wires[i]);  // a file name may hold anything
    out_ += '\n';
  }
  written_ns_ = watermark_ = latest_ns_ = now_ns;
  flush();
}

// ---- I/O thread ----------------------------------------------------------------

void CaptureWriter::prepare(uint64_t now_ns, uint64_t& wake_at) {
  auto lower = [&wake_at](uint64_t t) {
    if (!wake_at || t < wake_at) wake_at = t;
  };
  if (!drain_at_ && (ring_.asked() || !ring_.empty())) drain_at_ = now_ns + kBatchNs;
  if (ring_.half_full()) lower(now_ns);  // fast lines: empty it before it fills
  if (drain_at_) lower(drain_at_);
  // What waits for the watermark is written kHoldNs after its time at the latest.
  uint64_t oldest = 0;
  auto older = [&oldest](uint64_t t) {
    if (!oldest || t < oldest) oldest = t;
  };
  for (const Entry& e : pending_) older(e.ns);
  for (int p = 0; p < 2; ++p)
    for (int s = 0; s < kStreams; ++s)
      if (is_open_[p][s]) older(open_[p][s].last_ns);
  if (oldest) lower(std::max(oldest + kHoldNs, now_ns));
}

void CaptureWriter::service(uint64_t now_ns) {
  if ((drain_at_ && now_ns >= drain_at_) || ring_.half_full()) drain();
  write_ready(now_ns, false);
}

void CaptureWriter::finish(uint64_t now_ns) {
  drain();
  write_ready(now_ns, true);
}

void CaptureWriter::drain() {
  drain_at_ = 0;
  ring_.begin_drain();
  watermark_ = std::max(watermark_, ring_.watermark());
  CaptureEvent e;
  while (ring_.pop(e)) take(e);
  uint64_t missed = ring_.missed();
  if (missed != missed_told_) {
    Entry m;
    m.ns = latest_ns_;  // the ring was full after the latest event it held
    m.item = Item::Missed;
    m.count = missed - missed_told_;
    missed_told_ = missed;
    add(m, true);
  }
}

void CaptureWriter::take(const CaptureEvent& e) {
  int port = e.port & 1;
  latest_ns_ = std::max(latest_ns_, e.ns);
  switch (e.kind) {
    case CaptureKind::Rx: return take_stream(port, Item::Rx, e.ns, e.byte, 1, 0);
    case CaptureKind::Tx: return take_stream(port, Item::Tx, e.ns, e.byte, 1, 0);
    case CaptureKind::Overrun: return take_stream(port, Item::Overrun, e.ns, 0, e.value, 0);
    case CaptureKind::Dropped: return take_stream(port, Item::Dropped, e.ns, 0, e.value, e.byte);
    case CaptureKind::Line: gap_ns_[port] = two_chars_ns(unpack_line(e.value)); break;
    case CaptureKind::ModemOut:
    case CaptureKind::ModemIn: break;
    case CaptureKind::CatchUp: {
      Entry c;
      c.ns = e.ns;
      c.item = Item::CatchUp;
      c.port = port;
      c.count = e.value;
      c.value = e.extra;
      return add(c, true);
    }
  }
  Entry n;
  n.ns = e.ns;
  n.item = e.kind == CaptureKind::Line ? Item::Line : e.kind == CaptureKind::ModemOut ? Item::ModemOut : Item::ModemIn;
  n.port = port;
  n.detail = e.byte;
  n.value = e.value;
  add(n, true);
}

// How close events of a stream follow each other to share a line: two
// character times for bytes and overruns; losses are found by the I/O thread
// as it comes round, in lumps, so theirs is kLossGapNs at the least.
uint64_t CaptureWriter::gap_ns(int port, int stream) const {
  return stream == 3 ? std::max(gap_ns_[port], kLossGapNs) : gap_ns_[port];
}

// Bytes (or counts) of one port and kind that follow each other closely
// make one line.
void CaptureWriter::take_stream(int port, Item item, uint64_t ns, uint8_t byte, uint64_t count, uint8_t detail) {
  int s = item == Item::Rx ? 0 : item == Item::Tx ? 1 : item == Item::Overrun ? 2 : 3;
  Entry& o = open_[port][s];
  bool bytes = item == Item::Rx || item == Item::Tx;
  if (is_open_[port][s]) {
    bool fits = ns <= o.last_ns + gap_ns(port, s) && (bytes ? o.count < kBurstBytes : o.detail == detail);
    if (fits) {
      if (bytes) o.bytes[o.count] = byte;
      o.count += count;
      o.last_ns = std::max(o.last_ns, ns);
      return;
    }
    add(o, false);
  }
  o = Entry{};
  o.ns = o.last_ns = ns;
  o.seq = seq_++;  // its place among events of the same time is where it began
  o.item = item;
  o.port = port;
  o.detail = detail;
  o.count = count;
  if (bytes) o.bytes[0] = byte;
  is_open_[port][s] = true;
}

// A finished line; one that is new gets its place among lines of the same
// time (a burst got its place when it began).
void CaptureWriter::add(Entry e, bool is_new) {
  if (is_new) e.seq = seq_++;
  pending_.push_back(e);
}

void CaptureWriter::wire_event(int port, WireEvent event, uint64_t now_ns) {
  Entry e;
  e.ns = now_ns;
  e.item = Item::Wire;
  e.port = port & 1;
  e.detail = uint8_t(event);
  add(e, true);
}

void CaptureWriter::wire_refused(int port, uint32_t bauds, uint64_t now_ns) {
  Entry e;
  e.ns = now_ns;
  e.item = Item::Wire;
  e.port = port & 1;
  e.detail = uint8_t(WireEvent::Refused);
  e.count = bauds;
  add(e, true);
}

// Bytes lost one at a time as they are typed make one line, like any burst.
void CaptureWriter::wire_dropped(int port, uint64_t bytes, uint64_t now_ns) {
  take_stream(port & 1, Item::Dropped, now_ns, 0, bytes, uint8_t(DropReason::LineDown));
}

// Writes, in time order, every line nothing earlier can still come before:
// below the watermark and below every burst still growing, or older than
// kHoldNs. all: everything.
void CaptureWriter::write_ready(uint64_t now_ns, bool all) {
  uint64_t forced = now_ns > kHoldNs ? now_ns - kHoldNs : 0;
  uint64_t safe = all ? UINT64_MAX : std::max(watermark_, forced);
  for (int p = 0; p < 2; ++p) {
    for (int s = 0; s < kStreams; ++s) {
      if (!is_open_[p][s]) continue;
      Entry& o = open_[p][s];
      if (all || o.last_ns + gap_ns(p, s) < watermark_ || o.last_ns <= forced) {
        is_open_[p][s] = false;
        add(o, false);
      } else {
        safe = std::min(safe, o.ns);
      }
    }
  }
  if (pending_.empty()) return;
  auto by_time = [](const Entry& a, const Entry& b) { return a.ns != b.ns ? a.ns < b.ns : a.seq < b.seq; };
  std::sort(pending_.begin(), pending_.end(), by_time);
  size_t n = 0;
  while (n < pending_.size() && pending_[n].ns <= safe) format(pending_[n++]), out_ += '\n';
  pending_.erase(pending_.begin(), pending_.begin() + long(n));
  flush();
}

void CaptureWriter::format(const Entry& e) {
  uint64_t ns = std::max(e.ns, written_ns_);
  written_ns_ = ns;
  int64_t wall = int64_t(ns) + wall_offset_ns_;
  time_t secs = time_t(wall / int64_t(kNsPerS));
  tm t{};
  gmtime_r(&secs, &t);
  append(out_, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ\t", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
         t.tm_sec, int(wall % int64_t(kNsPerS) / 1000));
  out_ += e.port < 0 ? "-" : e.port == 0 ? "COM1" : "COM2";
  switch (e.item) {
    case Item::Rx:
    case Item::Tx: {
      out_ += e.item == Item::Rx ? "\trx\t" : "\ttx\t";
      for (uint64_t i = 0; i < e.count; ++i) append(out_, i ? " %02X" : "%02X", e.bytes[i]);
      out_ += '\t';
      for (uint64_t i = 0; i < e.count; ++i) out_ += (e.bytes[i] >= 0x20 && e.bytes[i] < 0x7F) ? char(e.bytes[i]) : '.';
      break;
    }
    case Item::Line: {
      LineSettings s = unpack_line(e.value);
      uint32_t div = s.divisor ? s.divisor : 65536, top = 115200u * s.clock;  // the rate on the line
      out_ += "\tline\t";
      if (s.rate) append(out_, "%u", s.rate);
      else if (top % div == 0) append(out_, "%u", top / div);
      else append(out_, "%.1f", s.baud());
      out_ += ' ';
      out_ += line_frame(s);
      if (s.break_on) out_ += " break";
      break;
    }
    case Item::ModemOut: append(out_, "\tmodem-out\tDTR=%d RTS=%d", e.detail & 1, e.detail >> 1 & 1); break;
    case Item::ModemIn:
      append(out_, "\tmodem-in\tCTS=%d DSR=%d RI=%d DCD=%d", !!(e.detail & kMsrCts), !!(e.detail & kMsrDsr),
             !!(e.detail & kMsrRi), !!(e.detail & kMsrDcd));
      break;
    case Item::Overrun: append(out_, "\toverrun\t%llu", (unsigned long long)e.count); break;
    case Item::Dropped:
      append(out_, "\tdrop\t%llu\t", (unsigned long long)e.count);
      out_ += drop_reason(e.detail);
      break;
    case Item::Wire:
      out_ += "\twire\t", out_ += wire_word(e.detail);
      if (WireEvent(e.detail) == WireEvent::Refused) append(out_, "\t%llu", (unsigned long long)e.count);
      break;
    case Item::Missed: append(out_, "\tmissed\t%llu", (unsigned long long)e.count); break;
    case Item::CatchUp:
      append(out_, "\tcatch-up\t%llu\tafter a %u.%03u s stall", (unsigned long long)e.count, e.value / 1'000'000u,
             e.value / 1000u % 1000u);
      break;
  }
}

void CaptureWriter::flush() {
  if (!failure_.empty()) return out_.clear();
  size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = write(fd_.get(), out_.data() + done, out_.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    failure_ = "recording in " + path_ + " stopped: " + (n < 0 ? strerror(errno) : "nothing written");
    cut_to_line_end(done);
    break;
  }
  out_.clear();
}

// A write that stopped part way (a full disk) may have left the start of a
// line: the file is cut back to the last line end, so it holds whole lines
// only and the next run's header starts a line of its own. written: the
// bytes of out_ that went in.
void CaptureWriter::cut_to_line_end(size_t written) {
  size_t whole = std::string_view(out_.data(), written).rfind('\n');
  size_t torn = written - (whole == std::string_view::npos ? 0 : whole + 1);
  struct stat st;
  if (torn == 0 || fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || off_t(torn) > st.st_size) return;
  if (ftruncate(fd_.get(), st.st_size - off_t(torn)) != 0)
    failure_ += std::string(", and its last line is cut short: ") + strerror(errno);
}

}  // namespace pc
