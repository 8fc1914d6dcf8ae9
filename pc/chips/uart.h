// SPDX-License-Identifier: MIT
// A 16550A-family UART at register level, with 16450 and 8250 behaviour
// selectable, talking to a Wire.
//
// Time: the UART is advanced to the present by the machine (advance(now)) and
// every register access carries the instant it happens at. A character takes
// one character time (start + data + parity + stop bits at 115200 x clock /
// divisor bauds, clock being the port's multiple of 1.8432 MHz) in the
// transmitter's shift register before it reaches the wire, and the receiver
// takes at most one character per character time from the wire.
// With pacing off both happen at once; an interrupt handler then finds
// only what the FIFO held when it was entered (the receiver is refilled
// once it has returned), so its "while data is ready" drain ends.
//
// Decisions where the chips leave room:
// - Divisor 0 counts as 65536 (the counter wraps through zero).
// - The interrupt line to the 8259 is "a cause pending AND OUT2 AND NOT loop":
//   on a PC card the OUT2 pin gates the line, and in loopback that pin is
//   inactive, so loopback gives no IRQ (the chip's own interrupt logic still
//   runs and IIR reports causes as usual).
// - Reading RBR with nothing received gives the last byte received (the
//   holding register keeps it).
// - Parity, framing and break errors never occur: the wire carries clean bytes.
// - The word length applies to both directions: a character goes on to the
//   wire with only its low 5-8 data bits (the rest are zero), and one taken
//   from the wire keeps only as many, so RBR's bits above the word read 0,
//   whatever the wire's far end (a pty, a socket) sends. Like the rest of the
//   line it counts from when the wire hears of it (the divisor latch closed):
//   a program that writes LCR = 0x80 to reach the latch does not receive its
//   stream at 5 bits meanwhile. A line never set carries 8 bits.
// - In loopback the wire's input is cut off; what the peer sent meanwhile
//   waits on the wire (a real line would lose it) and arrives afterwards.
// - The wire hears of DTR/RTS when they change (first MCR write always), and
//   of the line only when the divisor latch closes; nothing at power-on.
#pragma once

#include <array>
#include <cstdint>

#include "pc/chips/capture.h"
#include "pc/chips/wire.h"

namespace pc {

// Which chip of the family sits at the port.
enum class UartModel : uint8_t { Ns16550A, Ns16450, Ins8250 };

class Uart {
 public:
  // Register offsets from the base address.
  enum Reg : uint8_t { kRbr = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7 };

  // Register bits.
  enum : uint8_t {  // IER
    kIerRxData = 0x01, kIerThre = 0x02, kIerLineStatus = 0x04, kIerModem = 0x08,
    kIerAll = 0x0F,  // bits 7-4 read as 0
  };
  enum : uint8_t {  // IIR
    kIirCause = 0x0F,     // bit 0 "none pending" and the cause in bits 3-1
    kIirThre = 0x02,      // the cause: THR empty
    kIirFifosOn = 0xC0,   // bits 7-6 with the FIFOs enabled
  };
  enum : uint8_t {  // FCR
    kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04,
    kFcrTriggerShift = 6,  // bits 7-6: receive trigger 1, 4, 8, 14
  };
  enum : uint8_t {  // LCR
    kLcrWordLength = 0x03, kLcrTwoStop = 0x04, kLcrParityOn = 0x08, kLcrParityShift = 4,
    kLcrBreak = 0x40, kLcrDlab = 0x80,
    kLcrFormat = 0x7F,  // everything but DLAB
  };
  enum : uint8_t {  // MCR
    kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrLoop = 0x10,
    kMcrAll = 0x1F,  // bits 7-5 read as 0
  };
  enum : uint8_t {  // LSR
    kLsrDataReady = 0x01, kLsrOverrun = 0x02, kLsrThre = 0x20, kLsrTemt = 0x40,
  };
  enum : uint8_t {  // MSR bits 3-0; bits 7-4 are the lines (kMsrCts ... in wire.h)
    kMsrDeltaCts = 0x01, kMsrDeltaDsr = 0x02, kMsrTrailingRi = 0x04, kMsrDeltaDcd = 0x08,
    kMsrDeltas = 0x0F, kMsrLines = 0xF0,
  };

  // clock: the port's crystal as a multiple of 1.8432 MHz, 1 to kMaxClock
  // (as high-speed cards had); out-of-range values are clamped.
  // rate: nonzero, the line runs at that many bauds whatever the divisor
  // (the port's clock follows the divisor the program programs; wire.h).
  static constexpr int kMaxClock = 64;
  Uart(UartModel model, Wire& wire, bool pacing, uint64_t now_ns, int clock = 1, uint32_t rate = 0);

