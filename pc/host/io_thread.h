// SPDX-License-Identifier: MIT
// The host I/O thread: the one place where the machine blocks on the host.
//
// Principles of operation:
// - One thread polls the wires' descriptors, the user's terminal (once the
//   keyboard is started) and an eventfd for kicks and stop. It meets the
//   machine only through rings: a wire's rx ring (this thread pushes), its tx
//   ring (this thread pops) and the key ring (this thread pushes).
// - A wire is polled for input only while its rx ring has room, so a flooding
//   peer is held back by the kernel's buffers, not dropped; when the UART
//   takes enough back out the wire asks for a kick. A wire is polled for
//   output only while its tx ring holds bytes.
// - No system call on the machine's per-byte path: kick() writes the eventfd
//   only when this thread is asleep in poll and was not kicked already, and
//   this thread wakes a waiting program thread only when it waits and was not
//   woken already. A seq_cst fence on each side of those flags makes sure
//   neither side misses the other (the store-then-load pattern).
// - wait_until() blocks the program thread on a second eventfd until this
//   thread delivers anything (serial bytes, keys, modem changes, a
//   termination request) since the previous wait, or the deadline passes;
//   with no deadline it waits for input alone, at most kMaxWaitNs at a time.
// - A quiet line (polled here for input, no slice under way) is polled by
//   that wait too (quiet_fd_): the first byte after a quiet spell then wakes
//   both threads at once. Whichever takes the line's claim first reads it;
//   the program's thread reads only a wire whose reads are plain
//   (HostWire::plain_rx) and only a byte that comes a slice or more after
//   the line's previous read (a busy line's reads stay this thread's, once
//   a slice), and so takes the first byte after a quiet spell itself.
//   Otherwise it looks for this thread's delivery for at most kReaderWaitNs
//   (this thread is reading the line right then), and only then sleeps on
//   the eventfd as usual. A busy line, a full ring or a line that is not
//   read never wakes the wait.
// - The terminal is read only while the key ring has room for what the read
//   bytes decode to; bytes read and not yet decoded wait here, and the
//   terminal is not polled meanwhile, so a long paste waits in the terminal
//   instead of being cut short. Taking a key out of a ring this thread found
//   full asks for a kick (key_taken()).
// - A busy line is read once a slice (kSliceNs): when a read finds bytes
//   less than a slice after the line's previous one, the line is left
//   unpolled until the slice ends and then read whether or not bytes wait,
//   so a slice's bytes come in with one read and one delivery. Meanwhile
//   the line holds the machine's clock at the instant of its latest read
//   (hold_ns()): the next slice's characters then still enter the receiver
//   at their own line times, after the machine's present. A slice-end read
//   that finds nothing ends the hold and wakes the program, whose machine
//   catches up with the host's clock. The first byte after a quiet gap is
//   read and delivered at once, with no hold. Two busy lines end their
//   slices together, so one turn serves both.
// - A tap's ends (set_tap()) are read and written on every turn they are
//   ready: forwarding is never held. Only what the UARTs are told of a
//   tapped direction goes as on a busy line: bytes fed within a slice of
//   the previous feed are shown to the machine (TapPort::show()) and
//   delivered when the slice ends, with the hold at the latest of them. The
//   first feed after a quiet spell, or of a direction getting busy, is
//   shown kTellNs after it was forwarded: the program's thread, woken at
//   once, would take the CPU from the forwarded bytes' way on (the kernel's
//   work, the far end's reader) where they share one, and draws its frame
//   before the device hears. kTellNs outlasts that way on on a quiet host
//   too, where every step of it wakes an idle CPU (a pty pair there takes
//   0.2-0.3 ms): a tell inside it slows its last steps even from another
//   CPU. Both directions wait the same, so the capture keeps their order
//   and spacing.
// - An Esc key is told from an escape sequence by waiting up to
//   KeyDecoder::kEscapeWaitMs for the rest. Devices that answer TIOCMGET
//   are asked for their modem lines kModemPollNs apart; nothing else wakes
//   this thread while the line is quiet.
// - A descriptor that reports end of file or an error is dropped from the
//   poll set (no spinning on a dead line); what the UART sends to it is lost,
//   as on an unplugged cable.
// - A self-driven wire (a network wire: it connects, reconnects, speaks
//   Telnet) is polled for the events it asks for and serviced on every turn;
//   its deadlines (connect time-out, reconnect back-off) bound the poll's
//   wait like the Esc wait does. See HostWire::prepare(). A host device is
//   self-driven too: it hangs up, waits and comes back on its own.
// - A wire that goes (HostWire::present() false) or comes back is noted in
//   line_log(), with the wall-clock time, for the report after the run.
// - Interrupts on their own (once enable_async_delivery() is called): the
//   machine publishes at each exit when a request is next due; while the
//   program is not waiting here, this thread's poll also ends at that instant
//   plus DeliveryShare::kDueGraceNs, a slice (or at host input it delivered
//   plus kGraceNs; plus a slice when the delivery woke the program from its
//   wait, whose way out syncs), and if the request is still unanswered by
//   then it sends the program's thread one signal and watches nothing until
//   the exit after it.
//   The machine's exit wakes this thread only when the instant moved earlier
//   than its watch or after a signal. While the program waits here this
//   thread watches nothing; the first exit after a wait with a request due
//   (none is due beyond a busy line's hold: the next slice's read is input)
//   arms a one-shot timer on the program's thread for a slice, whose signal
//   hands the watch back to this thread if the program stays out. The next
//   wait, with a request due, sets it for the wait's deadline plus a slice
//   (it cannot fire in the wait, and the exit after a wait that ran to its
//   deadline keeps it: one timer call a slice); other waits take it down.
//   A program that waits here or calls in often costs no wake-up.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "pc/board/host_link.h"
#include "pc/host/capture_writer.h"
#include "pc/host/tap.h"
#include "pc/host/terminal/key_decoder.h"
#include "pc/host/wires/line_log.h"
#include "pc/chips/ring.h"
#include "pc/host/resources/unique_fd.h"
#include "pc/host/wires/host_wire.h"

