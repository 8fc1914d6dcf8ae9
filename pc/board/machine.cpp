// SPDX-License-Identifier: MIT
// The machine: the bus that routes port I/O to the chips, interrupt delivery
// from the 8259 into the vector table, the BIOS tick count and the sync with
// the host (see machine.h).
#include "pc/board/machine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>

#include "pc/chips/pic.h"
#include "pc/chips/pit.h"
#include "pc/chips/uart.h"

namespace pc {

namespace {

constexpr uint16_t kComBase[2] = {0x3F8, 0x2F8};
constexpr int kComIrq[2] = {4, 3};
constexpr uint8_t kComIrqBits = 1u << 4 | 1u << 3;
constexpr uint64_t kTicksPerDay = 0x1800B0;
constexpr int kMaxHandlers = 256;

// BIOS ticks since local midnight: a BIOS reads the time of day at start-up.
uint64_t ticks_since_midnight() {
  time_t t = time(nullptr);
  tm local;
  if (!localtime_r(&t, &local)) return 0;
  uint64_t s = uint64_t(local.tm_hour) * 3600 + uint64_t(local.tm_min) * 60 + uint64_t(local.tm_sec);
  return s * Pit::kHz / 65536;
}

}  // namespace

struct Machine::Impl {
  explicit Impl(const MachineConfig& c)
      : config(c), clock(c.clock ? c.clock : &host_clock), pit(clock->now_ns()) {
    // A test's own clock keeps delivery at entries alone: every test says when.
    if (!c.clock && c.host) share = c.host->delivery();
    if (c.host) host_changes = c.host->changes();
  }

  MachineConfig config;
  HostClock host_clock;
  Clock* clock;
  std::unique_ptr<Uart> uart[2];
  Pic pic;
  Pit pit;
  uint64_t now = 0;
  uint64_t tick_base = 0;

  // Read by the signal handler on the same thread, hence lock-free atomics
  // (relaxed: one thread) with signal fences where the order matters.
  std::atomic<bool> if_flag{true};  // DOS hands over with interrupts enabled
  std::atomic<int> inside{0};       // nesting of the program's calls into the machine
  std::atomic<bool> pending{false}; // a signal came while inside or with interrupts off
  bool in_signal = false;           // running from the signal handler: no drawing
  std::atomic<uint64_t> signals{0};  // interrupt signals taken
  int depth = 0;
  uint64_t work = 0;
  bool programmed = false;  // a port written or a vector set

  DeliveryShare* share = nullptr;   // null: delivery at entries only
  bool stepping = false;            // advancing through a slice: handlers' calls keep its instant
  uint64_t exits = 0;
  uint64_t published_due = 0;
  bool published_listening = false;

  std::array<uint32_t, 256> vectors{};
  // handler_at(vectors[n]), kept as the table and the handlers change:
  // every delivery asks.
  std::array<pc_handler, 256> vector_handlers{};
  void set_vector(uint8_t number, uint32_t vector) {
    vectors[number] = vector;
    vector_handlers[number] = handler_at(vector);
  }
  std::array<pc_handler, kMaxHandlers> handlers{};
  int handler_count = 0;

  void wait_out_load_clock(uint16_t port);
  [[gnu::noinline]] uint8_t in_entry(Machine& m, uint16_t port);
  [[gnu::noinline]] void out_entry(Machine& m, uint16_t port, uint8_t value);

  bool log_on = false;
  std::vector<BusAccess> log;

  int com_index(uint16_t port) const {
    for (int i = 0; i < 2; ++i)
      if ((port & 0xFFF8) == kComBase[i]) return i;
    return -1;
  }

  uint8_t bus_read(uint16_t port) {
    if (int i = com_index(port); i >= 0) {
      touched |= uint8_t(1u << i);
      lane_base = kNoLane;
      return uart[i] ? uart[i]->read(uint8_t(port & 7), now) : 0xFF;
    }
    if (port == 0x20 || port == 0x21) return pic.read(port);
    if (port >= 0x40 && port <= 0x43) return pit.read(port, now);
    return 0xFF;  // nothing answers: the ISA bus floats high
  }

  void bus_write(uint16_t port, uint8_t value) {
    if (int i = com_index(port); i >= 0) {
      touched |= uint8_t(1u << i);
      rescheduled |= uint8_t(1u << i);
      lane_base = kNoLane;
      if (uart[i]) uart[i]->write(uint8_t(port & 7), value, now);
    } else if (port == 0x20 || port == 0x21) {
      pic.write(port, value);
    } else if (port >= 0x40 && port <= 0x43) {
      pit.write(port, value, now);
      tick_recheck_ns = 0;
    }
  }

  void record(uint16_t port, uint8_t value, bool write) {
    if (log_on) log_access(port, value, write);
  }
  [[gnu::noinline]] void log_access(uint16_t port, uint8_t value, bool write) {
    log.push_back({now, port, value, write});
  }

  // The IRQ lines of the UARTs in mask (bit i: uart[i]) as the 8259 sees them.
  void update_lines(uint8_t mask = 3) {
    for (int i = 0; i < 2; ++i)
      if (mask & (1u << i)) pic.set_line(kComIrq[i], uart[i] && uart[i]->irq());
  }
  // UARTs accessed since the last entry inside a step (bit i: uart[i]),
  // and those of them whose access may have moved a deadline.
  uint8_t touched = 3, rescheduled = 3;
  uint64_t advanced_at[2] = {0, 0};  // each UART's latest advance
  uint64_t advanced_changes[2] = {~uint64_t(0), ~uint64_t(0)};  // the host's change count then

  pc_handler handler_at(uint32_t vector) const {
    if ((vector >> 16) != kHandlerSegment) return nullptr;
    uint32_t offset = vector & 0xFFFF;
    if (offset % 16 || offset / 16 == 0 || int(offset / 16) > handler_count) return nullptr;
    return handlers[offset / 16 - 1];
  }

  void run_vector(uint8_t number) {
    uint32_t v = vectors[number];
    if (pc_handler h = vector_handlers[number])
      h();
    else if (v == kBiosIrqDefault)
      pic.write(0x20, 0x20);  // the BIOS's unexpected-interrupt handler: EOI
    // Anything else (a bare IRET, an address nobody registered) returns at once.
  }

