// SPDX-License-Identifier: MIT
// Process entry: reads the command line, wires the machine from it and the
// environment, then runs the program with its own arguments.
//
// Order matters: closed standard descriptors are opened on /dev/null before
// anything else is opened, so that no wire can take descriptor 0, 1 or 2 and
// receive the console text or answer the setup dialog; a run that may write
// its own file is loaded into memory before anything else is taken (the first
// pass executes the copy at once; see memory_image.h), which also tells the
// own path; signal
// handling and the way out are in place before any host resource is taken;
// every setting is checked, and every wire made, before the program runs.
// A start that cannot go on says why in one line and ends with status 2; a
// command line that cannot be used says so before anything is taken.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "pc/video/console.h"
#include "pc/host/capture_writer.h"
#include "pc/host/io_thread.h"
#include "pc/host/memory_image.h"
#include "pc/host/options.h"
#include "pc/host/port_list.h"
#include "pc/board/machine.h"
#include "pc/pc.h"
#include "pc/video/terminal_renderer.h"
#include "pc/host/signals.h"
#include "pc/host/tap.h"
#include "pc/host/resources/restore.h"
#include "pc/host/terminal/user_terminal.h"
#include "pc/host/runtime_links.h"
#include "pc/host/terminal/terminal_fit.h"
#include "pc/host/terminal/terminfo.h"
#include "pc/host/title.h"
#include "pc/host/usage.h"
#include "pc/host/wiring.h"
#include "pc/host/wires/pty_wire.h"

