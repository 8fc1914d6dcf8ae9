// SPDX-License-Identifier: MIT
// The machine on the host's clock: what a flooding peer gets through one
// UART at the programmed line rate, whether anything overruns while a
// polling loop and an interrupt handler drain it, and what one entry into
// the machine costs, at the standard clock and at faster UART clocks. Prints
// one line per measurement; asserts nothing.
//
//   pacing_machine [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pc/board/machine.h"
#include "pc/chips/uart.h"
#include "tests/support/memory_wire.h"

namespace {

uint64_t received = 0;
uint64_t overruns = 0;

void com1_isr() {
  for (;;) {
    uint8_t iir = pc_inb(0x3FA);
    if (iir & 1) break;
    uint8_t lsr;
    while ((lsr = pc_inb(0x3FD)) & 0x01) {
      pc_inb(0x3F8);
      ++received;
    }
    if (lsr & 0x02) ++overruns;
  }
  pc_enable();
  pc_outb(0x20, 0x20);
}

void open_com1(uint16_t divisor) {
  pc_set_vector(0x0C, pc_handler_vector(com1_isr));
  pc_outb(0x3FB, 0x80);
  pc_outb(0x3F8, uint8_t(divisor));
  pc_outb(0x3F9, uint8_t(divisor >> 8));
  pc_outb(0x3FB, 0x03);
  pc_outb(0x3FA, 0xC1);
  pc_outb(0x3FC, 0x0B);
  pc_outb(0x3F9, 0x05);  // received data and line status
  pc_outb(0x21, uint8_t(pc_inb(0x21) & 0xEF));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void flood(uint16_t divisor, int clock, double seconds) {
  pc::MemoryWire wire;
  pc::MachineConfig config;
  config.com[0] = &wire;
  config.uart_clock[0] = clock;
  pc::Machine machine(config);
  received = overruns = 0;
  open_com1(divisor);
  uint64_t fed = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < seconds) {
    // The peer keeps the wire's ring full, as a flooding pty does.
    while (wire.rx_ring().push(uint8_t(fed))) ++fed;
    machine.sync();  // the program's loop: one entry per turn
  }
  double s = seconds_since(t0);
  double baud = 115200.0 * clock / divisor, rate = baud / 10.0;
  std::printf("pacing: divisor %u at clock x%d (%.0f baud 8N1): %.0f bytes/s received, line rate %.0f (ratio %.3f), "
              "%llu overruns\n",
              divisor, clock, baud, double(received) / s, rate, double(received) / s / rate,
              static_cast<unsigned long long>(overruns));
}

void entry_cost() {
  pc::MemoryWire wire[2];
  pc::MachineConfig config;
  config.com[0] = &wire[0];
  config.com[1] = &wire[1];
  pc::Machine machine(config);
  const int n = 5'000'000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) machine.sync();
  double sync_ns = seconds_since(t0) * 1e9 / n;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) pc_inb(0x3FD);
  double inb_ns = seconds_since(t0) * 1e9 / n;
  std::printf("pacing: one sync %.0f ns, one port read %.0f ns (both ports wired, idle)\n", sync_ns, inb_ns);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  entry_cost();
  for (uint16_t divisor : {48, 3, 1}) flood(divisor, 1, seconds);
  // A faster UART clock: the program's 38400 (divisor 3) as 115200 and 921600.
  for (int clock : {3, 24}) flood(3, clock, seconds);
  return 0;
}