  // Inline: a handler reads IIR, LSR and RBR several times a character.
  [[gnu::always_inline]] uint8_t read(uint8_t reg, uint64_t now_ns) {
    switch (reg & 7) {
      case kRbr: return (lcr_ & kLcrDlab) ? uint8_t(divisor_) : read_rbr(now_ns);
      case kIir: return read_iir();
      case kLsr: return read_lsr();
      default: return read_other(reg);
    }
  }
  // A read of reg may have changed what falls due: an RBR read restarts the
  // FIFO's time-out, and makes room that a receiver held back, or one
  // without pacing, waits for. Other reads change interrupt causes only.
  bool read_moves_deadlines(uint8_t reg) const {
    return (reg & 7) == kRbr && !(lcr_ & kLcrDlab) && (fifo_on_ || rx_owed_until_ || !pacing_);
  }
  // A read of reg may make something due at once: room an RBR read makes
  // for a character held back, or one without pacing waits for. (The
  // time-out an RBR read restarts falls due later.)
  bool read_may_make_due(uint8_t reg) const {
    return (reg & 7) == kRbr && !(lcr_ & kLcrDlab) && (rx_owed_until_ || !pacing_);
  }
  void write(uint8_t reg, uint8_t value, uint64_t now_ns);

  // Run the transmitter, receiver, time-out and modem inputs up to now.
  // in_handler: this UART's interrupt is in service. held_off: the machine
  // could not run its handler through the time since the last advance
  // (interrupts off, or its own or a higher interrupt in service, on the
  // host's clock):
  // characters enough to fill the FIFO meanwhile are taken as a host
  // stall's (see note_held_off).
  // lines_known: the wire's modem inputs and outside line are as the last
  // advance found them (the host has changed nothing since).
  void advance(uint64_t now_ns, bool in_handler = false, bool held_off = false, bool lines_known = false);
  // The IRQ line as the 8259 sees it.
  bool irq() const { return cause() != kNone && (mcr_ & (kMcrOut2 | kMcrLoop)) == kMcrOut2; }
  // advance(now) when it would only note the instant, for a now before the
  // next_deadline_ns() of the last advance with no register access since
  // that changes it: no wire input but what that advance scheduled, the
  // modem inputs as shown. False (nothing done) otherwise: then advance()
  // is needed.
  bool advance_if_idle(uint64_t now_ns);
  // Only new host input can give this receiver work before its next
  // deadline: nothing on its wire, or the next character scheduled.
  bool waits_for_input() const { return input_ignored() || !wire_.has_input(); }
  // New input on the wire changes nothing here until the next advance
  // (loopback, or the next character already scheduled).
  bool input_ignored() const { return loop() || input_scheduled_; }
  // Input has come on a wire that had none at the last advance (or what
  // it had waits for room): the next deadline may have moved.
  bool input_arrived() const { return !waits_for_input(); }
  // What advance_if_idle(now) does once it has found the wire quiet, for an
  // instant the machine knew it would (its door).
  void looked_at(uint64_t now_ns) { last_advance_ns_ = now_ns; }
  // The machine idled until now and the host's read brought the wire's
  // input about now: an idle receiver (no stream flowing, nothing owed)
  // starts it at now, not back at its previous advance.
  void input_seen_at(uint64_t now_ns);
  // The machine did not step through the time since the last advance (a
  // host stall longer than it steps through): no handler could run there,
  // so nothing enters the receiver before now. A flowing stream's
  // characters due meanwhile were held back by the host: they come at the
  // catch-up pace from now on.
  void skipped_to(uint64_t now_ns);
  // The machine's clock has made up a host stall of lag_ns, at a faster
  // pace than the host's (Machine): the capture tells the characters the
  // program took meanwhile, as a catch-up after that stall.
  void note_clock_catch_up(uint64_t now_ns, uint64_t taken, uint64_t lag_ns);
  // After a host stall, held-back characters come this many times as fast
  // as the line (see advance_rx).
  static constexpr uint64_t kCatchUpSpeed = 2;
  // The program has ended: what the transmitter holds goes on to the wire at
  // the instants it would have left, as a UART goes on sending by itself.
  void finish_sending();
  // Earliest instant at which something happens without new input; 0: none.
  uint64_t next_deadline_ns() const;
  // The next instant the machine must step to for the IRQ line's sake:
  // next_deadline_ns(), or later while received characters stay below the
  // FIFO's trigger level; 0: none.
  uint64_t next_step_ns() const;
  // Records what crosses this UART's wire from now on (null: nothing), as
  // port number port.
  void set_capture(CaptureRing* ring, uint8_t port) { capture_ = ring, capture_port_ = port; }

