// SPDX-License-Identifier: MIT
// The setup dialog: asks for both ports' line parameters, stores each reply in
// the setup block at once and writes the block into the program's own file.
#include "app/app.h"
#include "pc/pc.h"
#include "setup/calendar.h"
#include "setup/exe_patch.h"

namespace {

const int16_t kSetupBlockLength = 34;

void APP_ShowCurrent(int port) {
  con_printf("COM%d: Current setup: Baud=%u  Parity=%d  Databits=%d  Stopbits=%d\n", port + 1,
             unsigned(SetupBlock.baud[port]), int(SetupBlock.parity[port]),
             int(SetupBlock.dataBits[port]), int(SetupBlock.stopBits[port]));
}

// "%u" and "%d" store the same 16 bits; they differ only in how they are shown.
void APP_Ask(const char* prompt, void* word) {
  con_printf("%s", prompt);
  con_scan_word(static_cast<uint16_t*>(word));
}

void APP_AskPort(int port) {
  APP_ShowCurrent(port);
  APP_Ask("baud (300,1200,2400,4800,9600,19200,38400) : ", &SetupBlock.baud[port]);
  APP_Ask("parity (0=none,1=odd,2=even,3=mark,4=space) : ", &SetupBlock.parity[port]);
  APP_Ask("databits (6,7,8) : ", &SetupBlock.dataBits[port]);
  APP_Ask("stopbits (1,2) : ", &SetupBlock.stopBits[port]);
}

}  // namespace

void APP_SetupDialog(const char* executablePath) {
  APP_AskPort(0);
  APP_AskPort(1);
  uint32_t stamp = DT_ToSeconds(1, 1, 1991, 0, 0, 0);
  if (EXE_WriteSetup(executablePath, reinterpret_cast<const unsigned char*>(&SetupBlock),
                     kSetupBlockLength, stamp))
    con_printf("Setup changed successfully\n");
  else
    con_printf("Setup could NOT be changed - Using current default setup");
}