namespace pc {

class HostIo final : public HostLink {
 public:
  static constexpr uint64_t kMaxWaitNs = 60'000'000'000;  // 60 s
  static constexpr uint64_t kModemPollNs = 50'000'000;    // 20 Hz
  static constexpr uint64_t kDrainNs = 50'000'000;        // sending what is left at the end
  static constexpr uint64_t kReaderWaitNs = 200'000;      // a quiet line woke the wait: its delivery comes within
  static constexpr uint64_t kTellNs = 1'000'000;          // a tap's forwarded bytes go on before the machine hears

  // Wires may be null (or have no descriptor); terminal_fd -1: no keyboard.
  // Nothing is owned.
  HostIo(HostWire* com1, HostWire* com2, int terminal_fd);
  ~HostIo() override;
  HostIo(const HostIo&) = delete;
  HostIo& operator=(const HostIo&) = delete;

  // False when the host refused the eventfds (errno tells why): the I/O
  // thread cannot run.
  bool ok() const { return wake_fd_.valid() && program_fd_.valid(); }
  // A capture to write on this thread (null: none); before start().
  void set_capture(CaptureWriter* capture) { capture_ = capture; }
  // A tap whose ends this thread joins (null: none); before start(). The
  // wires given for the ports are then the tap's ports.
  void set_tap(Tap* tap);
  // Before start(): the terminal's high bytes as code page 437 keys, for a
  // single-byte character set (KeyDecoder::set_high_bytes); null: UTF-8.
  void set_key_charset(const uint8_t* table) { decoder_.set_high_bytes(table); }
  // Before start(): the terminal's erase character (VERASE), the Backspace key.
  void set_key_erase(uint8_t erase) { decoder_.set_erase(erase); }