  // Interrupt acknowledge and dispatch, as long as IF allows and the 8259
  // has a request above what is in service. A handler that enables
  // interrupts may be interrupted in turn, up to kMaxDepth deep.
  // mask: the UARTs whose lines may have moved since they were last looked
  // at (every change of a UART's state is followed by a look at its line).
  void deliver(uint8_t mask = 3) {
    lines_stale = false;
    update_lines(mask);
    while (if_on() && depth < kMaxDepth) {
      int irq = pic.deliverable();
      if (irq < 0) return;
      pic.acknowledge(irq);
      ++work;
      ++depth;
      set_if(false);
      if (stepping) open_lane(irq);
      run_vector(pic.vector(irq));
      lane_base = kNoLane;
      set_if(true);  // interrupt return: the flags as they were
      --depth;
      update_lines(touched);  // the lines the handler's accesses moved and no entry has looked at yet
    }
  }

  // Whether a request on irq would be delivered now: interrupts on, room
  // to nest (a slowed host can chain handlers kMaxDepth deep), and nothing
  // at or above its priority in service (a handler that enables interrupts
  // before its EOI holds off its own line and the ones below it). On the
  // host's clock, a UART whose handler could not run through the time since
  // its last advance takes what came meanwhile as a host stall's once it
  // would fill the FIFO (Uart::advance).
  bool could_deliver(int irq) const {
    return if_on() && depth < kMaxDepth && !(pic.isr() & ((2u << irq) - 1));
  }

  // The machine's clock is the host's, or a test's that moves as the host's would.
  bool on_host_time() const { return !config.clock || config.clock_stands_for_host; }

  bool if_on() const { return if_flag.load(std::memory_order_relaxed); }
  void set_if(bool on) { if_flag.store(on, std::memory_order_relaxed); }

  // Nothing but the clock has moved since the last full sync (no port
  // access, no STI, no host input): until quiet_until no device has anything
  // to do, and no request can have become deliverable.
  bool settled = false;
  uint64_t quiet_until = 0;      // the devices' next deadline at the last full sync; 0: none
  uint64_t display_quiet = 0;    // the display draws nothing before this

  bool lines_stale = false;      // a register read may have lowered an IRQ line

  // Reading a UART's status (IIR, LSR, MSR, ...) clears interrupt causes,
  // which moves its IRQ line alone; an RBR read takes a character and
  // restarts the time-out, which moves what is due. Other ports are taken
  // as changing anything.
  void after_read(uint16_t port) {
    int i = com_index(port);
    if (i >= 0 && uart[i] && !uart[i]->read_moves_deadlines(uint8_t(port & 7))) {
      lines_stale = true;
    } else {
      settled = false;
      if (i >= 0) rescheduled |= uint8_t(1u << i);
    }
  }

  // The cheap entry: one clock read, the deadline, the wires' input.
  bool quiet_now() {
    if (!settled || config.capture || (quiet_until && now >= quiet_until)) return false;
    for (auto& u : uart)
      if (u && !u->advance_if_idle(now)) return false;
    return true;
  }

  void ask_display() {
    if (!config.display || in_signal || now < display_quiet) return;
    config.display->on_sync(now);
    display_quiet = config.display->quiet_until_ns();
  }

  // The busy lines' hold on the machine's clock; 0: none. Only while a
  // serial IRQ is open in the 8259: then a step can run the handler for each
  // character. A polled port follows the host's clock; its receiver takes a
  // slice's characters as the catch-up rules allow, as it always did.
  uint64_t hold() const {
    if (!config.host || !com_irq_open()) return 0;
    return config.host->hold_ns();
  }

  // A serial IRQ the 8259 lets through: a handler can run per character.
  bool com_irq_open() const { return (pic.imr() & kComIrqBits) != kComIrqBits; }

  // The instant a sync advances to: the host's clock, no further than a busy
  // line's input is known, never backward.
  // A hold the clock was already seen past needs no new reading: the clock
  // never goes back.
  uint64_t target() {
    uint64_t h = last_hold = hold();
    uint64_t t = h && h <= clock_seen ? h : read_clock();
    if (h && h < t) t = h;
    return t > now ? t : now;
  }

  uint64_t clock_seen = 0;  // the host clock's latest reading
  uint64_t last_hold = 0;   // the hold target() found
  uint64_t read_clock() { return clock_seen = clock->now_ns(); }

  // Bring in host input, advance the devices, deliver what is due. Inside a
  // step (a handler's own calls) the step's instant stays.
  void sync_now() {
    if (config.entry_hook) config.entry_hook();
    if (stepping) return step_entry();
    if (pass_door()) return;
    if (behind_host_ns && pass_behind()) return;
    full_sync();
  }

  // Out of line: the door and a step's entries stay short.
  [[gnu::noinline]] void full_sync() {
    uint64_t changes = host_changes ? host_changes->load(std::memory_order_acquire) : 0;
    shut_door();
    uint64_t t = target();
    if (config.pacing && t > now) {
      t = step_to(t);
      own_from_here();
    }
    now = t;
    if (quiet_now()) {
      bool sent = false;  // a byte put out straight at a device (tests) still wakes the host
      for (auto& u : uart) sent |= u && u->wire().take_tx_pending();
      if (sent && config.host) config.host->kick();
      take_ticks();
      if (lines_stale) deliver();
      ask_display();
      return open_door(changes);
    }
    bool kick = advance_devices();
    if (CaptureRing* c = config.capture) {
      c->publish(now);
      kick |= c->take_kick();
    }
    if (kick && config.host) config.host->kick();
    ask_display();  // advance_devices() settled the machine
    open_door(changes);
  }

  // ---- the door ----
  // Most entries find nothing to do: the host has changed nothing since the
  // last full sync (its change count, HostLink::changes, is where it was),
  // no access has been made since, and the present is before the next
  // instant at which anything of the machine's own falls due (a UART's
  // deadline, the next tick while ticks are taken, the display's quiet
  // time). Such an entry stops at the door: it moves the clock and returns.
  // Everything the full sync would have done there is nothing, but for the
  // receivers' note that they looked at a quiet wire, which is replayed
  // when the door shuts (see shut_door). Any access shuts the door; the next
  // full sync that leaves the machine settled opens it again.
  const std::atomic<uint64_t>* host_changes = nullptr;  // null: no door
  uint64_t door_until = 0;    // entries before this instant pass; 0: shut
  uint64_t door_changes = 0;  // the host's change count when it opened
  uint64_t door_hold = 0;     // the busy lines' hold then
  bool door_present = false;  // the present stays at now while the door is open
  uint64_t door_seen = 0;     // the latest instant an entry passed at; 0: none since it opened
  Machine::Gate* gate = nullptr;  // the Machine's: the door's key while it holds the present
  // Something may have changed since the last exit told the I/O thread
  // (publish): an exit that only passed the door has nothing new to say.
  bool moved = true;

