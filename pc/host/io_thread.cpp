// SPDX-License-Identifier: MIT
// The host I/O thread: one poll over the wires, the terminal and the wake-up
// descriptors, moving bytes between them and the machine's rings.
#include "pc/host/io_thread.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "pc/board/clock.h"
#include "pc/host/resources/restore.h"
#include "pc/host/signals.h"
#include "pc/host/terminal/user_terminal.h"

namespace pc {

namespace {

// Wakes the descriptor's reader. Async-signal-safe: a plain write of one count.
void signal_fd(int fd) {
  uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
    // A full counter still wakes the reader; nothing else can go wrong here.
  }
}

// False when there was nothing to take (EAGAIN: the write is still on its way).
bool drain_fd(int fd) {
  uint64_t count;
  return read(fd, &count, sizeof count) == sizeof count;
}

// Room in the key ring for whatever one terminal byte completes, and the
// room at which a reader that stopped is asked to go on.
constexpr size_t kKeysPerByte = 8;
constexpr size_t kKeyResumeRoom = 128;

timespec to_timespec(uint64_t ns) {
  return {time_t(ns / 1'000'000'000u), long(ns % 1'000'000'000u)};
}

// A spin-wait's pause: the other thread on the core, if any, runs meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

HostIo::HostIo(HostWire* com1, HostWire* com2, int terminal_fd) : terminal_fd_(terminal_fd) {
  lines_[0].wire = com1;
  lines_[1].wire = com2;
  wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  program_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

HostIo::~HostIo() {
  stop();
  if (fallback_made_) timer_delete(fallback_);
}

void HostIo::enable_async_delivery(int signo) {
  signo_ = signo;
  program_ = pthread_self();
  async_ = true;
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = signo;
  ev._sigev_un._tid = gettid();  // sigev_notify_thread_id, where the C library names it
  fallback_made_ = timer_create(CLOCK_MONOTONIC, &ev, &fallback_) == 0;
}

// Signals sent to the process (a stop, a resize, a request to end) are
// taken by the program's thread, never this one: their handlers hold the
// picture and put the terminal back, which only the thread that draws the
// frames can do between two of them. Faults stay with the thread they
// happen on.
void HostIo::start() {
  if (!ok() || thread_.joinable()) return;
  sigset_t all, was;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &was);  // the new thread starts with this mask
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

// What the program sent before it ended still goes out: the I/O thread
// writes its lines' transmit rings empty first, for at most kDrainNs (a far
// end that reads nothing does not hold the end of the run).
void HostIo::stop() {
  disarm_wait_timer();  // the program's thread is on its way out: no more signals
  drain_until_ns_.store(monotonic_ns() + kDrainNs, std::memory_order_relaxed);
  stop_.store(true);
  if (wake_fd_.valid()) signal_fd(wake_fd_.get());
  if (thread_.joinable()) thread_.join();
  if (capture_) capture_->finish(monotonic_ns());
}

void HostIo::set_tap(Tap* tap) {
  tap_ = tap;
  for (int i = 0; i < 2; ++i) lines_[i].tapped = tap && lines_[i].wire == tap->port(i);
}

// ---- program thread ---------------------------------------------------------

void HostIo::kick() {
  // The caller's ring push must be visible before sleeping_ is read.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!sleeping_.load(std::memory_order_relaxed)) return;  // it will look at the rings anyway
  if (kicked_.exchange(true, std::memory_order_acq_rel)) return;
  kick_writes_.fetch_add(1, std::memory_order_relaxed);
  signal_fd(wake_fd_.get());
}

void HostIo::wait_until(uint64_t deadline_ns) {
  if (termination_requested()) return;
  hand_wait_timer(deadline_ns);
  take_wake_up();  // written after the previous wait had ended
  program_waiting_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint64_t delivered = delivered_.load(std::memory_order_relaxed);
  uint64_t now = monotonic_ns();
  uint64_t span = kMaxWaitNs;
  if (deadline_ns) span = deadline_ns > now ? std::min(deadline_ns - now, kMaxWaitNs) : 0;
  bool by_line = delivered == seen_ && span > 0 && sleep_for_input(delivered, now + span);
  program_waiting_.store(false, std::memory_order_release);  // after line_woke_ (plan_watch())
  // After a line's wake-up this thread's eventfd write may still be on its
  // way: the next wait takes it, off the way to the screen.
  if (!by_line) take_wake_up();
  // Whatever came until now, the caller's next sync brings in.
  seen_ = delivered_.load(std::memory_order_acquire);
  if (async_) share_.after_wait = true;
}

// Until this thread's eventfd write, the end, a signal, or a quiet line's
// readiness, whose delivery is then looked for without sleeping again. True
// when that delivery came.
bool HostIo::sleep_for_input(uint64_t delivered, uint64_t end) {
  pollfd p[3] = {{program_fd_.get(), POLLIN, 0}, {}, {}};
  int line_at[3] = {-1, -1, -1};
  int n = 1 + add_quiet_lines(p + 1, line_at + 1);
  for (uint64_t now = monotonic_ns(); now < end; now = monotonic_ns()) {
    timespec ts = to_timespec(end - now);
    if (ppoll(p, nfds_t(n), &ts, nullptr) <= 0) return false;  // the end, or a signal: the caller looks again
    if (p[0].revents) {
      // Taken whoever wrote it, so that no count is left to end every later wait at once.
      if (drain_fd(program_fd_.get())) program_woken_.store(false, std::memory_order_relaxed);
      return false;
    }
    bool data = false, broken = false, read = false;
    for (int i = 1; i < n; ++i) {
      bool ready = (p[i].revents & POLLIN) && !(p[i].revents & (POLLHUP | POLLERR | POLLNVAL));
      data |= ready;
      broken |= (p[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (ready) read |= read_quiet_line(line_at[i], p[i].fd);
    }
    if (read) {
      note_line_wake();
      return true;
    }
    if (data && !broken && await_delivery(delivered)) return true;
    n = 1;  // nothing came of the line's readiness: sleep on for the eventfd alone
  }
  return false;
}

// A quiet line's first byte, read by the waiting program's thread into the
// wire's ring while it holds the line's claim: only while this thread still
// counts the line quiet (checked under the claim, where this thread changes
// it), its reads are plain, and the line's previous read is a slice or more
// ago (else the line is getting busy, and its reads are this thread's). True
// when bytes came.
bool HostIo::read_quiet_line(int index, int fd) {
  Line& l = lines_[index];
  if (!l.wire->plain_rx() || l.claim.exchange(true, std::memory_order_acquire)) return false;
  bool got = false;
  uint64_t now = monotonic_ns(), last = l.last_rx_ns.load(std::memory_order_relaxed);
  if (quiet_fd_[index].load(std::memory_order_relaxed) == fd && (!last || now - last >= kSliceNs)) {
    read_into_ring(fd, l.wire->rx_ring(), got);  // nothing, or the end: this thread's own read sees to it
    if (got) l.last_rx_ns.store(now, std::memory_order_relaxed), ++line_reads_, note_change();
  }
  l.claim.store(false, std::memory_order_release);
  return got;
}

// The eventfd write of a delivery that found the program waiting, once it
// has landed; until then the flag stays, and no other delivery writes again.
void HostIo::take_wake_up() {
  if (program_woken_.load(std::memory_order_relaxed) && drain_fd(program_fd_.get()))
    program_woken_.store(false, std::memory_order_relaxed);
}

// The quiet lines' descriptors, for a wait to poll beside its eventfd, and
// the lines they are.
int HostIo::add_quiet_lines(pollfd* fds, int* lines) {
  int n = 0;
  for (int i = 0; i < 2; ++i)
    if (int fd = quiet_fd_[i].load(std::memory_order_relaxed); fd >= 0) lines[n] = i, fds[n++] = {fd, POLLIN, 0};
  return n;
}

// The wait ends without this thread's delivery: see just_woke_by_line().
void HostIo::note_line_wake() {
  line_woke_exits_.store(share_.exits.load(std::memory_order_relaxed), std::memory_order_relaxed);
  line_woke_.store(true, std::memory_order_release);
}

// A quiet line's descriptor woke the wait: this thread, woken by the same
// readiness, is reading it now. Its delivery is looked for without sleeping,
// for at most kReaderWaitNs; the program stays waiting meanwhile, so this
// thread's watch and wake-up work as for any wait. True when it came.
bool HostIo::await_delivery(uint64_t delivered) {
  ++line_wakes_;
  uint64_t until = monotonic_ns() + kReaderWaitNs;
  do {
    if (delivered_.load(std::memory_order_acquire) != delivered) {
      note_line_wake();
      return true;
    }
    cpu_relax();
  } while (monotonic_ns() < until);
  ++line_wakes_missed_;
  return false;
}

// This thread stopped watching while the program waited. A program that
// comes back within a slice (the monitor, or a wait again) needs no
// watch; one that stays out gets the timer's signal, and the exit after it
// tells this thread to watch again. Without the timer, the next exit does.
//
// A wait with a request due hands the timer to its end: armed for its
// deadline plus a slice, it cannot fire in the wait, and the first exit
// after a wait that ran to its deadline finds it set as it would set it
// (left_wait()): one timer call a slice, not an arm and a disarm. A wait
// with no deadline, or nothing due, takes it down.
void HostIo::hand_wait_timer(uint64_t deadline_ns) {
  if (deadline_ns && share_.due_ns.load(std::memory_order_relaxed) && fallback_made_)
    set_wait_timer(deadline_ns + DeliveryShare::kDueGraceNs);
  else
    disarm_wait_timer();
}

// The timer's signal comes between half a slice and a slice after this
// exit: kept when the wait's end set it so (the wait ran to its deadline,
// or a little past it), set anew when the wait ended early or woke late.
void HostIo::left_wait(bool due) {
  if (!due) return disarm_wait_timer();
  uint64_t now = monotonic_ns();
  if (fallback_at_ && fallback_at_ <= now + DeliveryShare::kDueGraceNs &&
      fallback_at_ >= now + DeliveryShare::kDueGraceNs / 2)
    return;
  if (!fallback_made_ || !set_wait_timer(now + DeliveryShare::kDueGraceNs)) share_.recheck = true;
}

void HostIo::disarm_wait_timer() {
  if (!fallback_at_) return;
  itimerspec off{};
  timer_settime(fallback_, 0, &off, nullptr);
  fallback_at_ = 0;
}

bool HostIo::set_wait_timer(uint64_t at_ns) {
  itimerspec once{};
  once.it_value = to_timespec(at_ns);
  bool set = timer_settime(fallback_, TIMER_ABSTIME, &once, nullptr) == 0;
  fallback_at_ = set ? at_ns : 0;
  return set;
}

void HostIo::start_keyboard() {
  if (terminal_fd_ < 0 || keyboard_on_.load()) return;
  termios base;
  if (const termios* saved = saved_terminal(terminal_fd_)) base = *saved;
  else if (tcgetattr(terminal_fd_, &base) != 0) return;
  termios raw = keyboard_termios(base);
  // Refused, keys still come, a line at a time: worse, but the run goes on.
  if (tcsetattr(terminal_fd_, TCSANOW, &raw) != 0) note_host_problem("cannot make raw", "/dev/tty", errno);
  else set_signal_keyboard_mode(raw);
  keyboard_on_.store(true, std::memory_order_relaxed);
  kick();
}

void HostIo::key_taken() {
  // Pairs with the fence in hold_keys(): either that side sees the room or
  // this side sees the hold.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!keys_held_.load(std::memory_order_relaxed) || keys_.space() < kKeyResumeRoom) return;
  keys_held_.store(false, std::memory_order_relaxed);
  kick();
}

void HostIo::request_termination() {
  terminate_.store(true, std::memory_order_relaxed);
  note_change();
  delivered_.fetch_add(1, std::memory_order_relaxed);
  signal_fd(program_fd_.get());
  signal_fd(wake_fd_.get());
}

// Marked as a wake-up, so the next wait drains the eventfd and the program
// thread does not spin on it.
void HostIo::wake_program() {
  note_change();
  delivered_.fetch_add(1, std::memory_order_relaxed);
  program_woken_.store(true, std::memory_order_relaxed);
  signal_fd(program_fd_.get());
}

// ---- I/O thread ------------------------------------------------------------------

bool HostIo::deliver() {
  note_change();
  delivered_.fetch_add(1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with wait_until()
  if (!program_waiting_.load(std::memory_order_relaxed)) return false;
  if (!program_woken_.exchange(true, std::memory_order_acq_rel)) signal_fd(program_fd_.get());
  return true;
}

// A program that a line's readiness woke may be out of the wait before this
// thread plans its next turn: until its first exit from the machine after
// the wait it is taken as still waiting, as it would have been had this
// thread's eventfd write woken it (that exit arms the wait timer).
bool HostIo::just_woke_by_line() {
  if (!line_woke_.load(std::memory_order_acquire)) return false;
  if (share_.exits.load(std::memory_order_relaxed) == line_woke_exits_.load(std::memory_order_relaxed)) return true;
  line_woke_.store(false, std::memory_order_relaxed);
  return false;
}

// When an unanswered request is a grace time old: host input delivered
// since the program's last sync (kGraceNs), or the machine's published
// deadline (a slice: the machine steps through it at its own instants). 0: none.
// Under a busy line's hold the machine's clock stops at the hold: an exit
// there has taken all the input delivered up to it.
uint64_t HostIo::due_now() {
  uint64_t due = share_.due_ns.load(std::memory_order_relaxed);
  uint64_t synced = share_.synced_ns.load(std::memory_order_relaxed);
  uint64_t hold = hold_ns_.load(std::memory_order_relaxed);
  if (input_ns_ && (synced > input_ns_ || (hold && synced >= hold) || !share_.listening.load(std::memory_order_relaxed)))
    input_ns_ = 0;
  uint64_t at = due ? due + DeliveryShare::kDueGraceNs : 0;
  if (input_ns_ && (!at || input_ns_ + input_grace_ns_ < at)) at = input_ns_ + input_grace_ns_;
  return at;
}

// Called with watch_ns cleared and after the fence that pairs with the
// machine's publish(): what it reads is at least as new as what the
// program's exit will compare against.
uint64_t HostIo::plan_watch() {
  if (!async_) return 0;
  if (signalled_ && share_.exits.load(std::memory_order_relaxed) == signalled_exits_) return 0;
  signalled_ = false;
  if (program_waiting_.load(std::memory_order_acquire) || just_woke_by_line()) {
    if (fallback_made_) share_.watch_ns.store(DeliveryShare::kWaitCovers, std::memory_order_relaxed);
    return 0;
  }
  uint64_t watch = due_now();
  if (!watch) return 0;
  share_.watch_ns.store(watch, std::memory_order_relaxed);
  return watch;
}

void HostIo::check_watch(uint64_t now) {
  if (!watch_ns_ || now < watch_ns_ || signalled_) return;
  uint64_t at = due_now();
  if (!at || at > now || program_waiting_.load(std::memory_order_relaxed)) return;
  signalled_ = true;
  signalled_exits_ = share_.exits.load(std::memory_order_relaxed);
  share_.answer.store(true, std::memory_order_relaxed);
  share_.signals.fetch_add(1, std::memory_order_relaxed);
  pthread_kill(program_, signo_);
}

void HostIo::note_presence(Line& l, int port) {
  if (!l.wire || l.wire->present() == l.present) return;
  l.present = !l.present;
  log_.note(port, l.wire->describe(), l.present, time(nullptr));
}

// Moves bytes between one wire's descriptor and its rings. True when bytes
// came in.
bool HostIo::pump_line(Line& line, short revents) {
  HostWire& w = *line.wire;
  bool got = false;
  if (revents & POLLIN) {
    ssize_t n = read_into_ring(w.fd(), w.rx_ring(), got);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) line.dead = true;
  }
  if (!line.dead && (revents & POLLOUT)) {
    for (int part = 0; part < 2; ++part) {
      auto bytes = w.tx_ring().read_span();
      if (bytes.empty()) break;
      ssize_t n = write(w.fd(), bytes.data(), bytes.size());
      if (n > 0) {
        w.tx_ring().consume(size_t(n));
        if (size_t(n) < bytes.size()) break;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) line.dead = true;
      break;
    }
  }
  if (!got && (revents & (POLLHUP | POLLERR | POLLNVAL))) line.dead = true;
  return got;
}

// A read at now that found bytes within a slice of the previous one, or at
// the end of a slice: the line is busy. It is read again a slice later, and
// until then the machine's clock stays at or before now, up to where its
// input is known. Another
// line's slice sets the end, when it is near enough, so both are read in one
// turn and their characters served in one wake-up.
void HostIo::note_rx(Line& line, uint64_t now) {
  uint64_t last = line.last_rx_ns.load(std::memory_order_relaxed);
  bool busy = line.slice_end_ns || (last && now - last < kSliceNs);
  line.last_rx_ns.store(now, std::memory_order_relaxed);
  if (!busy) return;
  line.horizon_ns = now;
  start_slice(line, now);
}

void HostIo::start_slice(Line& line, uint64_t now) {
  line.slice_end_ns = now + kSliceNs;
  for (Line& other : lines_)
    if (&other != &line && other.slice_end_ns > now && other.slice_end_ns < line.slice_end_ns)
      line.slice_end_ns = other.slice_end_ns;
}

// A tapped direction: the tap reads and forwards every byte at once; only
// what its UART is told of goes by slices, as on a busy line. The first
// bytes after a quiet spell, or of a direction getting busy (fed within a
// slice of the previous feed: a slice starts), are told kTellNs after they
// came; later ones when the slice ends, with the hold at the latest of
// them. A slice that fed nothing ends the hold. True: tell the machine now.
bool HostIo::note_fed(Line& line, bool fed, uint64_t now) {
  if (fed) {
    if (!line.slice_end_ns && !line.tell_ns) note_rx(line, now), line.tell_ns = now + kTellNs;
    line.fed_ns = now;
  }
  bool slice_over = line.slice_end_ns && now >= line.slice_end_ns;
  if (!slice_over && !(line.tell_ns && now >= line.tell_ns)) return false;
  line.tell_ns = 0;
  if (!line.fed_ns) return slice_over && end_slice(line, false);
  if (line.slice_end_ns) line.horizon_ns = line.fed_ns;
  if (slice_over) line.last_rx_ns.store(line.fed_ns, std::memory_order_relaxed), start_slice(line, now);
  line.fed_ns = 0;
  return true;
}

// The slice is over: the line is read at once. Nothing there: it has gone
// quiet, its hold ends (true: the machine may catch up) and it is polled as
// usual again.
bool HostIo::end_slice(Line& line, bool got) {
  if (got || !line.slice_end_ns) return false;
  line.slice_end_ns = 0;
  bool held = line.horizon_ns != 0;
  line.horizon_ns = 0;
  return held;
}

// The busy lines' hold: the earliest instant up to which their input is in
// the rings. Stored after the rings' commits, so a machine that sees a hold
// sees the bytes read before it.
void HostIo::publish_hold() {
  uint64_t hold = 0;
  for (const Line& l : lines_)
    if (l.horizon_ns && (!hold || l.horizon_ns < hold)) hold = l.horizon_ns;
  hold_ns_.store(hold, std::memory_order_release);
}

bool HostIo::read_terminal(uint64_t now) {
  ssize_t n = read(terminal_fd_, term_buf_, sizeof term_buf_);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    // The terminal is gone: nobody can press Esc any more.
    keyboard_dead_.store(true, std::memory_order_relaxed);
    request_termination();
    return false;
  }
  term_pos_ = 0;
  term_len_ = size_t(n);
  return decode_keys(now);
}

// Decodes read bytes as long as the key ring has room for what one completes.
bool HostIo::decode_keys(uint64_t now) {
  bool got = false, fed = false;
  for (; terminal_input_pending() && keys_.space() >= kKeysPerByte; fed = true)
    for (uint8_t key : decoder_.feed(term_buf_[term_pos_++])) got |= keys_.push(key);
  if (fed && decoder_.pending()) escape_deadline_ns_ = now + uint64_t(KeyDecoder::kEscapeWaitMs) * 1'000'000u;
  return got;
}

// Before sleeping with bytes left undecoded: ask for a kick when keys are
// taken. True when room appeared meanwhile (decode on at once).
bool HostIo::hold_keys() {
  keys_held_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (keys_.space() < kKeysPerByte) return false;
  keys_held_.store(false, std::memory_order_relaxed);
  return true;
}

// A line this turn polls for input with no slice under way is quiet: a
// program's wait may poll it too (see wait_until()). Only while its far end
// is there, its input is let in and its ring has room: a gone device's
// descriptor watches a folder, and a readiness this thread does not answer
// with a delivery would only cost the wait a wake-up.
void HostIo::publish_quiet(const Line& line, int index, short events) {
  HostWire* w = line.wire;
  bool quiet = w && w->fd() >= 0 && !line.dead && !line.slice_end_ns && (events & POLLIN) && w->present() &&
               w->line_set() && w->rx_ring().space() > 0;
  quiet_fd_[index].store(quiet ? w->fd() : -1, std::memory_order_relaxed);
}

// Before each poll: what each line, the terminal and the timers wait for.
void HostIo::build_poll_set(PollSet& set, uint64_t now, uint64_t next_modem_ns) {
  auto lower = [&set](uint64_t t) {
    if (!set.wake_at || t < set.wake_at) set.wake_at = t;
  };
  set.fds[set.n++] = {wake_fd_.get(), POLLIN, 0};
  for (Line& l : lines_) {
    l.at = -1;
    int index = int(&l - lines_);
    if (l.wire && l.wire->self_driven()) {
      short events = l.wire->prepare(now, set.wake_at);
      if (l.slice_end_ns) events &= ~POLLIN, lower(l.slice_end_ns);  // a busy line: read when the slice ends
      if (events && l.wire->fd() >= 0) l.at = set.n, set.fds[set.n++] = {l.wire->fd(), events, 0};
      publish_quiet(l, index, events);
      continue;
    }
    publish_quiet(l, index, 0);
    if (l.slice_end_ns) lower(l.slice_end_ns);  // a busy line: read (a tapped one: told) when the slice ends
    if (l.tell_ns) lower(l.tell_ns);
    if (!l.wire || l.wire->fd() < 0 || l.dead) continue;
    short events = 0;
    if (!l.slice_end_ns && l.wire->want_rx()) events = POLLIN;
    if (!l.wire->tx_ring().empty()) events |= POLLOUT;
    set.modem |= l.wire->modem_pollable();
    if (events) l.at = set.n, set.fds[set.n++] = {l.wire->fd(), events, 0};
    publish_quiet(l, index, events);
  }
  if (tap_) set.tap_at = set.n, set.n += tap_->prepare(set.fds + set.n, now, set.wake_at);
  bool keyboard = keyboard_on_.load(std::memory_order_relaxed) && !keyboard_dead_.load(std::memory_order_relaxed);
  if (keyboard && !terminal_input_pending())
    set.terminal_at = set.n, set.fds[set.n++] = {terminal_fd_, POLLIN, 0};
  if (terminal_input_pending() && hold_keys()) lower(now);  // room came meanwhile: no sleep
  if (decoder_.pending() && !terminal_input_pending()) lower(escape_deadline_ns_);
  if (set.modem) lower(next_modem_ns);
  if (capture_) capture_->prepare(now, set.wake_at);
  if (watch_ns_) lower(watch_ns_);
  if (stop_.load(std::memory_order_relaxed)) lower(drain_until_ns_.load(std::memory_order_relaxed));  // draining
}

// After each poll: bytes between descriptors and rings, keys from the
// terminal. True when something came for the machine.
bool HostIo::service_lines(const PollSet& set, uint64_t now) {
  bool got = false;
  for (int i = 0; i < 2; ++i) {
    Line& l = lines_[i];
    short revents = l.at >= 0 ? set.fds[l.at].revents : 0;
    if (!l.wire || l.tapped) continue;  // a tapped line: the tap's service below
    // A waiting program reading the line's first byte holds it for a
    // moment: this turn leaves the line alone, the next one comes at once.
    if (l.claim.exchange(true, std::memory_order_acquire)) continue;
    bool slice_over = l.slice_end_ns && now >= l.slice_end_ns && !l.dead;
    if (slice_over && l.wire->want_rx()) revents |= POLLIN;  // read it whether or not bytes wait
    size_t before = l.wire->rx_ring().pushed();
    if (l.wire->self_driven()) got |= l.wire->service(revents, now);
    else if (revents && pump_line(l, revents)) got = true;
    bool in = l.wire->rx_ring().pushed() != before;
    if (in) note_rx(l, now);
    if (slice_over) got |= end_slice(l, in);  // released: the waiting machine catches up
    if (l.dead) {
      got |= end_slice(l, false);  // no more input: no hold
      if (!l.told_dead) l.told_dead = true, l.wire->tell(WireEvent::Gone, now);
      l.wire->tell_dropped(l.wire->drop_tx(), now);  // a dead line loses what is sent to it
    }
    // No longer quiet (busy, gone): told under the claim, where a program's read looks.
    if (l.slice_end_ns || l.dead || !l.wire->present()) quiet_fd_[i].store(-1, std::memory_order_relaxed);
    l.claim.store(false, std::memory_order_release);
    note_presence(l, i);
  }
  if (tap_) {
    bool fed[2] = {false, false};
    got |= tap_->service(set.fds + set.tap_at, now, fed);
    for (int i = 0; i < 2; ++i) {
      if (lines_[i].tapped ? note_fed(lines_[i], fed[i], now) : fed[i]) tap_->port(i)->show(), got = true;
      note_presence(lines_[i], i);
    }
  }
  publish_hold();
  if (terminal_input_pending()) got |= decode_keys(now);
  if (set.terminal_at >= 0 && set.fds[set.terminal_at].revents) got |= read_terminal(now);
  return got;
}

// The Esc wait and the modem-line poll. True when something came.
bool HostIo::service_timers(const PollSet& set, uint64_t now, uint64_t& next_modem_ns) {
  bool got = false;
  if (decoder_.pending() && !terminal_input_pending() && now >= escape_deadline_ns_ &&
      keys_.space() >= kKeysPerByte)
    for (uint8_t key : decoder_.expire()) got |= keys_.push(key);
  if (set.modem && now >= next_modem_ns) {
    for (Line& l : lines_)
      if (l.wire && !l.dead && l.wire->modem_pollable() && l.wire->poll_modem() == 1) got = true;
    next_modem_ns = now + kModemPollNs;
  }
  return got;
}

// A device that would not take the line's rate ends the run. Looked at after
// every wire's prepare(), which gives a device a rate stored just before this
// thread sleeps: a refusal found there wakes nobody else, and nothing may
// come to wake this thread again.
void HostIo::end_if_refused() {
  if (termination_requested()) return;
  for (const Line& l : lines_)
    if (l.wire && l.wire->line_refused()) return request_termination();
}

bool HostIo::draining() const {
  if (monotonic_ns() >= drain_until_ns_.load(std::memory_order_relaxed)) return false;
  for (const Line& l : lines_)
    if (l.wire && !l.dead && l.wire->fd() >= 0 && l.wire->has_output()) return true;
  return false;
}

void HostIo::run() {
  // A watch is worth its grace time only if the poll ends on time: the
  // default 50 us of timer slack would be half the grace again.
  if (async_) prctl(PR_SET_TIMERSLACK, 1000UL);
  uint64_t next_modem_ns = 0;
  while (!stop_.load(std::memory_order_relaxed) || draining()) {
    share_.watch_ns.store(0, std::memory_order_relaxed);
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with kick() and the machine's publish()
    watch_ns_ = plan_watch();

    PollSet set;
    uint64_t now = monotonic_ns();
    build_poll_set(set, now, next_modem_ns);
    end_if_refused();
    note_change();  // what a wire's prepare() changed, before this thread sleeps
    timespec ts = to_timespec(set.wake_at > now ? set.wake_at - now : 0);
    int ready = ppoll(set.fds, nfds_t(set.n), set.wake_at ? &ts : nullptr, nullptr);
    sleeping_.store(false, std::memory_order_relaxed);
    turns_.fetch_add(1, std::memory_order_relaxed);
    if (ready < 0) continue;  // EINTR: a signal; go round

    if (set.fds[0].revents & POLLIN) {
      drain_fd(wake_fd_.get());
      kicked_.store(false, std::memory_order_release);
    }
    now = monotonic_ns();
    bool got = service_lines(set, now);
    got |= service_timers(set, now, next_modem_ns);
    if (got) {
      // Noted first: a program that sees the delivery at once (a quiet
      // line woke its wait) syncs after this instant, not before it.
      bool first = async_ && !input_ns_;
      if (first) input_ns_ = monotonic_ns();
      // A program this wakes from its wait syncs on the way out, however
      // long a slice's characters keep it there: it gets a slice, as the
      // wait timer gives it, before a signal would stand in for a wake-up
      // it missed.
      bool woke = deliver();
      if (first) input_grace_ns_ = woke ? DeliveryShare::kDueGraceNs : DeliveryShare::kGraceNs;
    }
    if (capture_) capture_->service(now);
    note_change();  // whatever this turn changed (a line followed, a modem poll), before a signal
    check_watch(monotonic_ns());
  }
}

}  // namespace pc
