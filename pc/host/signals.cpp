// SPDX-License-Identifier: MIT
// Signals as the machine meets them: a request to end, a stop and a resume, a
// resize, and the fatal ones that must still give the terminal back.
#include "pc/host/signals.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "pc/board/machine.h"
#include "pc/host/io_thread.h"
#include "pc/video/terminal_renderer.h"
#include "pc/host/resources/restore.h"

namespace pc {

namespace {

std::atomic<HostIo*> g_host{nullptr};
std::atomic<ScreenDisplay*> g_display{nullptr};
std::atomic<int> g_terminal{-1};
std::atomic<int> g_requests{0};

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Every other signal whose default action ends the process (with or without
// a core dump). The real-time ones are added at run time.
constexpr int kEnding[] = {SIGQUIT, SIGTRAP,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                           SIGXCPU, SIGXFSZ,  SIGPWR,  SIGSYS,  SIGSTKFLT, SIGIO};
constexpr int kStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction g_former[NSIG];

// The user's terminal while it is given back (job control): the settings the
// program had on it, put on again when it comes back.
std::atomic<bool> g_given_back{false};
termios g_in_use;
bool g_have_in_use = false;
// The keyboard mode the machine put on the user's terminal, once it did: a
// stop from outside (SIGSTOP) runs no handler, and the shell that took the
// terminal meanwhile leaves it in its own line mode.
termios g_keyboard_mode;
std::atomic<bool> g_have_keyboard_mode{false};

// On a way out by signal: no frame after this one line (the program's
// thread may still be drawing while another thread ends the process).
void leave_screen() {
  if (ScreenDisplay* d = g_display.load()) {
    d->hold(true);
    d->leave();
  }
}

void on_termination(int sig) {
  if (g_requests.fetch_add(1) > 0) {
    leave_screen();
    emergency_teardown();
    _exit(128 + sig);
  }
  if (HostIo* h = g_host.load()) h->request_termination();
}

void on_interrupt(int) {
  int saved = errno;
  if (Machine* m = Machine::current()) m->on_signal();
  errno = saved;
}

void on_resize(int) {
  if (ScreenDisplay* d = g_display.load()) d->request_resize();
}

void on_fatal(int sig, siginfo_t* info, void*) {
  leave_screen();
  emergency_teardown();
  sigaction(sig, &g_former[sig], nullptr);
  // A fault comes back at once on return, now to the former handler (a
  // sanitizer's report, or the default action); a signal sent by kill() or
  // raise() (abort()) is raised again, to be taken once this handler returns.
  if (sig == SIGABRT || info->si_code <= 0) raise(sig);
}

void take_default_action(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);  // taken once this handler returns and unblocks it
}

// The host is put back, then the signal does what it always does (a core
// dump included), so the run ends as the sender meant.
void on_ending(int sig) {
  leave_screen();
  emergency_teardown();
  take_default_action(sig);
}

// ---- job control ----------------------------------------------------------------

void give_back_terminal() {
  if (g_given_back.exchange(true)) return;  // still given back from an earlier stop
  if (ScreenDisplay* d = g_display.load()) {
    d->hold(true);
    d->leave();
  }
  int fd = g_terminal.load();
  if (fd < 0) return;
  g_have_in_use = tcgetattr(fd, &g_in_use) == 0;
  if (const termios* found = saved_terminal(fd)) tcsetattr(fd, TCSANOW, found);
}

// Puts mode on the terminal as only a process in the foreground may: in the
// background the terminal stops the process first (SIGTTOU, at its default
// action for the call) and the call goes on once it is continued in the
// foreground. The terminal's own check, made as the call is made, leaves no
// moment between looking and setting.
void set_in_foreground(int fd, const termios& mode) {
  struct sigaction dfl {}, former;
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTTOU, &dfl, &former);
  sigset_t ttou, was;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_UNBLOCK, &ttou, &was);
  while (tcsetattr(fd, TCSANOW, &mode) != 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &was, nullptr);
  sigaction(SIGTTOU, &former, nullptr);
}

