// SPDX-License-Identifier: MIT
// The 16550A UART at register level: the registers, their FIFOs, the
// interrupt causes and the paced movement of bytes on and off the wire.
#include "pc/chips/uart.h"

#include <algorithm>

namespace pc {

namespace {
constexpr uint64_t kMinCatchUpNs = 1'000'000;  // 1 ms
}  // namespace

Uart::Uart(UartModel model, Wire& wire, bool pacing, uint64_t now_ns, int clock, uint32_t rate)
    : model_(model),
      wire_(wire),
      pacing_(pacing),
      clock_(uint8_t(std::clamp(clock, 1, kMaxClock))),
      rate_(std::min(rate, (1u << 22) - 1)) {  // as far as the packed lines carry
  rx_next_ns_ = rx_activity_ns_ = last_advance_ns_ = now_ns;
  msr_ = wire_.modem_inputs() & kMsrLines;  // no change flags at power-on
  recompute_char_time();
}

// ---- line -----------------------------------------------------------------

LineSettings Uart::line() const {
  LineSettings s;
  s.divisor = divisor_;
  s.data_bits = 5 + (lcr_ & kLcrWordLength);
  s.stop_bits = (lcr_ & kLcrTwoStop) ? 2 : 1;
  static constexpr Parity kParity[4] = {Parity::Odd, Parity::Even, Parity::Mark, Parity::Space};
  s.parity = (lcr_ & kLcrParityOn) ? kParity[(lcr_ >> kLcrParityShift) & 3] : Parity::None;
  s.break_on = lcr_ & kLcrBreak;
  s.clock = clock_;
  s.rate = rate_;
  if (outside_seen_) {  // the link's line, not the registers', is what crosses the wire
    s.rate = outside_.rate;
    s.data_bits = outside_.data_bits;
    s.parity = outside_.parity;
    s.stop_bits = outside_.stop_bits;
  }
  return s;
}

// A line chosen outside the program (Wire::outside_line()) takes effect at
// once; the wire and the capture hear of it as of a programmed change once
// the program has set the line.
void Uart::follow_outside_line(uint64_t now) {
  uint32_t changes = wire_.outside_line_changes();
  if (changes == outside_seen_) return;
  outside_seen_ = changes;
  outside_ = wire_.outside_line();
  recompute_char_time();
  if (reported_once_ && !(lcr_ & kLcrDlab)) report_line(now);
}

void Uart::recompute_char_time() {
  if (!pacing_) {
    char_ns_ = 0;
    return;
  }
  char_ns_ = line().char_ns();
}

// The wire hears of a new line only once the divisor latch is closed again,
// so a divisor-and-format sequence gives it one change, not three.
void Uart::report_line(uint64_t now) {
  line_dirty_ = false;
  LineSettings s = line();
  if (reported_once_ && s == reported_) return;
  reported_ = s;
  reported_once_ = true;
  data_mask_ = uint8_t(0xFF >> (8 - s.data_bits));
  wire_.set_line(s);
  note(CaptureKind::Line, now, 0, pack_line(s));
}

// ---- register access (IIR, LSR and RBR reads inline: uart.h) -------------

uint8_t Uart::read_other(uint8_t reg) {
  switch (reg & 7) {
    case kIer: return (lcr_ & kLcrDlab) ? uint8_t(divisor_ >> 8) : ier_;
    case kLcr: return lcr_;
    case kMcr: return mcr_;
    case kMsr: {
      uint8_t v = msr_;
      msr_ &= kMsrLines;
      return v;
    }
    default: return model_ == UartModel::Ins8250 ? 0xFF : scr_;
  }
}

void Uart::write(uint8_t reg, uint8_t value, uint64_t now_ns) {
  switch (reg & 7) {
    case kRbr:
      if (lcr_ & kLcrDlab) {
        divisor_ = uint16_t((divisor_ & 0xFF00) | value);
        line_dirty_ = true;
        recompute_char_time();
      } else {
        write_thr(value, now_ns);
      }
      break;
    case kIer:
      if (lcr_ & kLcrDlab) {
        divisor_ = uint16_t((divisor_ & 0x00FF) | value << 8);
        line_dirty_ = true;
        recompute_char_time();
      } else {
        write_ier(value);
      }
      break;
    case kIir: write_fcr(value); break;
    case kLcr: write_lcr(value, now_ns); break;
    case kMcr: write_mcr(value, now_ns); break;
    case kScr:
      if (model_ != UartModel::Ins8250) scr_ = value;
      break;
    default: break;  // LSR and MSR writes: factory test only
  }
}

void Uart::write_thr(uint8_t value, uint64_t now) {
  ++work_;
  thre_pending_ = false;
  if (tx_.size() < capacity()) {
    tx_.push(value);
  } else {
    note(CaptureKind::Dropped, now, uint8_t(DropReason::TransmitterFull), 1);
    if (!fifo_on_) {
      tx_.pop();  // the holding register is overwritten
      tx_.push(value);
    }  // a full transmit FIFO drops the new byte
  }
  if (!tsr_busy_) start_shift(now);
  advance_tx(now);  // with pacing off the character is out at once
}

void Uart::write_ier(uint8_t value) {
  uint8_t old = ier_;
  ier_ = value & kIerAll;
  if (!(old & kIerThre) && (ier_ & kIerThre) && tx_.empty()) thre_pending_ = true;
}

void Uart::write_fcr(uint8_t value) {
  fcr_written_ = true;
  if (model_ != UartModel::Ns16550A) return;  // no FIFOs: FCR does not exist
  bool on = value & kFcrEnable;
  if (on != fifo_on_) {  // switching the FIFOs flushes both
    if (!tx_.empty()) thre_pending_ = true;
    rx_.clear();
    tx_.clear();
    timeout_ = false;
    fifo_on_ = on;
  }
  if (!on) return;  // the other bits count only with bit 0 set
  if (value & kFcrClearRx) {
    rx_.clear();
    timeout_ = false;
  }
  if ((value & kFcrClearTx) && !tx_.empty()) {
    tx_.clear();
    thre_pending_ = true;
  }
  static constexpr int kTrigger[4] = {1, 4, 8, 14};
  trigger_ = kTrigger[value >> kFcrTriggerShift];
}

void Uart::write_lcr(uint8_t value, uint64_t now) {
  uint8_t old = lcr_;
  lcr_ = value;
  if ((old ^ value) & kLcrFormat) {
    line_dirty_ = true;
    recompute_char_time();
  }
  if (!(value & kLcrDlab) && line_dirty_) report_line(now);
}

void Uart::write_mcr(uint8_t value, uint64_t now) {
  mcr_ = value & kMcrAll;
  // In loopback the outputs to the wire are inactive.
  int outputs = loop() ? 0 : (mcr_ & (kMcrDtr | kMcrRts));
  if (outputs != outputs_told_) {
    outputs_told_ = outputs;
    wire_.set_modem_outputs(outputs & 1, outputs & 2);
    note(CaptureKind::ModemOut, now, uint8_t(outputs));
  }
  update_modem_inputs(now);
}

// ---- time -----------------------------------------------------------------

void Uart::update_modem_inputs(uint64_t now) {
  uint8_t in;
  if (loop()) {  // MSR 7-4 = OUT2, OUT1, DTR, RTS
    in = uint8_t(((mcr_ & kMcrOut2) ? kMsrDcd : 0) | ((mcr_ & kMcrOut1) ? kMsrRi : 0) |
                 ((mcr_ & kMcrDtr) ? kMsrDsr : 0) | ((mcr_ & kMcrRts) ? kMsrCts : 0));
  } else {
    in = wire_.modem_inputs() & kMsrLines;
    if (in != inputs_noted_) {
      inputs_noted_ = in;
      note(CaptureKind::ModemIn, now, in);
    }
  }
  uint8_t old = msr_ & kMsrLines;
  if (in == old) return;
  uint8_t changed = in ^ old;
  uint8_t delta = 0;
  if (changed & kMsrCts) delta |= kMsrDeltaCts;
  if (changed & kMsrDsr) delta |= kMsrDeltaDsr;
  if ((old & kMsrRi) && !(in & kMsrRi)) delta |= kMsrTrailingRi;  // trailing edge of ring
  if (changed & kMsrDcd) delta |= kMsrDeltaDcd;
  msr_ = uint8_t(in | (msr_ & kMsrDeltas) | delta);
}

void Uart::start_shift(uint64_t at) {
  tsr_ = tx_.pop() & data_mask_;  // the bits above the word never leave
  tsr_busy_ = true;
  tsr_done_ns_ = at + char_ns_;
  if (tx_.empty()) thre_pending_ = true;  // the holding register / FIFO just emptied
}

void Uart::advance_tx(uint64_t now) {
  while (tsr_busy_ && tsr_done_ns_ <= now) {
    uint64_t done = tsr_done_ns_;
    tsr_busy_ = false;
    if (loop()) {
      receive_byte(tsr_, done);
    } else {
      note(CaptureKind::Tx, done, tsr_);
      if (!wire_.send(tsr_)) note(CaptureKind::Dropped, done, uint8_t(DropReason::WireRefused), 1);
    }
    if (!tx_.empty()) start_shift(done);
  }
}

void Uart::finish_sending() {
  if (tsr_busy_) advance_tx(tsr_done_ns_ + uint64_t(tx_.size()) * char_ns_);
}

// A character from the wire, as the receiver assembles it: its data bits only.
inline bool Uart::take_from_wire(uint8_t& b) {
  if (!wire_.receive(b)) return false;
  b &= data_mask_;
  return true;
}

inline void Uart::receive_byte(uint8_t b, uint64_t at) {
  if (rx_.size() < capacity()) {
    rx_.push(b);
  } else {
    overrun_ = true;
    note(CaptureKind::Overrun, at, 0, 1);
    if (!fifo_on_) {  // the holding register is overwritten; a full FIFO keeps what it has
      rx_.pop();
      rx_.push(b);
    }
  }
  rx_activity_ns_ = at;
  timeout_ = false;
}

// The receiver takes at most one character per character time from the wire.
//
// Machine time on the wire only runs while the program runs. If the host
// kept the program from running (descheduled, stopped, blocked in a terminal
// write) for longer than a few character times, the characters that piled up
// on the wire meanwhile must not be pushed into the receiver back to back as
// if the program had ignored them: a real PC would have been running its
// interrupt handler all along. So a catch-up reaches back at most max(4
// character times, 1 ms), and within one catch-up only the first character
// may find the receiver full (an overrun the program earned); later ones are
// taken only into free room and otherwise wait on the wire. A program that
// keeps running but does not drain the UART still overruns once per
// character time, as it would on a PC.
//
// What a stall held back beyond that reach is not dropped from the line's
// schedule, or the screen would stay behind a peer at line rate for good.
// A stall shows as an advance that comes later than the receiver was due
// (a character waiting, or more of a flowing stream expected: the receiver
// asks for an advance then); the characters whose line time fell in it
// then come kCatchUpSpeed times as fast, one at a time and only into free
// room, until the schedule meets the present. No character is ever taken
// before its own line time, so over any stretch of a stream the receiver
// never gets ahead of the line; it only makes up what a stall held back.
uint64_t Uart::reach_ns() const { return std::max(4 * char_ns_, kMinCatchUpNs); }

// When the next waiting character may be taken: its line time, and while
// catching up no sooner than the catch-up pace allows.
uint64_t Uart::next_rx_ns(uint64_t floor) const {
  if (!rx_owed_until_) return rx_next_ns_;
  return std::max({rx_next_ns_, rx_catch_ns_, floor});
}

void Uart::note_stall(uint64_t now) {
  if (rx_expect_ns_ && now > rx_expect_ns_ + reach_ns()) {
    if (!rx_owed_until_) rx_catch_ns_ = rx_stall_ns_ = rx_fast_ = 0;
    rx_stall_ns_ += now - rx_expect_ns_;
    rx_owed_until_ = now + reach_ns();  // the held-back input may still be on its way from the host
  }
}

// The catch-up is over: the capture says how many characters came faster
// than the line could bring them, and after how long a stall, so its
// timeline never shows silently what no line can do.
void Uart::end_catch_up() {
  rx_owed_until_ = 0;
  if (rx_fast_)
    note(CaptureKind::CatchUp, rx_last_at_, 0, rx_fast_, uint32_t(std::min<uint64_t>(rx_stall_ns_ / 1000, UINT32_MAX)));
  rx_fast_ = 0;
}

// The machine could not run this receiver's handler through the time
// since its last advance (interrupts were off, or its own or a higher
// interrupt in service, on the host's clock, which the host, not the
// program, may have stretched). Characters enough to
// fill the FIFO there would enter at instants at which no handler could
// run, and the next one would overrun: they are taken as held back by a
// host stall instead, from now on at the catch-up pace, into free room
// only. Fewer keep their line times, as on a PC. Returns the new floor.
uint64_t Uart::note_held_off(uint64_t now, uint64_t floor) {
  if (rx_owed_until_ || !(ier_ & kIerRxData) || !wire_.has_input() || rx_next_ns_ > now) return floor;
  uint64_t due = (now - rx_next_ns_) / char_ns_ + 1;
  if (due < uint64_t(capacity() - rx_.size())) return floor;
  rx_catch_ns_ = rx_fast_ = 0;
  rx_stall_ns_ = now - rx_next_ns_;
  rx_owed_until_ = now + reach_ns();
  return now;
}

// A stream on schedule: the last advance left the next character waiting
// on the wire at its line time, one character is due now and there is room
// for it, with no catch-up under way. What advance_rx() would do then, in
// short. True when it was that case.
inline bool Uart::advance_on_schedule(uint64_t now) {
  if (!input_scheduled_ || rx_owed_until_ || rx_next_ns_ > now || now >= rx_next_ns_ + char_ns_ ||
      rx_.size() >= capacity())
    return false;
  last_advance_ns_ = now;
  uint64_t at = rx_next_ns_;
  uint8_t b;
  if (take_from_wire(b)) {
    note(CaptureKind::Rx, at, b);
    receive_byte(b, at);
    rx_last_at_ = at;
  }
  rx_next_ns_ += char_ns_;
  rx_catch_ns_ = at + char_ns_ / kCatchUpSpeed;
  rx_watch_ns_ = rx_next_ns_ + reach_ns();
  bool waiting = wire_.has_input();
  rx_wire_empty_ = !waiting;
  rx_expect_ns_ = waiting ? rx_next_ns_ : rx_watch_ns_;
  return true;
}

// The rest of the receiver's advance: advance() tries advance_on_schedule() first.
void Uart::advance_rx(uint64_t now, bool in_handler, bool held_off) {
  uint64_t since = last_advance_ns_;
  last_advance_ns_ = now;
  if (loop()) return;  // the wire's input is cut off; what waits there stays
  uint8_t b;
  if (!pacing_) {  // no line time: hand over what fits, never overrun
    if (in_handler) return;  // else a handler's drain would never end
    while (rx_.size() < capacity() && take_from_wire(b)) {
      note(CaptureKind::Rx, now, b);
      receive_byte(b, now);
    }
    return;
  }
  note_stall(now);
  uint64_t reach = reach_ns();
  // Catching up, the reach holds as many characters at the faster pace.
  uint64_t back = rx_owed_until_ ? reach / kCatchUpSpeed : reach;
  uint64_t floor = std::max(since, now > back ? now - back : 0);
  if (!rx_owed_until_ && rx_next_ns_ < floor) rx_next_ns_ = floor;  // an idle receiver starts when input is seen
  if (held_off) floor = note_held_off(now, floor);
  for (int n = 0; wire_.has_input(); ++n) {
    uint64_t at = next_rx_ns(floor);
    if (at > now) break;
    bool room = rx_.size() < capacity();
    if (rx_owed_until_ && !room) break;  // held back by the host, not by the program: no overrun
    if ((n == 0 || room) && take_from_wire(b)) {
      note(CaptureKind::Rx, at, b);
      receive_byte(b, at);
      if (rx_owed_until_ && at < rx_last_at_ + char_ns_) ++rx_fast_;
      rx_last_at_ = at;
    }
    rx_next_ns_ += char_ns_;
    rx_catch_ns_ = at + char_ns_ / kCatchUpSpeed;
    rx_watch_ns_ = rx_next_ns_ + reach;
    if (rx_owed_until_ && rx_next_ns_ >= at) {  // the schedule meets the present
      end_catch_up();
      rx_next_ns_ = std::max(rx_next_ns_, at + char_ns_);  // and the line's pace holds from here
    }
  }
  bool waiting = wire_.has_input();
  rx_wire_empty_ = !waiting;
  if (!waiting && rx_owed_until_ && now > rx_owed_until_) end_catch_up();  // nothing more was held back
  if (!waiting && rx_watch_ns_ && now >= rx_watch_ns_) rx_watch_ns_ = 0;       // the stream has ended
  rx_expect_ns_ = waiting ? next_rx_ns(floor) : rx_watch_ns_;
}

void Uart::check_timeout(uint64_t now) {
  if (timeout_armed() && now >= timeout_ns()) timeout_ = true;
}

bool Uart::advance_if_idle(uint64_t now_ns) {
  // Scheduled input is still there: only this side takes from the wire.
  if (!loop() && !input_scheduled_ && wire_.has_input()) return false;
  if (!loop() && (wire_.modem_inputs() & kMsrLines) != (msr_ & kMsrLines)) return false;
  if (wire_.outside_line_changes() != outside_seen_) return false;
  last_advance_ns_ = now_ns;  // the receiver looked at the wire and found it quiet
  return true;
}

// Also for a stream that still flows: its wire was empty at the last
// advance, so what is there now came since. Dated back to that advance, it
// would fill the FIFO at instants at which no handler ran, and at the top
// rates overrun once the handler, entered now, is a character time late.
void Uart::input_seen_at(uint64_t now_ns) {
  if ((!rx_expect_ns_ || rx_wire_empty_) && !rx_owed_until_ && now_ns > last_advance_ns_) last_advance_ns_ = now_ns;
}

void Uart::note_clock_catch_up(uint64_t now_ns, uint64_t taken, uint64_t lag_ns) {
  if (taken) note(CaptureKind::CatchUp, now_ns, 0, uint32_t(std::min<uint64_t>(taken, UINT32_MAX)),
                  uint32_t(std::min<uint64_t>(lag_ns / 1000, UINT32_MAX)));
}

void Uart::skipped_to(uint64_t now_ns) {
  if (loop() || !pacing_ || now_ns <= last_advance_ns_) return;
  if (rx_expect_ns_ && wire_.has_input() && rx_next_ns_ < now_ns) {
    if (!rx_owed_until_) rx_catch_ns_ = rx_stall_ns_ = rx_fast_ = 0;
    rx_stall_ns_ += now_ns - last_advance_ns_;
    rx_owed_until_ = now_ns + reach_ns();
    rx_expect_ns_ = now_ns;  // the stall is noted here, not again at the advance
  }
  last_advance_ns_ = now_ns;
}

void Uart::advance(uint64_t now_ns, bool in_handler, bool held_off, bool lines_known) {
  if (!lines_known) {
    follow_outside_line(now_ns);
    update_modem_inputs(now_ns);
  }
  if (tsr_busy_) advance_tx(now_ns);
  if (!pacing_ || held_off || loop() || !advance_on_schedule(now_ns)) advance_rx(now_ns, in_handler, held_off);
  check_timeout(now_ns);
  // As the receiver left its wire (input arriving since is new input).
  input_scheduled_ = !loop() && pacing_ && !rx_wire_empty_ && !rx_held_back();
}

uint64_t Uart::next_deadline_ns() const { return next_deadline_ns(!loop() && wire_.has_input()); }

// input: the wire has input and the receiver is not in loopback.
inline uint64_t Uart::next_deadline_ns(bool input) const {
  uint64_t d = 0;
  auto take = [&d](uint64_t t) {
    t = std::max<uint64_t>(t, 1);
    if (!d || t < d) d = t;
  };
  if (tsr_busy_) take(tsr_done_ns_);
  if (input) {
    if (pacing_ && !rx_held_back())  // held back: room comes from a read
      take(std::max(next_rx_ns(last_advance_ns_), last_advance_ns_));
    else if (!pacing_ && rx_.size() < capacity())
      take(last_advance_ns_);
  } else if (!loop() && pacing_ && rx_watch_ns_) {
    take(rx_watch_ns_);  // a stream flows: look again when more of it is due
  }
  if (timeout_armed()) take(timeout_ns());
  return d;
}

// Characters below the FIFO's trigger level raise no interrupt: a run of
// them may enter in one step, each still at its own line time, at most
// kStepChars at a time, so a time-out after fewer is never stepped past.
uint64_t Uart::next_step_ns() const {
  constexpr int kStepChars = 4;
  bool input = !loop() && wire_.has_input();
  if (!input || !pacing_ || !fifo_on_ || rx_.size() + 1 >= trigger_) return next_deadline_ns(input);
  uint64_t d = 0;
  auto take = [&d](uint64_t t) {
    t = std::max<uint64_t>(t, 1);
    if (!d || t < d) d = t;
  };
  if (tsr_busy_) take(tsr_done_ns_);
  if (timeout_armed()) take(timeout_ns());
  uint64_t first = std::max(next_rx_ns(last_advance_ns_), last_advance_ns_);
  uint64_t pace = rx_owed_until_ ? char_ns_ / kCatchUpSpeed : char_ns_;
  take(first + uint64_t(std::min(trigger_ - rx_.size(), kStepChars) - 1) * pace);
  return d;
}

}  // namespace pc
