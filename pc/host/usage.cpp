// SPDX-License-Identifier: MIT
// The answers to --help and --version, given before the program starts.
#include "pc/host/usage.h"

#include <sys/stat.h>

#include <cstring>

#ifndef CROSSTAP_VERSION
#define CROSSTAP_VERSION "unknown"
#endif

namespace pc {

namespace {

constexpr const char* kUsage = R"(Usage: crosstap [SETUP]
       crosstap --help | -h | --version | -V

Watch and talk to two serial lines at once on one 80x25 screen: COM1's bytes
as hexadecimal pairs in the top window, COM2's as characters in the bottom one.
Keys typed go out of one port. The program is an old PC program; it runs on a
small emulated PC whose serial lines are wired to the host as set below.

  SETUP     show and change the line settings of both ports (baud, parity,
            data bits, stop bits), then start the monitor. The settings live
            in the executable itself, so SETUP needs write permission on it.
            Any other argument, or none, starts the monitor with the stored
            settings.

Keys:
  any key   sent out of the send port (COM2 at start)
  TAB       switch the send port between COM2 and COM1, then send TAB there
  ESC       close both ports, clear the screen, end
  Control-C sent as byte 3, like any other key

Wiring, from the environment (PC_COM1 and PC_COM2 take the same values):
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

Watching a link (a Y-cable on two ports is PC_COM1 and PC_COM2 as above):
  PC_TAP=DEVICE      a pty for the host program to open instead of DEVICE
                     (its path and a stable link, crosstap/tap beside the COM
                     links, are printed); every byte forwarded both ways
  PC_TAP=A,B         two wires joined both ways (device paths, pty:PATH,
                     tcp:HOST:PORT, rfc2217:HOST:PORT)
                     COM1 hears the device (A), COM2 the program (B); keys go
                     nowhere; the link's rate follows the program's pty

  PC_PACING=off      bytes cross the wires as fast as the host moves them
                     (default on: no faster than the programmed line rate)
  PC_COM1_CLOCK=N    the port's UART clock, N times 1.8432 MHz (1 to 64,
  PC_COM2_CLOCK=N    default 1), as on fast serial cards: the line runs at N
                     times the program's rate (19200 is 57600 at N=3; 38400
                     is 115200 at 3, 230400 at 6, 460800 at 12, 921600 at 24)
  PC_CAPTURE=FILE    record everything crossing both lines in FILE, on one
                     timeline (a text file; README shows its format)
  PC_LOAD=memory     every run from a copy of the executable in memory (SETUP
  PC_LOAD=file       writes the file in place); file: every run from the file
                     (default: SETUP from a copy, the monitor from its file)

Exit status:
  0      the program ended (ESC, a failed line setup, SIGTERM, SIGHUP, SIGINT)
  2      the start was refused: a setting that cannot be used, no terminal, or
         a terminal that cannot address its cursor; or a device refused the
         rate of a line (one line on standard error says which)
  128+N  a second signal N came before the first one was handled

See crosstap(1).
)";

}  // namespace

Asked asked_of_machine(int argc, char** argv) {
  if (argc < 2) return Asked::Nothing;
  const char* a = argv[1];
  if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) return Asked::Help;
  if (strcmp(a, "--version") == 0 || strcmp(a, "-V") == 0) return Asked::Version;
  return Asked::Nothing;
}

// A serial device named where picocom or tio take it: under /dev/, or a
// character device named any other way.
bool looks_like_device(const char* a) {
  struct stat st;
  return strncmp(a, "/dev/", 5) == 0 || (strchr(a, '/') && stat(a, &st) == 0 && S_ISCHR(st.st_mode));
}

std::vector<std::string> argument_hints(int argc, char** argv) {
  std::vector<std::string> hints;
  for (int i = 1; i < argc && hints.size() < 2; ++i) {
    if (!looks_like_device(argv[i])) continue;
    std::string port = "PC_COM" + std::to_string(hints.size() + 1);
    hints.push_back(std::string("crosstap: the argument ") + argv[i] + " is not a wire (arguments are ignored); use " +
                    port + "=" + argv[i]);
  }
  return hints;
}

void print_usage(FILE* out) { fputs(kUsage, out); }

void print_version(FILE* out) { fprintf(out, "crosstap %s\n", CROSSTAP_VERSION); }

}  // namespace pc