  void start();  // starts the thread
  void stop();   // stops and joins it, then writes what the capture holds; idempotent

  // ---- HostLink (program thread) ----
  void kick() override;
  void wait_until(uint64_t deadline_ns) override;
  void start_keyboard() override;
  ByteRing& keys() override { return keys_; }
  void key_taken() override;
  bool termination_requested() const override { return terminate_.load(std::memory_order_relaxed); }
  DeliveryShare* delivery() override { return async_ ? &share_ : nullptr; }
  uint64_t hold_ns() const override { return hold_ns_.load(std::memory_order_acquire); }
  const std::atomic<uint64_t>* changes() const override { return &changes_; }
  void left_wait(bool due) override;

  // Interrupts on their own: this thread signals the calling thread (the
  // program's, whose handler for signo calls Machine::on_signal). Before
  // start() and before the machine is made.
  void enable_async_delivery(int signo);
  uint64_t signals_sent() const { return share_.signals.load(std::memory_order_relaxed); }

  // Async-signal-safe: marks the request and wakes both threads.
  void request_termination();
  // Async-signal-safe: wakes the program thread if it waits (a frame is due).
  void wake_program();

  // Diagnostics for tests: turns of the thread's poll loop, and eventfd
  // writes done by kick().
  uint64_t poll_turns() const { return turns_.load(std::memory_order_relaxed); }
  // Lines gone and back so far (any thread): the report after the run.
  const LineLog& line_log() const { return log_; }
  uint64_t kick_writes() const { return kick_writes_.load(std::memory_order_relaxed); }
  // Waits a quiet line's descriptor woke, and those of them whose delivery
  // did not come within kReaderWaitNs (program thread).
  uint64_t line_wakes() const { return line_wakes_; }
  uint64_t line_wakes_missed() const { return line_wakes_missed_; }
  // Waits that read a quiet line themselves (program thread).
  uint64_t line_reads() const { return line_reads_; }
  // When the wait timer fires (monotonic clock); 0: it is not armed (program thread).
  uint64_t wait_timer_ns() const { return fallback_at_; }

 private:
  void hand_wait_timer(uint64_t deadline_ns);
  void disarm_wait_timer();
  bool set_wait_timer(uint64_t at_ns);
  bool sleep_for_input(uint64_t delivered, uint64_t end_ns);
  void take_wake_up();
  int add_quiet_lines(pollfd* fds, int* lines);
  void note_line_wake();
  bool await_delivery(uint64_t delivered);
  bool read_quiet_line(int index, int fd);
  struct Line {
    HostWire* wire = nullptr;
    bool dead = false;
    bool told_dead = false;
    bool present = true;  // as last noted in the log
    int at = -1;  // index in this turn's poll set, -1: not polled
    // The latest read that found bytes, this thread's or a waiting program's
    // (read_quiet_line()); written under claim.
    std::atomic<uint64_t> last_rx_ns{0};
    std::atomic<bool> claim{false};  // held while a thread reads the wire into its ring
    uint64_t slice_end_ns = 0;  // busy: not polled for input before this, read then
    uint64_t horizon_ns = 0;       // busy: its input up to this instant is in the ring; 0: not busy
    bool tapped = false;     // a tap's port: the tap feeds it (note_fed())
    uint64_t fed_ns = 0;     // tapped: the latest feed the machine is not yet told of; 0: none
    uint64_t tell_ns = 0;    // tapped: when the machine is told of the first of them; 0: at the slice's end
  };
  void note_rx(Line& line, uint64_t now);
  void start_slice(Line& line, uint64_t now);
  bool note_fed(Line& line, bool fed, uint64_t now);
  void publish_quiet(const Line& line, int index, short events);
  bool end_slice(Line& line, bool got);
  void publish_hold();
  // One turn's poll set: the kick eventfd, the lines, the terminal.
  struct PollSet {
    pollfd fds[6];
    int n = 0;
    int terminal_at = -1;
    int tap_at = -1;        // the tap's ends from here
    bool modem = false;     // a line's modem inputs are polled
    uint64_t wake_at = 0;   // the earliest timer, 0: none
  };
  void run();
  bool draining() const;
  void end_if_refused();
  void build_poll_set(PollSet& set, uint64_t now, uint64_t next_modem_ns);
  bool service_lines(const PollSet& set, uint64_t now);
  bool service_timers(const PollSet& set, uint64_t now, uint64_t& next_modem_ns);
  bool pump_line(Line& line, short revents);
  bool read_terminal(uint64_t now);
  bool decode_keys(uint64_t now);
  bool terminal_input_pending() const { return term_pos_ < term_len_; }
  bool hold_keys();
  bool deliver();
  void note_presence(Line& line, int port);
  uint64_t plan_watch();
  bool just_woke_by_line();
  void check_watch(uint64_t now);
  uint64_t due_now();