  // ---- looks without side effects (machine, tests) ----
  UartModel model() const { return model_; }
  Wire& wire() { return wire_; }
  uint8_t iir() const { return uint8_t(cause() | (fifo_on_ ? kIirFifosOn : 0)); }
  uint8_t lsr() const {
    uint8_t v = 0;
    if (!rx_.empty()) v |= kLsrDataReady;
    if (overrun_) v |= kLsrOverrun;
    if (tx_.empty()) v |= kLsrThre;
    if (tx_.empty() && !tsr_busy_) v |= kLsrTemt;
    return v;
  }
  uint8_t msr() const { return msr_; }
  uint8_t ier() const { return ier_; }
  uint8_t lcr() const { return lcr_; }
  uint8_t mcr() const { return mcr_; }
  uint8_t scr() const { return scr_; }
  uint16_t divisor() const { return divisor_; }
  // The program began to set the port up (it wrote the FIFO control, as a
  // port's set-up does before its line) yet never set the line: the way out
  // tells the user of a stored rate the program could not program.
  bool line_left_unset() const { return fcr_written_ && !reported_once_; }
  bool fifo_enabled() const { return fifo_on_; }
  int rx_trigger() const { return trigger_; }
  int rx_count() const { return rx_.size(); }
  int tx_count() const { return tx_.size(); }  // holding register / FIFO, not the shift register
  bool shifting() const { return tsr_busy_; }
  LineSettings line() const;
  uint64_t char_time_ns() const { return char_ns_; }
  // RBR reads that returned a byte plus THR writes: port work done.
  uint64_t work() const { return work_; }
  // RBR reads that returned a byte: characters the program has taken.
  uint64_t taken() const { return taken_; }

 private:
  // Interrupt causes in IIR encoding (bits 3-1), plus "none".
  enum Cause : uint8_t { kNone = 0x01, kLineStatus = 0x06, kRxData = 0x04, kTimeout = 0x0C, kThre = 0x02, kModem = 0x00 };

  // A small byte FIFO; capacity 1 stands for the single holding register.
  class Fifo {
   public:
    int size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() { head_ = count_ = 0; }
    void push(uint8_t b) { buf_[(head_ + count_++) & 15] = b; }
    uint8_t pop() {
      uint8_t b = buf_[head_];
      head_ = (head_ + 1) & 15, --count_;
      return b;
    }

   private:
    std::array<uint8_t, 16> buf_{};
    int head_ = 0, count_ = 0;
  };

  // The pending cause of highest priority (inline: every look at the IRQ
  // line asks).
  Cause cause() const {
    if ((ier_ & kIerLineStatus) && overrun_) return kLineStatus;
    if (ier_ & kIerRxData) {
      if (fifo_on_ ? rx_.size() >= trigger_ : !rx_.empty()) return kRxData;
      if (timeout_) return kTimeout;
    }
    if ((ier_ & kIerThre) && thre_pending_) return kThre;
    if ((ier_ & kIerModem) && (msr_ & kMsrDeltas)) return kModem;
    return kNone;
  }
  int capacity() const { return fifo_on_ ? 16 : 1; }
  bool loop() const { return mcr_ & kMcrLoop; }
  // Catching up after a host stall with the receiver full: the next
  // character waits for room an RBR read makes, not for a time.
  bool rx_held_back() const { return rx_owed_until_ && rx_.size() >= capacity(); }
  // The character time-out: armed while the FIFO holds bytes and none is
  // pending yet; it falls due four character times after the last byte in
  // or RBR read.
  bool timeout_armed() const { return fifo_on_ && !rx_.empty() && !timeout_; }
  uint64_t timeout_ns() const { return rx_activity_ns_ + 4 * char_ns_; }