  bool pass_door() {
    if (!door_until || host_changes->load(std::memory_order_acquire) != door_changes) return false;
    if (pending.load(std::memory_order_relaxed)) return false;
    if (door_present) return true;  // the present is where the full sync left it
    // The hold is the host's: it has not moved either.
    uint64_t t = door_hold && door_hold <= clock_seen ? door_hold : read_clock();
    if (door_hold && door_hold < t) t = door_hold;
    if (t < now) t = now;
    if (t >= door_until) return false;
    now = door_seen = t;
    return true;
  }

  // Every access to a device and every full sync: the door shuts, and what
  // the entries that passed it skipped is done (each receiver's look at a
  // quiet wire; Uart::advance_if_idle).
  void shut_door() {
    door_until = 0;
    gate->key.store(Gate::kShut, std::memory_order_relaxed);
    moved = true;
    if (!door_seen) return;
    for (auto& u : uart)
      if (u) u->looked_at(door_seen);
    door_seen = 0;
  }

  // After a full sync: open while the machine is settled and each receiver
  // waits for host input alone (none on its wire, or the next character
  // already scheduled). A capture records the machine's every instant; it
  // keeps the door shut.
  void open_door(uint64_t changes) {
    if (!host_changes || !settled || lines_stale || config.capture || behind_host_ns) return;
    for (auto& u : uart)
      if (u && !u->waits_for_input()) return;
    uint64_t until = quiet_until ? quiet_until : UINT64_MAX;
    if (if_on() && !(pic.imr() & 0x01) && tick_recheck_ns < until) until = tick_recheck_ns;
    if (config.display && display_quiet < until) until = display_quiet;
    if (until <= now) return;
    door_until = until;
    door_changes = changes;
    door_hold = last_hold;
    // A hold the clock is past stops the present where it is, and the
    // receivers looked at their wires there.
    door_present = door_hold && door_hold <= clock_seen;
    // A test's entry hook runs at every entry: it takes the door's usual way.
    if (door_present && !config.entry_hook) gate->key.store(changes, std::memory_order_relaxed);
  }

  // ---- a handler's accesses inside a step ----
  // The program's thread is inside the machine already (in the sync that
  // steps), the door is shut and the instant stands: an access is the entry's
  // look at what earlier ones moved (step_entry), the register operation,
  // and for a write, the look at the one line it may move.
  [[gnu::noinline]] uint8_t in_step(uint16_t port) {
    step_sync();
    int i = com_index(port);
    if (i >= 0 && uart[i] && !if_on() && advanced_at[i] == now) return uart_read_step(i, port);
    return other_read_step(port);
  }

  // ---- the lane: a step's handler reading its own UART ----
  // A handler a step runs mostly reads its own UART's IIR, LSR and RBR.
  // What in_step_fast() asks of each such read, the lane asks once, as the
  // handler is entered: nothing of it changes while the handler runs but
  // with an access to a UART (touched) or the interrupt flag, which each
  // read still looks at, or with new input on a wire the receiver would
  // take (looked at then). Such a read is then only the register operation
  // and the look at the line. Any other access to a UART (bus_read,
  // bus_write) may change what the lane asked: it ends the lane. (The
  // line: the UART was advanced and its line looked at as the step's
  // deliver began, and every change since is followed by a look.)
  static constexpr uint16_t kNoLane = 0xFFFF;  // matches no port's base
  uint16_t lane_base = kNoLane;  // the handler's UART's ports; kNoLane: no lane
  Uart* lane_uart = nullptr;
  int lane_irq = 0;
  bool lane_rbr_off = false;    // an RBR read may make something due: the long way
  bool lane_rbr_moves = false;  // an RBR read moves a deadline
  bool lane_input = false;      // new input on the wire would count: look at each read

  void open_lane(int irq) {
    int i = irq == kComIrq[0] ? 0 : irq == kComIrq[1] ? 1 : -1;
    if (i < 0 || !uart[i] || config.entry_hook || advanced_at[i] != now ||
        (config.display && !in_signal && now >= display_quiet))
      return;
    Uart& u = *uart[i];
    lane_base = kComBase[i];
    lane_uart = &u;
    lane_irq = irq;
    lane_rbr_off = u.read_may_make_due(Uart::kRbr);
    lane_rbr_moves = u.read_moves_deadlines(Uart::kRbr);
    lane_input = !u.input_ignored();
  }

  // in_step_fast(), for a read of the lane's UART.
  uint8_t lane_read(uint16_t port) {
    Uart& u = *lane_uart;
    uint8_t reg = uint8_t(port & 7);
    if (touched || if_on() || (reg == Uart::kRbr && lane_rbr_off) || (lane_input && u.wire().has_input()))
      return in_step_fast(port);
    lines_stale = false;
    uint8_t v = u.read(reg, now);
    irq_due_known = false;
    if (reg == Uart::kRbr && lane_rbr_moves) settled = false;
    // The line was looked at after every change since the lane opened: a
    // read that changed nothing (an IIR read reporting no THRE, an LSR read
    // finding no overrun) leaves it as it is.
    bool kept = reg == Uart::kIir ? (v & Uart::kIirCause) != Uart::kIirThre
                : reg == Uart::kLsr   ? !(v & Uart::kLsrOverrun)
                                      : false;
    if (!kept) pic.set_line(lane_irq, u.irq());
    record(port, v, false);
    return v;
  }

  // in_step() without a call for the commonest read, a handler's of its
  // own UART: the entry's look has nothing to do then (no access since its
  // last look, interrupts off, no frame due, no test hook) but what
  // lines_stale says.
  uint8_t in_step_fast(uint16_t port) {
    int i = com_index(port);
    if (i < 0 || touched || config.entry_hook || if_on() || !uart[i] || advanced_at[i] != now ||
        (config.display && !in_signal && now >= display_quiet))
      return in_step(port);
    lines_stale = false;
    return uart_read_step(i, port);
  }

  // A UART's read with interrupts off, the UART advanced at this instant,
  // that can make nothing due at it (a handler's IIR, LSR and RBR reads; an
  // RBR read's time-out falls due later): it can only move that UART's line.
  // The line is looked at right away instead of at the next entry; nothing
  // can look at it in between, and with interrupts off nothing is
  // delivered. Anything else takes the entry's usual look.
  [[gnu::always_inline]] uint8_t uart_read_step(int i, uint16_t port) {
    Uart& u = *uart[i];
    uint8_t reg = uint8_t(port & 7);
    if (u.read_may_make_due(reg) || u.input_arrived()) return other_read_step(port);
    uint8_t v = u.read(reg, now);
    irq_due_known = false;
    if (u.read_moves_deadlines(reg)) settled = false;
    pic.set_line(kComIrq[i], u.irq());
    record(port, v, false);
    return v;
  }