  Line lines_[2];
  int terminal_fd_;
  UniqueFd wake_fd_;     // kicks and stop, for this thread
  UniqueFd program_fd_;  // deliveries, for the program thread
  CaptureWriter* capture_ = nullptr;
  Tap* tap_ = nullptr;
  ByteRing keys_{256};
  KeyDecoder decoder_;
  LineLog log_;
  uint8_t term_buf_[256];  // read from the terminal, not yet decoded
  size_t term_pos_ = 0, term_len_ = 0;
  uint64_t escape_deadline_ns_ = 0;
  std::thread thread_;

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> drain_until_ns_{0};  // after stop: bytes still to send may go out until then
  std::atomic<bool> keyboard_on_{false};
  std::atomic<bool> keyboard_dead_{false};
  std::atomic<bool> terminate_{false};
  std::atomic<bool> keys_held_{false};       // the key ring was too full to decode on
  std::atomic<bool> sleeping_{false};        // this thread is (about to be) in poll
  std::atomic<bool> kicked_{false};          // a kick is written and not yet read
  std::atomic<bool> program_waiting_{false};
  std::atomic<bool> program_woken_{false};
  std::atomic<bool> line_woke_{false};       // a line's readiness ended a wait: see just_woke_by_line()
  std::atomic<uint64_t> line_woke_exits_{0};  // the machine's exits then
  std::atomic<uint64_t> delivered_{0};       // deliveries so far
  // HostLink::changes(): moved at the end of every turn of this thread
  // (whatever the turn changed), and before anything wakes the program or
  // signals it, so that what woke it is never behind the machine's door.
  std::atomic<uint64_t> changes_{0};
  void note_change() { changes_.fetch_add(1, std::memory_order_release); }
  uint64_t seen_ = 0;                        // program thread: deliveries it has woken for
  std::atomic<uint64_t> turns_{0};
  std::atomic<uint64_t> hold_ns_{0};         // the busy lines' hold on the machine's clock; 0: none
  std::atomic<uint64_t> kick_writes_{0};
  std::atomic<int> quiet_fd_[2] = {-1, -1};  // a line polled for input, no slice under way; -1: none
  uint64_t line_wakes_ = 0, line_wakes_missed_ = 0, line_reads_ = 0;

  DeliveryShare share_;
  bool async_ = false;
  int signo_ = 0;
  pthread_t program_{};
  uint64_t watch_ns_ = 0;         // this turn's watch; 0 none
  bool signalled_ = false;        // a signal is out, its exit not yet seen
  uint64_t signalled_exits_ = 0;
  uint64_t input_ns_ = 0;         // host input delivered, not yet seen by an entry; 0 none
  uint64_t input_grace_ns_ = 0;   // how long the program has for it: see run()
  // Program thread: a one-shot timer signalling it a slice after it leaves a
  // wait, set anew or taken down when it waits again; see hand_wait_timer().
  timer_t fallback_{};
  bool fallback_made_ = false;
  uint64_t fallback_at_ = 0;  // when the armed timer fires (monotonic clock); 0: disarmed
};

}  // namespace pc