// Continued in the background (bg), the program stops again at once, as any
// program that needs its terminal does: the shell's fg then continues a
// stopped job, which it always tells with SIGCONT. (A job fg finds running
// it only gives the terminal, telling nobody: a program running on in the
// background would never hear of it.)
void take_terminal_again() {
  if (!g_given_back.exchange(false)) return;
  int fd = g_terminal.load();
  termios now;
  if (fd >= 0 && (g_have_in_use || tcgetattr(fd, &now) == 0)) set_in_foreground(fd, g_have_in_use ? g_in_use : now);
  if (ScreenDisplay* d = g_display.load()) {
    d->request_resize();  // the whole picture again, at the size the terminal has now
    d->hold(false);
  }
  if (HostIo* h = g_host.load()) h->wake_program();
}

// Stops the way the signal would, with the terminal given back first. The
// handler is put back for the next stop once the process goes on.
void on_stop(int sig) {
  int saved_errno = errno;
  give_back_terminal();
  struct sigaction mine;
  sigaction(sig, nullptr, &mine);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  raise(sig);  // stops here until SIGCONT
  sigprocmask(SIG_BLOCK, &just, nullptr);
  sigaction(sig, &mine, nullptr);
  take_terminal_again();
  errno = saved_errno;
}

// A stop from outside (SIGSTOP) gave nothing back, but whatever ran on the
// terminal meanwhile (the shell that reported the stop) changed its mode and
// drew over the picture: the keyboard mode goes on again and all is redrawn.
void on_continue(int) {
  int saved_errno = errno;
  int fd = g_terminal.load();
  bool foreground = fd < 0 || tcgetpgrp(fd) == getpgrp();
  if (g_given_back.load()) {
    take_terminal_again();
  } else if (foreground) {
    if (fd >= 0 && g_have_keyboard_mode.load(std::memory_order_acquire)) tcsetattr(fd, TCSANOW, &g_keyboard_mode);
    if (ScreenDisplay* d = g_display.load()) d->request_resize();
    if (HostIo* h = g_host.load()) h->wake_program();
  }
  errno = saved_errno;
}

void handle(int sig, void (*fn)(int), int flags, struct sigaction* former) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, former);
}

}  // namespace

// SA_RESTART: a read or write the signal lands in goes on; waits in poll end
// early, which every wait here allows for.
void install_interrupt_handler() { handle(kInterruptSignal, on_interrupt, SA_RESTART, nullptr); }

void install_signal_handlers() {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) handle(sig, on_termination, SA_RESTART, nullptr);
  handle(SIGWINCH, on_resize, SA_RESTART, nullptr);
  handle(SIGPIPE, SIG_IGN, 0, nullptr);
  for (int sig : kFatal) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(sig, &sa, &g_former[sig]);
  }
  for (int sig : kEnding) handle(sig, on_ending, SA_RESTART, nullptr);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) handle(sig, on_ending, SA_RESTART, nullptr);
  // One stop at a time: a second stop signal waits until the first is over.
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  sigemptyset(&stop.sa_mask);
  for (int sig : kStops) sigaddset(&stop.sa_mask, sig);
  stop.sa_flags = SA_RESTART;
  for (int sig : kStops) sigaction(sig, &stop, nullptr);
  handle(SIGCONT, on_continue, SA_RESTART, nullptr);
}

void set_signal_host(HostIo* host) {
  g_host.store(host);
  if (host && g_requests.load() > 0) host->request_termination();
}

void set_signal_display(ScreenDisplay* display) { g_display.store(display); }

void set_signal_terminal(int fd) { g_terminal.store(fd); }

void set_signal_keyboard_mode(const termios& mode) {
  if (g_have_keyboard_mode.load()) return;  // set once: a handler may be reading it
  g_keyboard_mode = mode;
  g_have_keyboard_mode.store(true, std::memory_order_release);
}

}  // namespace pc
