// The emulated PC: bus, two UARTs, the master 8259, the 8254's channel 0,
// the BIOS tick count and the interrupt vector table.
//
// Interrupts are delivered synchronously: every entry from the program
// (port access, enabling interrupts, a BIOS read, a key test, a console or
// screen call) first calls sync(), which brings in what the host delivered,
// advances the devices to the present and runs the handler of any interrupt
// that is due while the interrupt flag is set.
#pragma once

#include <cstdint>
#include <memory>

#include "pc/clock.h"
#include "pc/host.h"
#include "pc/pc.h"
#include "pc/wire.h"

namespace pc {

enum class UartModel : uint8_t { Ns16550A, Ns16450, Ins8250 };

struct MachineConfig {
  Clock* clock = nullptr;                    // null: the host's monotonic clock
  Wire* com[2] = {nullptr, nullptr};         // null: no UART at that address
  UartModel model[2] = {UartModel::Ns16550A, UartModel::Ns16550A};
  bool pacing = true;                        // bytes cross the wire at the programmed rate
  HostLink* host = nullptr;                  // null: no host side (tests)
  Display* display = nullptr;                // null: nothing to draw on
};

class Uart;
class Pic;
class Pit;

class Machine {
 public:
  explicit Machine(const MachineConfig& config);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the pc_* operations talk to: the latest one constructed.
  static Machine* current();

  uint8_t in(uint16_t port);
  void out(uint16_t port, uint8_t value);
  void disable_interrupts();
  void enable_interrupts();
  bool interrupts_enabled() const;
  uint16_t bios_word(uint16_t offset);

  uint32_t handler_vector(pc_handler handler);
  uint32_t get_vector(uint8_t number) const;
  void set_vector(uint8_t number, uint32_t vector);

  // Bring in host input, advance the devices, deliver what is due.
  void sync();
  // The earliest instant at which a device has something to do without new
  // host input (a character finishing, a time-out); 0 when nothing is due.
  uint64_t next_deadline_ns() const;
  // Counts screen and port work; a turn of the program that leaves it
  // unchanged was idle.
  uint64_t work_count() const;
  void note_work();

  Uart* uart(int index);  // null when wired to nothing
  Pic& pic();
  Pit& pit();
  Clock& clock();
  HostLink* host();
  Display* display();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pc