  [[gnu::noinline]] uint8_t other_read_step(uint16_t port) {
    wait_out_load_clock(port);
    uint8_t v = bus_read(port);
    irq_due_known = false;
    after_read(port);
    record(port, v, false);
    return v;
  }

  // out_step() for the handlers' EOI (and any 8259 write) without a call
  // when the entry's look has no access, test hook or frame to look at.
  void out_step_fast(uint16_t port, uint8_t value) {
    if ((port != 0x20 && port != 0x21) || touched || config.entry_hook ||
        (config.display && !in_signal && now >= display_quiet))
      return out_step(port, value);
    if ((lines_stale || !settled) && deliverable_now()) deliver(0);  // the entry's look
    lines_stale = false;
    programmed = true;
    record(port, value, true);
    pic.write(port, value);
    irq_due_known = false;
    if (deliverable_now())
      deliver(0);
    else
      lines_stale = false;  // what deliver(0) would have done
  }

  [[gnu::noinline]] void out_step(uint16_t port, uint8_t value) {
    step_sync();
    wait_out_load_clock(port);
    programmed = true;
    record(port, value, true);
    bus_write(port, value);
    irq_due_known = false;
    int i = com_index(port);
    if (port != 0x20 && port != 0x21) settled = false;  // the 8259 holds no deadline
    // The entry looked at every line the earlier accesses moved; this one
    // moves its UART's alone, and an 8259 write none.
    if (i >= 0)
      deliver(uint8_t(1u << i));
    else if (deliverable_now())
      deliver(0);
    else
      lines_stale = false;  // what deliver(0) would have done
  }

  // An entry from a handler a step runs: the step's instant stays, and the
  // devices were advanced to it before the handler was entered, so the
  // access is a register operation. Only a UART the access has made due at
  // this very instant (room for a character held back, input that came
  // meanwhile) is advanced again; the IRQ lines follow the access. Ticks
  // cannot fall due at a standing instant, and what the host delivered
  // meanwhile, wire or modem, counts from the next step on.
  void step_sync() {
    if (config.entry_hook) config.entry_hook();
    step_entry();
  }
  // What deliver(0) would start with, inline: mostly nothing is.
  bool deliverable_now() const { return if_on() && depth < kMaxDepth && pic.deliverable() >= 0; }
  void step_entry() {
    if (touched) return step_look();
    // No UART accessed since: no line moved, at most something may be delivered now.
    if ((lines_stale || !settled) && deliverable_now()) deliver(0);
    lines_stale = false;
    ask_display();
  }
  // The UARTs accessed since the last look. One advanced at this instant
  // has nothing due at it (a step is paced) until an access moves its
  // deadlines or input comes on an empty wire: a status read then needs no
  // look at its deadlines.
  [[gnu::noinline]] void step_look() {
    uint8_t mask = touched, moved_deadlines = rescheduled;
    touched = rescheduled = 0;
    for (int i = 0; i < 2; ++i) {
      Uart* u = uart[i].get();
      if (!u || !(mask & (1u << i))) continue;
      if (advanced_at[i] == now && !(moved_deadlines & (1u << i)) && !u->input_arrived()) continue;
      uint64_t d = u->next_deadline_ns();
      if (!d || d > now) continue;
      u->advance(now, pic.isr() & (1 << kComIrq[i]));
      advanced_at[i] = now;
      irq_due_known = false;
    }
    if (mask || lines_stale || !settled) deliver(mask);
    ask_display();
  }

  // The devices to the present, the ticks counted, what is due delivered.
  // With interrupting_only, only UARTs whose IRQ the 8259 lets through: a
  // polled one is advanced at the program's own calls alone. True when bytes
  // went out (the host's side wants a kick).
  bool advance_devices(bool interrupting_only = false) {
    irq_due_known = false;
    bool kick = false, all = true;
    uint64_t changes = host_changes ? host_changes->load(std::memory_order_acquire) : 0;
    for (int i = 0; i < 2; ++i) {
      Uart* u = uart[i].get();
      if (!u) continue;
      if (interrupting_only && (pic.imr() & (1u << kComIrq[i]))) {
        all = false;
        continue;
      }
      // On the host's clock its handler may not have run since the last advance.
      bool in_service = pic.isr() & (1 << kComIrq[i]);
      bool held_off = on_host_time() && !(pic.imr() & (1u << kComIrq[i])) && !could_deliver(kComIrq[i]);
      u->advance(now, in_service, held_off);  // its own handler runs
      advanced_at[i] = now;
      advanced_changes[i] = changes;
      if (u->wire().take_tx_pending()) kick = true;
    }
    take_ticks();
    // Every device is at the present: the handlers' own calls take the cheap
    // path until the next deadline or an access that moves it.
    if (all) settle();
    deliver();
    return kick;
  }

  // advance_devices(true) for a step at now, for the UARTs next_step() found
  // due alone (step_due; their IRQs are open): one with nothing due would
  // only note the instant. The host's change count: a UART whose wire the
  // host has not changed since its last advance has its modem and outside
  // lines as then. The step moves the lines of the UARTs it advanced and of
  // those accessed since their last look; the others' are as last looked at.
  bool step_devices() {
    irq_due_known = false;
    bool kick = false;
    uint64_t changes = host_changes ? host_changes->load(std::memory_order_acquire) : 0;
    for (uint8_t due = step_due; due; due &= uint8_t(due - 1)) {
      int i = __builtin_ctz(due);
      Uart* u = uart[i].get();
      int irq = kComIrq[i];
      bool in_service = pic.isr() & (1 << irq);
      bool held_off = on_host_time() && !could_deliver(irq);
      bool lines_known = host_changes && changes == advanced_changes[i];
      u->advance(now, in_service, held_off, lines_known);  // its own handler runs
      advanced_at[i] = now;
      advanced_changes[i] = changes;
      if (u->wire().take_tx_pending()) kick = true;
    }
    take_ticks();
    if (step_due == present) settle();  // every device is at the present
    deliver(!lines_stale ? uint8_t(step_due | touched) : uint8_t(3));
    return kick;
  }
  uint8_t present = 0;  // bit i: uart[i] is there

  void settle() {
    settled = true;
    quiet_until = next_deadline();
  }

