// SPDX-License-Identifier: MIT
// The program's entry and the monitor: COM1 as hex pairs in the top window,
// COM2 as characters in the bottom window, keys out of the send port.
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "com/com.h"
#include "pc/pc.h"

namespace {

// Startup runs in a fixed order: the optional setup dialog comes before the ports are initialised,
// so its replies in SetupBlock apply to the same run. One endless loop then polls the keyboard and
// both receive queues, taking at most one key and one byte per port each turn. Both windows share
// the screen's position, so each port's is kept in a WindowPos between turns.
const char kBanner[] = "CROSSTAP 1.0 - watch and talk to two serial lines at once\n";

const int16_t kRxSize = 4096;
const int16_t kTxSize = 1024;
const int16_t kKeyTab = 9;
const int16_t kKeyEsc = 27;
const unsigned char kFirstShownByte = 10;
const int kSeparatorLength = 79;
const char kSeparatorChar = char(0xC4);

struct WindowPos {
  int row;
  int col;
};

// Closing the ports masks their IRQs and restores the saved vectors, which must happen before the
// handlers' program ends.
[[noreturn]] void APP_Shutdown() {
  COM_PortClose(0);
  COM_PortClose(1);
  scr_clear();
  dos_exit(0);
}

[[noreturn]] void APP_InitFailed(const char* message) {
  con_printf("%s", message);
  COM_PortClose(0);
  COM_PortClose(1);
  dos_exit(0);
}

void APP_PrintHelp() {
  con_printf("While running:\n");
  con_printf("    TAB   - toggles between windows\n");
  con_printf("    ESC   - terminates CROSSTAP\n\n");
  con_printf("press any key\n");
}

void APP_BringUpPorts() {
  COM_PortOpen(0, kRxSize, kTxSize, TX_QUEUED, nullptr);
  COM_PortOpen(1, kRxSize, kTxSize, TX_QUEUED, nullptr);
  if (COM_PortInit(0, SetupBlock.baud[0], SetupBlock.parity[0], SetupBlock.dataBits[0],
                   SetupBlock.stopBits[0]) < 0)
    APP_InitFailed("ERROR: COM1 - COM_PortInit failed\n");
  if (COM_PortInit(1, SetupBlock.baud[1], SetupBlock.parity[1], SetupBlock.dataBits[1],
                   SetupBlock.stopBits[1]) < 0)
    APP_InitFailed("ERROR: COM2 - COM_PortInit failed\n");
}

void APP_DrawSeparator() {
  char line[kSeparatorLength + 1];
  memset(line, kSeparatorChar, kSeparatorLength);
  line[kSeparatorLength] = 0;
  scr_set_pos(12, 1);
  scr_write(line);
}

// One key: TAB switches the send port and then goes out of it like any other key.
void APP_HandleKey(int16_t* sendPort) {
  int16_t lastKey = KBD_GetKey();
  if (lastKey == kKeyEsc) APP_Shutdown();
  if (lastKey == kKeyTab) *sendPort = *sendPort == 0 ? 1 : 0;
  // The mask cuts an extended key to its second byte: 256 + 59 = 315 goes out as 59. COM_PutChar
  // waits for the holding register and bypasses the transmit queue.
  COM_PutChar(uint8_t(lastKey & 0xFF), *sendPort);
}

void APP_ShowCom1(WindowPos* pos) {
  char hexText[8];
  scr_window(1, 1, 11, 80);
  scr_set_pos(pos->row, pos->col);
  snprintf(hexText, sizeof hexText, "%2.2X", unsigned(COM_GetChar(0)));
  scr_write(hexText);
  pos->row = scr_row();
  pos->col = scr_col();
}

void APP_ShowCom2(WindowPos* pos, char* charText) {
  scr_window(13, 1, 25, 80);
  scr_set_pos(pos->row, pos->col);
  // The byte is taken even when it is below 10 and not shown; left queued, it would block those
  // behind it.
  charText[0] = char(COM_GetChar(1));
  if (uint8_t(charText[0]) >= kFirstShownByte) scr_write(charText);
  pos->row = scr_row();
  pos->col = scr_col();
}

}  // namespace

int APP_IsSetupArgument(const char* argument) {
  const char* word = "SETUP";
  // A short argument such as "set" fails when its terminating zero meets 'U', so nothing past its
  // end is read.
  for (; *word; ++word, ++argument) {
    char c = *argument;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != *word) return 0;
  }
  return *argument == 0;
}

int program_main(int argc, char** argv) {
  static char charText[2] = {0, 0};  // the second byte stays the terminating zero
  int16_t sendPort = 1;
  con_printf("%s", kBanner);
  if (argc > 1 && APP_IsSetupArgument(argv[1]))
    APP_SetupDialog(argv[0]);
  else
    con_printf("CROSSTAP setup  <-- to change communcation parameters\n");
  APP_PrintHelp();
  con_key_read();
  scr_clear();
  APP_BringUpPorts();
  WindowPos top = {1, 1};
  WindowPos bottom = {1, 1};
  APP_DrawSeparator();
  for (;;) {
    if (con_key_ready()) APP_HandleKey(&sendPort);
    // The test is needed because an empty queue yields 0xFF, which would appear as a received FF.
    if (COM_CharReady(0)) APP_ShowCom1(&top);
    if (COM_CharReady(1)) APP_ShowCom2(&bottom, charText);
  }
}
