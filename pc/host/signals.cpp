#include "pc/host/signals.h"

#include <signal.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>

#include "pc/board/machine.h"
#include "pc/host/io_thread.h"
#include "pc/video/terminal_renderer.h"
#include "pc/host/restore.h"

namespace pc {

namespace {

std::atomic<HostIo*> g_host{nullptr};
std::atomic<ScreenDisplay*> g_display{nullptr};
std::atomic<int> g_requests{0};

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Every other signal whose default action ends the process (with or without
// a core dump). The real-time ones are added at run time.
constexpr int kEnding[] = {SIGQUIT, SIGTRAP,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                           SIGXCPU, SIGXFSZ,  SIGPWR,  SIGSYS,  SIGSTKFLT, SIGIO};
struct sigaction g_former[NSIG];

void leave_screen() {
  if (ScreenDisplay* d = g_display.load()) d->leave();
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
}

void set_signal_host(HostIo* host) {
  g_host.store(host);
  if (host && g_requests.load() > 0) host->request_termination();
}

void set_signal_display(ScreenDisplay* display) { g_display.store(display); }

}  // namespace pc