  // Everything that falls due before t on a UART that interrupts, each at
  // its own instant: a character entering its receiver, the interrupt it
  // raises and the handler, a character leaving, a time-out, as if the
  // program had called in right then. So a slice the host read at once looks
  // to the program as the line delivered it. What falls due at t the sync
  // itself takes. Only the latest kStepSpanNs are stepped through: the
  // machine lags the host by a slice at most (a busy line's hold, a wait's
  // lateness), and a longer gap is the host's stall, which the receiver's
  // catch-up rules handle (see Uart::advance_rx) from the first instant
  // stepped: no handler ran before it, so nothing enters a receiver there
  // (Uart::skipped_to). A polled UART, or one
  // whose handler cannot run, is not stepped: nothing would read it between
  // the steps, so it is advanced at the program's calls alone.
  static constexpr int kMaxSteps = 1 << 16;
  static constexpr uint64_t kStepSpanNs = 3 * kSliceNs;
  // Returns the instant reached: t, or short of it while the machine's
  // clock makes up a host stall (catch_up_to).
  uint64_t step_to(uint64_t t) {
    uint64_t own = own_time(t - now);
    if (!com_irq_open()) return caught_up(t);
    // With interrupts off no handler runs, but the clock still keeps to the
    // program's own time: the receivers take what came as held off.
    if (!if_on()) return catch_up_to(t, own);
    // On the host's clock with no line busy, input that came since the last
    // full sync came with the host's read, about now: when nothing else fell
    // due meanwhile, the machine idled until t and the sync at t takes it
    // (stepping from the last sync would date it back to then).
    // The receivers start it there too: dated back to the last sync, a
    // FIFO would fill at instants no handler was run at, and at high rates
    // overrun before its handler could be entered.
    if (!config.clock && settled && !hold() && (!quiet_until || quiet_until >= t)) {
      for (auto& u : uart)
        if (u) u->input_seen_at(t);
      irq_due_known = false;
      return caught_up(t);
    }
    bool kick = false, stepped = false;
    uint64_t last = 0;
    stepping = true;
    if (t - now > kStepSpanNs) {
      now = t - kStepSpanNs;
      for (int i = 0; i < 2; ++i)
        if (uart[i] && !(pic.imr() & (1u << kComIrq[i]))) uart[i]->skipped_to(now);
      kick |= advance_devices(true);
      stepped = true;
    }
    t = catch_up_to(t, own);
    for (int n = 0; n < kMaxSteps && if_on(); ++n) {
      uint64_t d = next_step(stepped ? last : 0);
      if (!d) break;
      if (d < now) d = now;  // due already (input seen since the last advance)
      if (d >= t) break;
      now = last = d;
      stepped = true;
      kick |= step_devices();
    }
    stepping = false;
    if (!stepped) return t;
    settled = false;  // the sync at t looks at everything again
    if (kick && config.host) config.host->kick();
    return t;
  }

  // ---- the clock behind the host ----
  // The machine's clock moves on by the host's, but a PC's main loop runs
  // between its interrupts, and here it runs only while the host gives the
  // program's thread a CPU. A sync that stepped the host's whole time since
  // the previous one would run the handlers for time in which the main loop
  // had none (the thread held off by the host, or stalled): a program that
  // queues what its handler takes (4 KB a line is 16.7 ms at 2,457,600
  // baud) would find its queue overflowed. So a sync steps no more than
  // kBehindRate times the program's own time since the previous step ended
  // (the host's time less what it held the thread off a CPU: own_time),
  // and the machine lags the host by the rest; with interrupts off too. After a lag of more than a slice and a half (a host stall) it
  // makes that up in bursts of at most kBurstChars characters at the
  // fastest a receiver takes them, until its lag is gone: its clock runs at
  // most twice the program's, and at a receiver's catch-up pace (twice the
  // line's) characters at 2,457,600 baud enter no faster than about one a
  // microsecond of the program's. A program the host never holds off loses
  // no time this way: every sync steps all its host time. A signal's sync
  // too: after a stall the signal's is often the first. The capture tells
  // each line's characters taken meanwhile.
  static constexpr uint64_t kBehindNs = kSliceNs + kSliceNs / 2;  // a slice read late is no stall
  static constexpr uint64_t kBehindRate = 2;
  static constexpr uint64_t kBurstChars = 1024;
  uint64_t behind_host_ns = 0;  // the host's clock at the previous sync while behind; 0: not behind
  uint64_t behind_lag_ns = 0;   // the lag as it began
  uint64_t behind_taken[2] = {0, 0};
  // Catching up, an entry with nothing touched since the last sync steps
  // only a little host time's worth: it waits until kBehindQuantumNs
  // after that sync, so the main loop's many entries a byte stay cheap.
  static constexpr uint64_t kBehindQuantumNs = 20'000;
  uint64_t behind_next_ns = 0;
  bool pass_behind() {
    if (!settled || lines_stale || pending.load(std::memory_order_relaxed)) return false;
    return read_clock() < behind_next_ns;
  }

  // ---- the program's own time ----
  // The host time since the previous step ended (own_from_here), less what
  // the host held the program's thread off its CPU (running another task
  // in its place): the time the program had, waits included (a program
  // that waits had nothing to do). The hold-off is a few microseconds'
  // read, taken only over spans of kOwnLookNs or more: the host holds a
  // thread off for longer than that, and what it took over shorter spans
  // counts in the next reading. Nor is it read when the wait the program
  // asked for in the span covers the step (a busy line's slice after its
  // wait): then no hold-off could shorten the step. The asked wait is the
  // program's whatever the reading says, so a later reading's hold-off
  // counts against the rest of its span only. UINT64_MAX: no earlier sync.
  // Only on the host's time.
  static constexpr uint64_t kOwnLookNs = 1'000'000;
  uint64_t own_host_ns = 0;   // the host's clock where the span starts; 0: none yet
  uint64_t own_held_ns = 0;   // the thread's hold-off at the latest reading
  uint64_t wait_from_ns = 0;  // the program's latest wait: from, and the end it asked (0: none)
  uint64_t wait_end_ns = 0;
  uint64_t own_time(uint64_t gap) {
    if (!on_host_time()) return UINT64_MAX;
    uint64_t host = read_clock();
    uint64_t span = host > own_host_ns ? host - own_host_ns : 0;
    bool first = !own_host_ns;
    uint64_t asked = asked_wait(host);
    own_host_ns = host;
    if (!first && (span < kOwnLookNs || kBehindRate * asked >= gap)) return span;
    uint64_t held = clock->held_off_ns();
    uint64_t lost = held > own_held_ns ? held - own_held_ns : 0;
    own_held_ns = held;
    return first ? UINT64_MAX : span - std::min(span - std::min(span, asked), lost);
  }

  // The part of the span the program's latest wait asked for: from its
  // start to its asked end or now, whichever came first.
  uint64_t asked_wait(uint64_t host) {
    uint64_t from = wait_from_ns, end = wait_end_ns && wait_end_ns < host ? wait_end_ns : host;
    wait_from_ns = 0;
    return from && from >= own_host_ns && end > from ? end - from : 0;
  }