namespace {

constexpr int kStartFailed = 2;

// Made once, never destroyed: a static destructor must not pull a wire or the
// I/O thread away from under an exit() that is still tearing down.
struct Host {
  pc::Wiring wiring;
  std::unique_ptr<pc::Tap> tap;  // PC_TAP: the ports hear its two directions
  std::unique_ptr<pc::CaptureWriter> capture;
  int terminal = -1;
  pc::HostIo* io = nullptr;
  std::shared_ptr<const pc::TerminalCodes> terminal_codes;  // the display's sequences, for the whole run
  pc::ScreenDisplay* display = nullptr;
  pc::TitledDisplay* titled = nullptr;  // the display with the window title over it
  pc::Machine* machine = nullptr;
};
Host* g_host = nullptr;

// PC_STATS=FILE: the machine's counters, written at the end (benchmarks).
void write_stats() {
  const char* path = getenv("PC_STATS");
  if (!path || !*path || !g_host->io) return;
  FILE* f = fopen(path, "w");
  if (!f) return pc::note_host_problem("PC_STATS: cannot write", path, errno);  // told after the run
  fprintf(f, "interrupt signals: %llu (%llu from the I/O thread), I/O thread turns: %llu, kicks written: %llu\n",
          static_cast<unsigned long long>(g_host->machine ? g_host->machine->signals_taken() : 0),
          static_cast<unsigned long long>(g_host->io->signals_sent()),
          static_cast<unsigned long long>(g_host->io->poll_turns()),
          static_cast<unsigned long long>(g_host->io->kick_writes()));
  fprintf(f, "waits woken by a quiet line: %llu read it themselves, %llu waited for its delivery (%llu not in time)\n",
          static_cast<unsigned long long>(g_host->io->line_reads()),
          static_cast<unsigned long long>(g_host->io->line_wakes()),
          static_cast<unsigned long long>(g_host->io->line_wakes_missed()));
  if (fclose(f) != 0) pc::note_host_problem("PC_STATS: cannot write", path, errno);
}

// The orderly part of the way out; terminals and links follow (pc::teardown).
void stop_host() {
  if (g_host->titled) g_host->titled->flush();
  if (g_host->machine) g_host->machine->finish_sending();
  if (g_host->io) g_host->io->stop();
  write_stats();
}

// Once the terminal is the user's again: a capture that stopped early says
// so, and each time a line went away (and came back) is told, one line each.
void at_exit() {
  pc::teardown();
  if (g_host->capture && !g_host->capture->failure().empty())
    fprintf(stderr, "%s: %s\n", pc::setting_name(pc::Setting::Capture).c_str(), g_host->capture->failure().c_str());
  if (g_host->io)
    for (const std::string& line : g_host->io->line_log().report()) fprintf(stderr, "%s\n", line.c_str());
  for (int i = 0; g_host->machine && i < 2; ++i)
    if (const pc::Uart* uart = g_host->machine->uart(i); uart && uart->line_left_unset())
      fprintf(stderr,
              "crosstap: the program never set COM%d's line: its stored rate is not one it can program (SETUP "
              "shows it); store one of its own, and give the line's rate with --rate=RATE\n",
              i + 1);
  // A device that would not take its rate ended the run as a wiring error does.
  for (auto& wire : g_host->wiring.com)
    if (wire && wire->line_refused()) {
      fflush(nullptr);
      _exit(kStartFailed);
    }
}

[[noreturn]] void refuse(const std::string& line) {
  fprintf(stderr, "%s\n", line.c_str());
  exit(kStartFailed);
}

// --tap, PC_TAP (the one place it is read): the link to watch, instead of
// the wires of COM1 and COM2.
void open_tap(std::string& error) {
  const char* value = pc::setting(pc::Setting::Tap);
  if (!value) return;
  const std::string name = pc::setting_name(pc::Setting::Tap);
  pc::TapParse parsed = pc::parse_tap(value);
  if (!parsed.ok()) refuse(name + ": " + parsed.error);
  for (pc::Setting com : {pc::Setting::Com1, pc::Setting::Com2})
    if (pc::setting(com))
      refuse(name + ": COM1 and COM2 hear the tap; " + pc::setting_name(com) + " cannot be set as well");
  g_host->tap = pc::Tap::open(parsed.value, error);
  if (!g_host->tap) refuse(name + ": " + error);
}

// The tap's ends, and the pty the host program is to open, as the COM
// links are printed.
void print_tap(pc::Tap& tap, const std::string& link) {
  if (pc::HostWire* pty = tap.program_pty()) {
    if (link.empty())
      fprintf(stderr, "tap: %s (for the program instead of %s)\n", pty->pty_path().c_str(), tap.end(0).describe().c_str());
    else
      fprintf(stderr, "tap: %s, linked as %s (for the program instead of %s)\n", pty->pty_path().c_str(), link.c_str(),
              tap.end(0).describe().c_str());
  }
  fprintf(stderr, "COM1 hears %s, COM2 hears %s; keys go nowhere\n", tap.end(0).describe().c_str(),
          tap.program_pty() ? "the program" : tap.end(1).describe().c_str());
}

void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) _exit(kStartFailed);  // nowhere to even say so
    if (null != fd) {  // not expected: fd is the lowest free descriptor
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fill_standard_descriptors();
  {
    pc::CommandLine line = pc::parse_command_line(argc, argv);
    if (!line.error.empty()) refuse(line.error);
    switch (line.asked) {
      case pc::Asked::Help: return pc::answer(pc::print_usage, stdout);
      case pc::Asked::Version: return pc::answer(pc::print_version, stdout);
      case pc::Asked::List: return pc::answer(pc::print_ports, stdout);
      case pc::Asked::Nothing: break;
    }
    pc::use_command_line(std::move(line));
  }
  // The program gets its own arguments only; the first pass of a copied run
  // executes the copy with all of them, to be read again there.
  int program_argc = int(pc::command_line().program_args.size()) - 1;
  char** program_argv = const_cast<char**>(pc::command_line().program_args.data());
  static std::string self;
  std::string error;
  if (!pc::load_program(argv, getenv("PC_LOAD"), pc::may_write_own_file(program_argc, program_argv), self, error))
    refuse(error);

  g_host = new Host;
  pc::install_signal_handlers();
  pc::console_screen();  // the console outlives the teardown run by exit()
  pc::set_teardown_hook(stop_host);
  atexit(at_exit);

  if (!pc::read_line_speeds(g_host->wiring, error)) refuse(error);
  open_tap(error);
  // With a tap, the wiring gives the pacing alone; the ports are the tap's.
  if (!pc::open_wiring(g_host->wiring, error, /*ports=*/!g_host->tap)) refuse(error);
  if (const char* path = pc::setting(pc::Setting::Capture)) {
    const std::string name = pc::setting_name(pc::Setting::Capture);
    if (!*path) refuse(name + ": \"\" names no file");
    std::string replayed[2];  // the capture never goes into a file being replayed
    for (int i = 0; i < 2; ++i)
      if (g_host->wiring.com[i]) replayed[i] = g_host->wiring.com[i]->source_file();
    // (a tap's ends replay nothing)
    g_host->capture = pc::CaptureWriter::open(path, error, replayed);
    if (!g_host->capture) refuse(name + ": " + error);
  }
  g_host->terminal = pc::open_controlling_terminal();
  if (g_host->terminal < 0 || !pc::take_terminal(g_host->terminal, "/dev/tty")) refuse("crosstap: no controlling terminal");
  // The keyboard gets a descriptor of its own that never blocks, so the I/O
  // thread cannot hang in a read when someone else took the byte first; the
  // display keeps a blocking one, so no frame is lost to a busy terminal.
  int keyboard = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (keyboard < 0 || !pc::take_terminal(keyboard, "/dev/tty")) refuse("crosstap: no controlling terminal");
  pc::set_signal_terminal(g_host->terminal);
  // One reading of the terminal's entry answers both questions the start asks.
  const pc::TerminalCapabilities terminal = pc::terminal_capabilities(getenv("TERM"));
  if (std::string why = pc::screen_refusal(getenv("TERM"), terminal); !why.empty()) refuse(why);
  g_host->terminal_codes = terminal.codes;
  pc::ask_for_size(g_host->terminal, pc::TextScreen::kCols, pc::TextScreen::kRows);
  pc::HostWire* wires[2] = {g_host->wiring.com[0].get(), g_host->wiring.com[1].get()};
  pc::HostWire* tap_pty = nullptr;
  if (pc::Tap* tap = g_host->tap.get()) {
    for (int i = 0; i < 2; ++i) wires[i] = tap->port(i);
    tap_pty = tap->program_pty();
  }
  pc::RuntimeLinks stable = pc::make_runtime_links(wires, tap_pty);
  if (!stable.note.empty()) fprintf(stderr, "%s\n", stable.note.c_str());
  for (int i = 0; i < 2; ++i) {
    if (!wires[i] || wires[i]->pty_path().empty()) continue;
    if (auto* pty = dynamic_cast<pc::PtyWire*>(wires[i]); pty && !pty->link().empty())
      stable.link[i] = pty->link();  // the user's own link (pty:PATH)
    if (stable.link[i].empty())
      fprintf(stderr, "COM%d: %s\n", i + 1, wires[i]->pty_path().c_str());
    else
      fprintf(stderr, "COM%d: %s, linked as %s\n", i + 1, wires[i]->pty_path().c_str(), stable.link[i].c_str());
  }
  if (pc::Tap* tap = g_host->tap.get()) print_tap(*tap, stable.tap);
  for (const std::string& note : g_host->wiring.notes) fprintf(stderr, "%s\n", note.c_str());
  fflush(stderr);

  g_host->io = new pc::HostIo(wires[0], wires[1], keyboard);
  if (!g_host->io->ok()) refuse(std::string("crosstap: cannot start the host I/O: ") + strerror(errno));
  if (auto& capture = g_host->capture) {
    std::string names[2];
    for (int i = 0; i < 2; ++i) {
      if (pc::HostWire* w = wires[i]) {
        names[i] = w->describe();
        w->set_event_sink(capture.get(), i);
      }
    }
    if (pc::Tap* tap = g_host->tap.get())  // the ends tell their going and coming back
      for (int i = 0; i < 2; ++i) tap->end(i).set_event_sink(capture.get(), i);
    capture->begin(names, pc::HostClock().now_ns());
    g_host->io->set_capture(capture.get());
  }
  g_host->io->set_tap(g_host->tap.get());
  g_host->io->set_key_charset(pc::glyphs_for_locale().keys());
  if (const termios* found = pc::saved_terminal(g_host->terminal)) g_host->io->set_key_erase(found->c_cc[VERASE]);
  pc::install_interrupt_handler();
  g_host->io->enable_async_delivery(pc::kInterruptSignal);  // this thread runs the program
  g_host->io->start();
  pc::set_signal_host(g_host->io);

  g_host->display = new pc::ScreenDisplay(g_host->terminal, pc::console_screen(),
                                          pc::ScreenDisplay::kDefaultIntervalNs, *g_host->terminal_codes);
  g_host->display->set_glyphs(pc::glyphs_for_locale());
  g_host->titled = new pc::TitledDisplay(*g_host->display, wires[0], wires[1]);
  g_host->titled->set_utf8(pc::glyphs_for_locale().is_utf8());
  g_host->titled->set_shown(terminal.title);
  g_host->titled->set_keys_nowhere(g_host->tap != nullptr);
  pc::console_attach(g_host->titled);
  pc::set_signal_display(g_host->display);

  pc::MachineConfig config;
  for (int i = 0; i < 2; ++i) config.com[i] = wires[i];
  config.pacing = g_host->wiring.pacing;
  for (int i = 0; i < 2; ++i) config.uart_clock[i] = g_host->wiring.clock[i], config.uart_rate[i] = g_host->wiring.rate[i];
  config.host = g_host->io;
  config.display = g_host->titled;
  if (g_host->capture) config.capture = &g_host->capture->ring();
  g_host->machine = new pc::Machine(config);

  program_argv[0] = self.data();
  dos_exit(program_main(program_argc, program_argv));
}
