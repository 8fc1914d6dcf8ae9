// SPDX-License-Identifier: MIT
// The answers to --help and --version, given before the program starts.
#include "pc/host/usage.h"

#include <cerrno>
#include <cstring>

#ifndef CROSSTAP_VERSION
// Stands in when the build defines no version, so --version still has something to print.
#define CROSSTAP_VERSION "unknown"
#endif

namespace pc {

namespace {

constexpr const char* kUsage = R"(Usage: crosstap [OPTIONS] [COM1 [COM2]] [SETUP]
       crosstap --help | --version | --list

Watch and talk to two serial lines at once on one 80x25 screen: COM1's bytes
as hexadecimal pairs in the top window, COM2's as characters in the bottom one.
Keys typed go out of one port. The program is an old PC program; it runs on a
small emulated PC whose serial lines are wired to the host as set below.

  crosstap /dev/ttyUSB0 /dev/ttyUSB1 -b 115200

  COM1 COM2  the wires of the two ports (values below; default: new ptys)
  SETUP      show and change the line settings of both ports (baud, parity,
             data bits, stop bits), then start the monitor. The settings
             live in the executable itself, so SETUP needs write permission
             on it. Any other argument, or none, starts the monitor with the
             stored settings.

Options:
  -1, --com1=WIRE    COM1's wire; -2, --com2=WIRE COM2's
  -b, --rate=RATE    both lines run at RATE bauds (any rate from 50 to
                     4000000: 74880, 250000, 1000000, ...) whatever rate the
                     program stores; --rate1=RATE, --rate2=RATE one line
      --clock1=N     the port's UART clock, N times 1.8432 MHz (1 to 64,
      --clock2=N     default 1), as on fast serial cards: the line runs at N
                     times the program's rate (38400 is 115200 at N=3)
  -w, --capture=FILE record everything crossing both lines in FILE, on one
                     timeline (a text file; README shows its format)
      --pacing=off   bytes cross the wires as fast as the host moves them
                     (default on: no faster than the line rate)
      --tap=DEVICE   watch a program and its device (below)
  -l, --list         the serial ports this machine has, one a line
  -h, --help         this text; -V, --version the version

Keys:
  any key   sent out of the send port (COM2 at start)
  TAB       switch the send port between COM2 and COM1, then send TAB there
  ESC       close both ports, clear the screen, end
  Control-C sent as byte 3, like any other key

Wires (a value of COM1, COM2, -1, -2, PC_COM1, PC_COM2):
  pty                a new pseudo-terminal (the default); its path and a
                     stable link to it are printed on standard error
  pty:PATH           the same, plus a symbolic link PATH to it
  /dev/...           a host serial device; its line follows the UART
  tcp:HOST:PORT      a raw TCP connection, made again when dropped
  rfc2217:HOST:PORT  an RFC 2217 network serial server, made again when dropped
  loop               a loopback plug: what is sent comes back
  replay:FILE        a capture played back into the UART (:COM1 or :COM2 picks
                     whose received bytes)
  none               no UART at that address

Watching a link (a Y-cable on two ports is COM1 and COM2 as above):
  --tap=DEVICE       a pty for the host program to open instead of DEVICE
                     (its path and a stable link, crosstap/tap beside the COM
                     links, are printed); every byte forwarded both ways
  --tap=A,B          two wires joined both ways (device paths, pty:PATH,
                     tcp:HOST:PORT, rfc2217:HOST:PORT)
                     COM1 hears the device (A), COM2 the program (B); keys go
                     nowhere; the link's rate follows the program's pty

The environment, under the command line (which overrides it):
  PC_COM1, PC_COM2   the wires
  PC_COM1_CLOCK=N    as --clock1, --clock2
  PC_COM2_CLOCK=N
  PC_CAPTURE=FILE    as --capture
  PC_PACING=off      as --pacing=off
  PC_TAP=DEVICE      as --tap
  PC_LOAD=memory     every run from a copy of the executable in memory (SETUP
  PC_LOAD=file       writes the file in place); file: every run from the file
                     (default: SETUP from a copy, the monitor from its file)

Exit status:
  0      the program ended (ESC, a failed line setup, SIGTERM, SIGHUP, SIGINT)
  1      --help, --version or --list could not write its answer
  2      the start was refused: an option or setting that cannot be used, no
         terminal, or a terminal that cannot address its cursor; or a device
         refused the rate of a line (one line on standard error says which)
  128+N  a second signal N came before the first one was handled

See crosstap(1).
)";

}  // namespace

// Written with fputs, not as a printf format, so a percent sign added to the text would need no
// doubling. The caller picks the stream.
void print_usage(FILE* out) { fputs(kUsage, out); }

// The version is joined in as an argument and must be a string literal or another C string, so a
// build that defines the macro has to include the quotes.
void print_version(FILE* out) { fprintf(out, "crosstap %s\n", CROSSTAP_VERSION); }

int answer(void (*print)(FILE*), FILE* out) {
  print(out);
  if (fflush(out) == 0 && !ferror(out)) return 0;
  int err = errno;
  fprintf(stderr, "crosstap: cannot write the answer: %s\n", strerror(err ? err : EIO));
  return 1;
}

}  // namespace pc