  // The handlers a step ran took the thread's time, not the main loop's:
  // the next span starts where the step ended.
  void own_from_here() {
    if (on_host_time()) own_host_ns = std::max(own_host_ns, clock->now_ns());
  }

  // The instant this sync steps to: t, or short of it by what the
  // program's own time does not cover.
  uint64_t catch_up_to(uint64_t t, uint64_t own) {
    uint64_t gap = t - now;
    if (!on_host_time()) return caught_up(t);
    uint64_t span = own > UINT64_MAX / kBehindRate ? UINT64_MAX : kBehindRate * own;
    bool stall = behind_host_ns || gap > kBehindNs;
    if (stall) span = std::min(span, burst_ns());
    if (gap <= span) return caught_up(t);
    uint64_t host = clock_seen;  // own_time() read it
    if (!behind_host_ns) {
      behind_lag_ns = gap;
      for (int i = 0; i < 2; ++i) behind_taken[i] = uart[i] ? uart[i]->taken() : 0;
    }
    behind_host_ns = host;
    behind_next_ns = host + kBehindQuantumNs;
    return now + span;
  }

  // kBurstChars at the fastest pace of a receiver that interrupts.
  uint64_t burst_ns() const {
    uint64_t span = kStepSpanNs;
    for (int i = 0; i < 2; ++i)
      if (uart[i] && !(pic.imr() & (1u << kComIrq[i])))
        span = std::min(span, kBurstChars * uart[i]->char_time_ns() / Uart::kCatchUpSpeed);
    return std::max<uint64_t>(span, 1);
  }

  // The host's instant from which the next sync may step a whole burst.
  uint64_t next_burst_ns() const { return behind_host_ns + burst_ns() / kBehindRate; }

  // A sync that takes the whole gap: the machine is no longer behind.
  uint64_t caught_up(uint64_t t) {
    if (behind_host_ns) end_behind();
    return t;
  }

  void end_behind() {
    behind_host_ns = 0;
    for (int i = 0; i < 2; ++i)
      if (uart[i]) uart[i]->note_clock_catch_up(now, uart[i]->taken() - behind_taken[i], behind_lag_ns);
  }

  // The earliest instant a UART that interrupts must be stepped to; 0: none.
  // A UART that still names an instant at or before done, the step just
  // taken, had its advance there and has nothing more for it: it waits
  // for the sync, and the other UART's steps go on.
  uint64_t next_step(uint64_t done) {
    uint64_t d = 0;
    uint64_t at[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (!uart[i] || (pic.imr() & (1u << kComIrq[i]))) continue;
      uint64_t t = uart[i]->next_step_ns();
      if (t && done && t <= done) continue;
      at[i] = t;
      if (t && (!d || t < d)) d = t;
    }
    // The UARTs due at the step, should it be taken: at d, or at now when
    // d is past (step_to steps to now then).
    uint64_t by = d < now ? now : d;
    step_due = uint8_t((at[0] && at[0] <= by) | (at[1] && at[1] <= by) << 1);
    return d;
  }
  uint8_t step_due = 0;  // bit i: uart[i] is due at the step next_step() found

  // next_deadline(true), kept from one exit to the next while no device has
  // been advanced or accessed and no mask written: most exits are console
  // calls between which nothing moved. (Input that reaches a wire meanwhile
  // is the I/O thread's to watch: it delivered it.)
  bool irq_due_known = false;
  uint64_t irq_due = 0;
  uint64_t irq_deadline() {
    if (!irq_due_known) irq_due = next_deadline(true), irq_due_known = true;
    return irq_due;
  }

  // The earliest device deadline, 0: none. With interrupting_only, only of
  // UARTs whose IRQ the 8259 lets through: a polled or closed port raises no
  // interrupt and so brings no signals.
  uint64_t next_deadline(bool interrupting_only = false) const {
    uint64_t d = 0;
    for (int i = 0; i < 2; ++i) {
      if (!uart[i] || (interrupting_only && (pic.imr() & (1u << kComIrq[i])))) continue;
      uint64_t t = uart[i]->next_deadline_ns();
      if (t && (!d || t < d)) d = t;
    }
    return d;
  }

  // ---- the program's thread inside the machine ----