  uint8_t read_rbr(uint64_t now) {
    timeout_ = false;
    if (rx_.empty()) return rbr_last_;
    rbr_last_ = rx_.pop();
    rx_activity_ns_ = now;
    ++work_;
    ++taken_;
    return rbr_last_;
  }
  uint8_t read_iir() {
    uint8_t v = iir();
    if ((v & kIirCause) == kThre) thre_pending_ = false;  // only when THRE is the cause reported
    return v;
  }
  uint8_t read_lsr() {
    uint8_t v = lsr();
    overrun_ = false;
    return v;
  }
  uint8_t read_other(uint8_t reg);  // IER, LCR, MCR, MSR, SCR
  void write_thr(uint8_t value, uint64_t now);
  void write_ier(uint8_t value);
  void write_fcr(uint8_t value);
  void write_lcr(uint8_t value, uint64_t now);
  void write_mcr(uint8_t value, uint64_t now);

  void advance_tx(uint64_t now);
  void advance_rx(uint64_t now, bool in_handler, bool held_off);
  [[gnu::always_inline]] bool advance_on_schedule(uint64_t now);
  uint64_t note_held_off(uint64_t now, uint64_t floor);
  [[gnu::always_inline]] uint64_t next_deadline_ns(bool input) const;
  uint64_t reach_ns() const;
  uint64_t next_rx_ns(uint64_t floor) const;
  void note_stall(uint64_t now);
  void check_timeout(uint64_t now);
  void start_shift(uint64_t at);
  void receive_byte(uint8_t b, uint64_t at);
  bool take_from_wire(uint8_t& b);
  void update_modem_inputs(uint64_t now);
  void recompute_char_time();
  void report_line(uint64_t now);
  void follow_outside_line(uint64_t now);
  void note(CaptureKind kind, uint64_t at, uint8_t byte = 0, uint32_t value = 0, uint32_t extra = 0) {
    if (capture_) capture_->record({at, kind, capture_port_, byte, value, extra});
  }
  void end_catch_up();

  UartModel model_;
  Wire& wire_;
  bool pacing_;
  uint8_t clock_;  // multiple of 1.8432 MHz
  uint32_t rate_;  // 0: the clock's

  // Registers.
  uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, msr_ = 0;
  uint16_t divisor_ = 12;
  bool fifo_on_ = false;
  int trigger_ = 1;

  // Receiver.
  Fifo rx_;
  uint8_t rbr_last_ = 0;
  bool overrun_ = false;          // LSR bit 1, until LSR is read
  bool timeout_ = false;          // character time-out pending
  uint64_t rx_next_ns_ = 0;       // earliest completion of the next character
  uint64_t rx_activity_ns_ = 0;   // last byte in or RBR read: the time-out counts from here
  uint64_t last_advance_ns_ = 0;  // previous advance: wire input seen now came after it
  uint64_t rx_expect_ns_ = 0;     // the next advance is due by then unless the host stalls; 0: idle
  uint64_t rx_watch_ns_ = 0;      // a stream flows: more input is expected by then; 0: none
  uint64_t rx_owed_until_ = 0;    // a stall held the stream back; the debt lapses if no input by then
  uint64_t rx_catch_ns_ = 0;      // while catching up: earliest instant of the next character
  uint64_t rx_stall_ns_ = 0;      // while catching up: how long the host held the receiver back
  uint32_t rx_fast_ = 0;          // while catching up: characters taken sooner than a character time apart
  uint64_t rx_last_at_ = 0;       // the latest character's instant in the receiver
  bool rx_wire_empty_ = true;     // the last advance left nothing waiting on the wire
  // The last advance left input on the wire and its next character in
  // next_deadline_ns(): until then only new input (none: the wire had
  // some) or a register access can change the receiver.
  bool input_scheduled_ = false;

  // Transmitter.
  Fifo tx_;
  bool tsr_busy_ = false;
  uint8_t tsr_ = 0;
  uint64_t tsr_done_ns_ = 0;
  bool thre_pending_ = false;  // THRE interrupt cause, until IIR reports it or THR is written

  // Line.
  uint64_t char_ns_ = 0;
  bool line_dirty_ = false;
  LineSettings reported_{};
  bool reported_once_ = false;
  bool fcr_written_ = false;
  uint8_t data_mask_ = 0xFF;  // the data bits of the line reported
  uint32_t outside_seen_ = 0;  // the wire's outside_line_changes() as last followed
  LineSettings outside_{};     // the line chosen outside, once outside_seen_ moved
  int outputs_told_ = -1;  // DTR | RTS << 1 as last told to the wire; -1: not yet

  uint64_t work_ = 0;
  uint64_t taken_ = 0;

  CaptureRing* capture_ = nullptr;
  uint8_t capture_port_ = 0;
  int inputs_noted_ = -1;  // the wire's modem inputs as last recorded; -1: not yet
};

}  // namespace pc
