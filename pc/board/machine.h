// SPDX-License-Identifier: MIT
// The emulated PC: bus, two UARTs, the master 8259, the 8254's channel 0,
// the BIOS tick count and the interrupt vector table.
//
// Interrupts come as on a PC, at entries and on their own:
// - Every entry from the program (port access, CLI, STI, a BIOS read, a key
//   test, a console or screen call) first brings in what the host delivered,
//   advances the devices to the present and runs the handler of any interrupt
//   that is due while the interrupt flag is set. A port write also delivers
//   right after it (an EOI, an unmask or an IER write may make one due). CLI
//   does all that before it clears the flag, so what fell due before it is
//   taken, as a PC would have taken it.
// - When a request falls due while the program runs outside the machine with
//   interrupts enabled (a loop that only watches memory a handler changes),
//   the host I/O thread, told at each exit when the devices next have
//   something due, signals the program's thread once the request is more than
//   a grace time old and the program has not been back since (DeliveryShare).
//   The handler, on the program's thread, enters the machine (on_signal) and
//   delivers exactly as an entry does. Inside the machine or with interrupts
//   off the signal is only noted; the exit or the STI takes it. Nothing the
//   handler reaches allocates, locks or does stdio; drawing waits for the
//   program's own next entry. A program that calls in often never gets a
//   signal.
// - On a busy line the host hands over a slice's characters at once, and
//   the sync steps through them: each enters its receiver at its own line
//   time, the interrupt it raises is delivered and its handler runs with the
//   machine's clock at that instant (the handler's own calls stay there).
//   The host's hold (HostLink::hold_ns) keeps the clock from passing what
//   the busy line's reads have covered, so the next slice's characters still
//   lie ahead of it. Only ports whose IRQ the 8259 lets through are stepped
//   and held; a polled port is advanced at the program's calls alone.
// - After a host stall of the program's thread the machine's clock makes up
//   the lag over several syncs, at most twice the host's pace, so the
//   program's main loop runs between the handlers as on a PC (catch_up_to).
// - A machine on a test's clock has no such watch: delivery at entries alone
//   keeps every device test exact about what happens when.
//
// COM1 is IRQ 4 (vector 0x0C), COM2 IRQ 3 (0x0B). The vector table starts
// with kBiosIrqDefault for the IRQ vectors (an EOI, as a BIOS's handler for
// unexpected interrupts) and kBiosIret elsewhere; a vector holding any
// address that is not a registered handler returns at once. The BIOS tick
// handler is not run as an interrupt: the tick count at 0040:006C is worked
// out lazily, only while interrupts are enabled (see take_ticks).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "pc/board/clock.h"
#include "pc/board/host_link.h"
#include "pc/pc.h"
#include "pc/chips/capture.h"
#include "pc/chips/uart.h"
#include "pc/chips/wire.h"

namespace pc {

struct MachineConfig {
  Clock* clock = nullptr;                    // null: the host's monotonic clock
  Wire* com[2] = {nullptr, nullptr};         // null: no UART at that address
  UartModel model[2] = {UartModel::Ns16550A, UartModel::Ns16550A};
  int uart_clock[2] = {1, 1};                // each UART's clock as a multiple of 1.8432 MHz
  uint32_t uart_rate[2] = {0, 0};            // nonzero: the line's rate whatever the divisor
  bool pacing = true;                        // bytes cross the wire at the programmed rate
  HostLink* host = nullptr;                  // null: no host side (tests)
  Display* display = nullptr;                // null: nothing to draw on
  CaptureRing* capture = nullptr;            // null: nothing recorded
  // Tests: called at every sync before the clock is read, on the program's
  // thread, so a test can hold the thread off there as a busy host does.
  void (*entry_hook)() = nullptr;
  // Tests: the clock given moves as the host's would (so much a turn of
  // the program, so much a stall): a sync after a stall catches up as on
  // the host's clock. Every other clock's every step is the test's own.
  bool clock_stands_for_host = false;
};

class Pic;
class Pit;

// One port access on the bus, as the bus log records it (tests).
struct BusAccess {
  uint64_t ns;     // machine clock at the access
  uint16_t port;
  uint8_t value;   // written, or the value the read returned
  bool write;
  bool operator==(const BusAccess&) const = default;
};

// Vector table values the machine's BIOS starts with.
inline constexpr uint32_t kBiosIret = 0xF000FF53;        // a bare interrupt return
inline constexpr uint32_t kBiosIrqDefault = 0xF000FF40;  // unexpected IRQ: EOI, return
inline constexpr uint32_t kHandlerSegment = 0xC800;      // where handler addresses live

class Machine {
  struct Impl;

 public:
  explicit Machine(const MachineConfig& config);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the pc_* operations talk to: the latest one constructed
  // (inline: every port access asks).
  static Machine* current() { return current_; }