  void enter() {
    inside.store(inside.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // The outermost exit brings in what a signal marked pending meanwhile and
  // tells the I/O thread when the next request is due. A signal that comes
  // between the last look at `pending` and the exit is taken on the way out.
  void leave() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int n = inside.load(std::memory_order_relaxed);
    if (n > 1) {
      inside.store(n - 1, std::memory_order_relaxed);
      return;
    }
    for (;;) {
      bool took = take_pending();
      if (took) sync_now();
      if (share) publish(took || in_signal);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      inside.store(0, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (!pending.load(std::memory_order_relaxed) || !if_on()) return;
      inside.store(1, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }

  bool take_pending() {
    if (!pending.load(std::memory_order_relaxed) || !if_on()) return false;  // mostly none pending
    pending.store(false, std::memory_order_relaxed);
    return true;
  }

  // No system call and no fence while nothing changed: the I/O thread keeps
  // watching the same instant. A new instant, or the exit after a signal
  // (the I/O thread's or the wait's fallback timer's), looks at the I/O
  // thread's watch and wakes it if it would look too late.
  // Most exits: nothing moved and nothing asked, so only the exit is told.
  [[gnu::always_inline]] void publish(bool after_signal) {
    if (!share) return;
    if (!moved && !after_signal && !share->after_wait && !share->recheck &&
        !share->answer.load(std::memory_order_relaxed)) {
      tell_exit();
      return;
    }
    publish_changes(after_signal);
  }

  // What every exit tells: how far the sync saw the host's input (catching
  // up, up to the host's clock it read, though its clock is short of it),
  // and that one more exit came.
  [[gnu::always_inline]] void tell_exit() {
    share->synced_ns.store(behind_host_ns ? clock_seen : now, std::memory_order_relaxed);
    share->exits.store(++exits, std::memory_order_relaxed);
  }

  [[gnu::noinline]] void publish_changes(bool after_signal) {
    bool listening = published_listening;
    uint64_t due = published_due;
    if (moved || after_signal || share->after_wait) {
      moved = false;
      listening = if_on() && com_irq_open();
      due = listening ? irq_deadline() : 0;
      // Beyond a busy line's hold nothing can fall due before the next slice
      // is read, and that read is host input the I/O thread watches anyway.
      if (uint64_t h = hold(); due && h && due > h) due = 0;
      // Catching up, what is due lies in the host's past: the program's
      // next entries step on to it. The I/O thread signals only when the
      // program is not back by the time the next sync may step a whole
      // burst (its watch is a grace time after what is due), not at once:
      // a program that only watches memory catches up from the signals.
      if (behind_host_ns && due) due = std::max(due, next_burst_ns() - DeliveryShare::kDueGraceNs);
      if (share->after_wait) {  // from here, not from the wait: a frame drawn after it is no time out
        share->after_wait = false;
        config.host->left_wait(due != 0);
      }
    }
    tell_exit();
    bool answer = share->answer.load(std::memory_order_relaxed);
    if (due == published_due && listening == published_listening && !share->recheck && !answer && !after_signal)
      return;
    published_due = due;
    published_listening = listening;
    bool recheck = share->recheck;
    share->recheck = false;
    share->due_ns.store(due, std::memory_order_relaxed);
    share->listening.store(listening, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the I/O thread's plan
    if (answer) share->answer.store(false, std::memory_order_relaxed);
    uint64_t watch = share->watch_ns.load(std::memory_order_relaxed);
    bool late = watch != DeliveryShare::kWaitCovers && (!watch || due + DeliveryShare::kDueGraceNs < watch);
    if (answer || after_signal || recheck || (due && late)) config.host->kick();
  }

  // The BIOS tick handler, lazily: at each entry with interrupts enabled
  // (and IRQ 0 open) the ticks that fell due since the last such entry are
  // counted. Ticks that fell due while interrupts were held off merge into
  // one, as a single latched request does on a PC; so a reading taken with
  // interrupts off never sees a tick arrive between its latch and its look
  // at the tick count.
  void take_ticks() {
    if (!if_on() || (pic.imr() & 0x01)) {
      tick_held = true;
      return;
    }
    if (now < tick_recheck_ns) {  // no tick can have fallen due, held off or not
      tick_held = false;
      return;
    }
    uint64_t p = pit.ticks(now);
    if (p > pit_seen) ticks_taken += tick_held ? 1 : p - pit_seen;
    pit_seen = p;
    tick_held = false;
    tick_recheck_ns = pit.next_tick_ns(now);
  }

  uint64_t bios_ticks() const { return tick_base + ticks_taken; }

  uint64_t ticks_taken = 0;
  uint64_t pit_seen = 0;
  bool tick_held = false;
  uint64_t tick_recheck_ns = 0;  // pit.ticks() stays at pit_seen before this; a write to the 8254 resets it
};

Machine::Machine(const MachineConfig& config) : impl_(std::make_unique<Impl>(config)) {
  Impl& m = *impl_;
  m.gate = &gate_;
  host_ = config.host;
  if (m.host_changes) gate_.count = m.host_changes;
  gate_.pending = &m.pending;
  m.now = m.clock->now_ns();
  for (int i = 0; i < 2; ++i)
    if (config.com[i]) {
      m.uart[i] = std::make_unique<Uart>(config.model[i], *config.com[i], config.pacing, m.now,
                                         config.uart_clock[i], config.uart_rate[i]);
      m.uart[i]->set_capture(config.capture, uint8_t(i));
      m.present |= uint8_t(1u << i);
    }
  // A test's clock starts the day at tick 0; the host's starts at the time of day.
  m.tick_base = config.clock ? 0 : ticks_since_midnight();
  m.vectors.fill(kBiosIret);
  for (int v = 0x08; v < 0x10; ++v) m.vectors[v] = kBiosIrqDefault;
  for (int v = 0x70; v < 0x78; ++v) m.vectors[v] = kBiosIrqDefault;
  current_ = this;
}

Machine::~Machine() {
  if (current_ == this) current_ = nullptr;
}


Machine::Inside::Inside(Machine& m) : m_(*m.impl_) { m_.enter(); }
Machine::Inside::~Inside() { m_.leave(); }

void Machine::finish_sending() {
  Inside in(*this);
  impl_->shut_door();
  for (auto& u : impl_->uart)
    if (u) u->finish_sending();
  impl_->irq_due_known = false;
}

// An entry the door holds at the present (Gate) changes nothing, so it
// needs no entry of its own: a signal meanwhile finds the program outside
// and takes its own way, as it would just before or after the call.
void Machine::sync_entry() {
  Inside in(*this);
  impl_->sync_now();
}

// An interrupt signal on the program's thread: enter and deliver as a call
// would; inside the machine or with interrupts off, only note it.
void Machine::on_signal() {
  Impl& m = *impl_;
  m.signals.store(m.signals.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (m.inside.load(std::memory_order_relaxed) > 0 || !m.if_on()) {
    m.pending.store(true, std::memory_order_relaxed);
    return;
  }
  bool was = m.in_signal;
  m.in_signal = true;  // through the exit too: it tells the I/O thread
  {
    Inside in(*this);
    m.pending.store(false, std::memory_order_relaxed);
    m.sync_now();
  }
  m.in_signal = was;
}

// The 8254 is no faster than on an ISA bus: an access in the clock of a count
// load waits for that clock to end (under a microsecond), as the I/O cycles
// of the PCs such programs ran on did by themselves. So the first latch after
// a load never reads the loaded count, which a timer takes for a whole period.
void Machine::Impl::wait_out_load_clock(uint16_t port) {
  if (port < 0x40 || port > 0x43) return;
  uint64_t end = pit.load_clock_end_ns();
  if (now >= end) return;
  if (clock->spin_until(end)) sync_now();
  // A busy line's hold does not stop the bus's own clock: once the host's
  // clock is past the load's clock, so is the access.
  if (now < end && clock->now_ns() >= end) now = end;
}

uint8_t Machine::in(uint16_t port) {
  if ((port & 0xFFF8) == impl_->lane_base) return impl_->lane_read(port);
  if (impl_->stepping) return impl_->in_step_fast(port);
  return impl_->in_entry(*this, port);
}

void Machine::out(uint16_t port, uint8_t value) {
  if (impl_->stepping) return impl_->out_step_fast(port, value);
  impl_->out_entry(*this, port, value);
}

// An access with an entry of its own (outside a step).
uint8_t Machine::Impl::in_entry(Machine& m, uint16_t port) {
  Inside in(m);
  sync_now();
  wait_out_load_clock(port);
  shut_door();
  uint8_t v = bus_read(port);
  irq_due_known = false;
  after_read(port);
  record(port, v, false);
  return v;
}

void Machine::Impl::out_entry(Machine& m, uint16_t port, uint8_t value) {
  Inside in(m);
  sync_now();
  wait_out_load_clock(port);
  shut_door();
  programmed = true;
  record(port, value, true);
  bus_write(port, value);
  irq_due_known = false;
  if (port != 0x20 && port != 0x21) settled = false;  // the 8259 holds no deadline
  deliver();  // an EOI, an unmask or an IER write may make an interrupt due at once
}

// CLI takes what was already due first: ticks that fell due while interrupts
// were enabled are all counted, requests already raised are delivered.
void Machine::disable_interrupts() {
  Inside in(*this);
  impl_->sync_now();
  impl_->shut_door();
  impl_->set_if(false);
  impl_->tick_held = true;  // a tick due before the next entry with interrupts on is one request
}

void Machine::enable_interrupts() {
  if (impl_->stepping) {  // inside the sync that steps: no entry of its own, the door shut
    impl_->set_if(true);
    impl_->lines_stale = true;
    return impl_->step_sync();
  }
  // What came due while interrupts were off is taken first, still held
  // off (as CLI takes what came due before it): no handler could run for
  // it, so a FIFO it fills is a host stall's, never an overrun at the STI.
  Inside in(*this);
  impl_->sync_now();
  impl_->shut_door();
  impl_->set_if(true);
  impl_->take_ticks();  // the ticks held off, as one
  impl_->deliver();     // what was held off may be delivered now
}

bool Machine::interrupts_enabled() const { return impl_->if_on(); }

uint16_t Machine::bios_word(uint16_t offset) {
  Inside in(*this);
  impl_->sync_now();
  return uint16_t(bios_byte(offset) | bios_byte(uint16_t(offset + 1)) << 8);
}

// The few BIOS data area fields a BIOS sets up that a DOS program may look at.
uint8_t Machine::bios_byte(uint16_t offset) {
  Impl& m = *impl_;
  auto word = [offset](uint16_t at, uint16_t value) -> int {
    if (offset == at) return value & 0xFF;
    if (offset == at + 1) return value >> 8;
    return -1;
  };
  // Serial port addresses, in the order the BIOS found them.
  uint16_t ports[4] = {0, 0, 0, 0};
  int n = 0;
  for (int i = 0; i < 2; ++i)
    if (m.uart[i]) ports[n++] = kComBase[i];
  if (offset < 8) return uint8_t(offset & 1 ? ports[offset / 2] >> 8 : ports[offset / 2]);
  if (offset >= 0x6C && offset < 0x71) {
    uint64_t total = m.bios_ticks();
    uint32_t tick = uint32_t(total % kTicksPerDay);
    if (offset == 0x70) return total >= kTicksPerDay;  // midnight passed
    return uint8_t(tick >> (8 * (offset - 0x6C)));
  }
  for (int v : {word(0x10, uint16_t(0x0020 | n << 9)),  // equipment: 80x25 colour, n serial ports
                word(0x13, 640),                        // KB of base memory
                word(0x4A, 80),                         // text columns
                word(0x63, 0x3D4)}) {                   // CRT controller port
    if (v >= 0) return uint8_t(v);
  }
  if (offset == 0x49) return 3;     // video mode 3
  if (offset == 0x84) return 24;    // text rows - 1
  return 0;
}

uint32_t Machine::handler_vector(pc_handler handler) {
  Impl& m = *impl_;
  int i = 0;
  while (i < m.handler_count && m.handlers[i] != handler) ++i;
  if (i == m.handler_count) {
    if (i == kMaxHandlers) return kBiosIret;  // table full; never happens with a handful of handlers
    m.handlers[m.handler_count++] = handler;
    for (int v = 0; v < 256; ++v) m.set_vector(uint8_t(v), m.vectors[v]);  // one may hold its address already
  }
  return kHandlerSegment << 16 | uint32_t(i + 1) * 16;
}

uint32_t Machine::get_vector(uint8_t number) const { return impl_->vectors[number]; }
void Machine::set_vector(uint8_t number, uint32_t vector) {
  Inside in(*this);  // a handler the signal runs reads the table
  impl_->programmed = true;
  impl_->set_vector(number, vector);
}
bool Machine::programmed() const { return impl_->programmed; }
pc_handler Machine::handler_at(uint32_t vector) const { return impl_->handler_at(vector); }
int Machine::interrupt_depth() const { return impl_->depth; }
uint64_t Machine::signals_taken() const { return impl_->signals.load(std::memory_order_relaxed); }
uint64_t Machine::now_ns() const { return impl_->now; }

uint64_t Machine::next_deadline_ns() const { return impl_->next_deadline(); }

void Machine::waiting(uint64_t from_ns, uint64_t until_ns) {
  impl_->wait_from_ns = from_ns;
  impl_->wait_end_ns = until_ns;
}

uint64_t Machine::wake_ns() const {
  uint64_t d = impl_->next_deadline();
  if (!d) return 0;
  if (uint64_t h = impl_->hold(); h && d > h) return 0;  // the slice's read wakes the program
  // Catching up: when the next sync may step a whole burst. Sooner, a
  // program with nothing to do would only spin through short steps.
  if (impl_->behind_host_ns) return std::max(d, impl_->next_burst_ns());
  return impl_->config.clock ? d : d + kSliceNs;  // a test's clock: exactly when due
}

uint64_t Machine::work_count() const {
  uint64_t w = impl_->work;
  for (auto& u : impl_->uart)
    if (u) w += u->work();
  return w;
}

void Machine::note_work() { ++impl_->work; }

Machine::Progress Machine::progress() const {
  Progress p{impl_->work, 0};
  for (auto& u : impl_->uart)
    if (u) p.work += u->work(), p.taken += u->taken();
  return p;
}

Uart* Machine::uart(int index) { return index >= 0 && index < 2 ? impl_->uart[index].get() : nullptr; }
Pic& Machine::pic() { return impl_->pic; }
Pit& Machine::pit() { return impl_->pit; }
Clock& Machine::clock() { return *impl_->clock; }
Display* Machine::display() { return impl_->config.display; }

void Machine::enable_bus_log(bool on) { impl_->log_on = on; }
const std::vector<BusAccess>& Machine::bus_log() const { return impl_->log; }
void Machine::clear_bus_log() { impl_->log.clear(); }

}  // namespace pc

// The program's port accesses and STI, here rather than with the other
// operations (ops.cpp): a handler makes several a character, and here the
// machine's own part of each is inlined into them.
uint8_t pc_inb(uint16_t port) {
  pc::Machine* m = pc::Machine::current();
  return m ? m->in(port) : 0xFF;
}

void pc_outb(uint16_t port, uint8_t value) {
  if (pc::Machine* m = pc::Machine::current()) m->out(port, value);
}

void pc_enable() {
  if (pc::Machine* m = pc::Machine::current()) m->enable_interrupts();
}
