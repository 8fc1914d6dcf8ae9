// SPDX-License-Identifier: MIT
// Sending on this PC: 5,000 bytes queued through COM1's transmit interrupt
// at 38400 baud, then 40 bytes paced on COM2 at 9600 baud, ten character
// times apart (the peer times them: each pause starts a new channel-0
// period, so the BIOS ticks stand still meanwhile). Each port waits for a byte from its
// peer first (DOSBox drops what is sent before a peer connects), and again
// at the end, so nothing is still on its way out when the program ends.
#include "com/com.h"
#include "pc/pc.h"

namespace {

const int kQueued = 5000;
const int kPaced = 40;

uint8_t PROBE_Pattern(int i) { return uint8_t((i * 7 + i / 256) & 0xFF); }

void PROBE_WaitForPeer(int16_t port) {
  while (!COM_CharReady(port)) {
  }
  COM_GetChar(port);
}

}  // namespace

int program_main(int, char**) {
  if (COM_PortOpen(0, 64, 1024, TX_QUEUED, nullptr) < 0 || COM_PortInit(0, 38400, 0, 8, 1) < 0 ||
      COM_PortOpen(1, 64, 0, TX_PACED, nullptr) < 0 || COM_PortInit(1, 9600, 0, 8, 1) < 0) {
    con_printf("ports: not there\n");
    return 1;
  }
  PROBE_WaitForPeer(0);
  PROBE_WaitForPeer(1);
  uint8_t chunk[100];
  for (int sent = 0; sent < kQueued; sent += int(sizeof chunk)) {
    for (int i = 0; i < int(sizeof chunk); ++i) chunk[i] = PROBE_Pattern(sent + i);
    while (COM_PutBuffer(chunk, 0, int16_t(sizeof chunk)) == -2) {
    }
  }
  PROBE_WaitForPeer(0);
  COM_SetPaceFactor(1, 10);
  uint8_t text[kPaced];
  for (int i = 0; i < kPaced; ++i) text[i] = uint8_t('A' + i % 26);
  COM_PutBuffer(text, 1, kPaced);
  PROBE_WaitForPeer(1);
  COM_PortClose(0);
  COM_PortClose(1);
  con_printf("sent %d queued, %d paced\n", kQueued, kPaced);
  return 0;
}
