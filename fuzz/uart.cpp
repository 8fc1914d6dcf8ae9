// SPDX-License-Identifier: MIT
// The UART model driven by arbitrary register writes and reads, bytes from
// the wire and time passing: no crash, the FIFOs within their sizes, IIR
// always one of the values the chip can give, LSR in step with the FIFOs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pc/chips/uart.h"
#include "pc/chips/wire.h"
#include "tests/support/memory_wire.h"

namespace {

using pc::Uart;

bool valid_iir(uint8_t v, bool fifo) {
  if ((v & 0xC0) != (fifo ? 0xC0 : 0x00) || (v & 0x30)) return false;
  switch (v & 0x0F) {
    case 0x01: case 0x06: case 0x04: case 0x02: case 0x00: return true;
    case 0x0C: return fifo;  // the character time-out exists only with FIFOs
    default: return false;
  }
}

void check(Uart& u, uint64_t now) {
  bool fifo = u.fifo_enabled();
  int depth = fifo ? 16 : 1;
  if (u.rx_count() < 0 || u.rx_count() > depth || u.tx_count() < 0 || u.tx_count() > depth) abort();
  if (!valid_iir(u.iir(), fifo)) abort();
  uint8_t lsr = u.read(Uart::kLsr, now);  // a read: what the program sees
  if (bool(lsr & 0x01) != (u.rx_count() > 0)) abort();                      // DR
  if (bool(lsr & 0x20) != (u.tx_count() == 0)) abort();                     // THRE
  if (bool(lsr & 0x40) != (u.tx_count() == 0 && !u.shifting())) abort();    // TEMT
  if ((lsr & 0x40) && !(lsr & 0x20)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const pc::UartModel kModels[] = {pc::UartModel::Ns16550A, pc::UartModel::Ns16450, pc::UartModel::Ins8250};
  pc::MemoryWire wire;
  uint64_t now = 1'000'000;
  Uart u(kModels[data[0] % 3], wire, data[1] & 1, now);
  for (size_t i = 2; i + 1 < size; i += 2) {
    uint8_t op = data[i], arg = data[i + 1];
    switch (op >> 5) {
      case 0: case 1: u.write(op & 7, arg, now); break;
      case 2: case 3: u.read(op & 7, now); break;
      case 4: wire.peer_send(std::string(1 + (op & 7), char(arg))); break;
      case 5: wire.peer_take(); break;
      case 6: now += uint64_t(arg) * 10'000u; u.advance(now); break;          // up to 2.5 ms
      case 7: now += uint64_t(arg) * 1'000'000u; u.advance(now); break;       // up to 255 ms
    }
    check(u, now);
  }
  return 0;
}