  uint8_t in(uint16_t port);
  void out(uint16_t port, uint8_t value);
  void disable_interrupts();
  void enable_interrupts();
  bool interrupts_enabled() const;
  uint16_t bios_word(uint16_t offset);

  uint32_t handler_vector(pc_handler handler);
  uint32_t get_vector(uint8_t number) const;
  void set_vector(uint8_t number, uint32_t vector);

  // Bring in host input, advance the devices, deliver what is due. Inline:
  // most of the console's entries find the door holding the present.
  void sync() {
    if (!gate_.holds()) sync_entry();
  }
  // The program has ended: the UARTs send what they still hold (the way out
  // calls this before the host I/O thread writes the rest to the host).
  void finish_sending();
  // The interrupt signal's handler calls this on the program's thread.
  // Async-signal-safe.
  void on_signal();
  // How many such signals came (the I/O thread's and the wait timer's).
  uint64_t signals_taken() const;

  // The program's thread inside the machine while one lives (nests). The
  // outermost one, going out, takes a signal noted meanwhile and tells the
  // I/O thread when the next request falls due.
  class Inside {
   public:
    explicit Inside(Machine& m);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    Impl& m_;  // not the Machine: no look through it at each exit
  };
  // The earliest instant at which a device has something to do without new
  // host input (a character finishing, a time-out); 0 when nothing is due.
  uint64_t next_deadline_ns() const;
  // When a program with nothing to do should look again for the devices'
  // sake; 0: only host input can bring work. On the host's clock up to a
  // slice after the next deadline (the sync then steps through everything
  // in it at its own instant), and never while that deadline lies beyond a
  // busy line's hold: the next slice's read wakes the program. While the
  // clock makes up a host stall, when the next sync may step a whole burst.
  uint64_t wake_ns() const;
  // The program waits from from_ns (the clock's) until until_ns at the
  // latest (0: until host input): the machine counts the wait, up to the
  // end asked, as the program's own time whatever the host did meanwhile.
  void waiting(uint64_t from_ns, uint64_t until_ns);
  // Counts screen and port work; a turn of the program that leaves it
  // unchanged was idle.
  uint64_t work_count() const;
  void note_work();
  // work_count(), and the characters the program has read from the UARTs
  // so far (an upper bound on what its own queues may hold beyond what it
  // has shown): the monitor's key test asks both each turn.
  struct Progress {
    uint64_t work, taken;
  };
  Progress progress() const;

  Uart* uart(int index);  // null when wired to nothing
  Pic& pic();
  Pit& pit();
  Clock& clock();
  HostLink* host() { return host_; }  // inline: the console asks at each key test
  Display* display();

  // ---- additions ----
  // The handler a vector value stands for, or null (a BIOS default or an
  // address nobody registered).
  pc_handler handler_at(uint32_t vector) const;
  // Nesting depth of interrupt handlers now running.
  int interrupt_depth() const;
  // Handlers nest at most this deep; deeper requests wait in the 8259.
  static constexpr int kMaxDepth = 16;
  // Instant of the latest sync, machine clock.
  uint64_t now_ns() const;
  // The program has written a port or set a vector since the machine began:
  // before that, nothing of the machine needs undoing.
  bool programmed() const;
  // The 256-byte BIOS data area as a read would see it now (no sync).
  uint8_t bios_byte(uint16_t offset);

  // Bus log for tests: every port access while enabled (allocates; never on
  // in a real run).
  void enable_bus_log(bool on);
  const std::vector<BusAccess>& bus_log() const;
  void clear_bus_log();

 private:
  void sync_entry();

  // While the machine's door holds the present (a busy line's hold the clock
  // is past, nothing of the machine's own due), key is the host's change
  // count it opened at, else kShut: an entry that finds the count there and
  // no signal noted has nothing to do, not even the entry and exit. Atomic:
  // a signal's sync may move it between the program's looks.
  struct Gate {
    static constexpr uint64_t kShut = ~uint64_t(0);  // a count never reaches it
    static inline const std::atomic<uint64_t> no_count{0};
    std::atomic<uint64_t> key{kShut};
    const std::atomic<uint64_t>* count = &no_count;  // the host's; no host count: no door
    const std::atomic<bool>* pending = nullptr;      // a signal noted, to be taken
    bool holds() const {
      return key.load(std::memory_order_relaxed) == count->load(std::memory_order_acquire) &&
             !pending->load(std::memory_order_relaxed);
    }
  };

  std::unique_ptr<Impl> impl_;
  Gate gate_;
  HostLink* host_ = nullptr;
  static inline Machine* current_ = nullptr;
  friend class Inside;
};

}  // namespace pc
