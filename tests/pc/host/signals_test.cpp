// The built program in a terminal of its own (a pty) ended by a signal: the
// terminal is put back as it was found, whatever the signal.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "host_test_util.h"

namespace {

using host_test::ms;
using host_test::now_ns;

struct Row {
  int sig;
  const char* what;
};

class EndedBySignal : public ::testing::TestWithParam<Row> {};

// Waits until the program has put its terminal into keyboard mode.
bool keyboard_mode(int master, pid_t pid) {
  char buf[4096];
  uint64_t deadline = now_ns() + ms(10000);
  while (now_ns() < deadline) {
    termios t;
    if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON)) return true;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof buf) <= 0) return false;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
  }
  return false;
}

TEST_P(EndedBySignal, TerminalPutBack) {
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("PC_COM1", "loop", 1);
    setenv("PC_COM2", "loop", 1);
    setenv("TERM", "xterm", 1);  // whatever the test runs under, a terminal the monitor can draw on
    execl(CROSSTAP_EXE, CROSSTAP_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  termios before;
  ASSERT_EQ(tcgetattr(master, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(keyboard_mode(master, pid)) << "the program did not reach its key wait";

  kill(pid, GetParam().sig);
  // Keep reading so a final frame never blocks on a full terminal.
  int st = 0;
  uint64_t deadline = now_ns() + ms(10000);
  char buf[4096];
  while (waitpid(pid, &st, WNOHANG) == 0 && now_ns() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof buf) < 0) {
      // EIO once the program's side is closed; waitpid tells the rest.
    }
  }
  termios after;
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << GetParam().what;
  EXPECT_EQ(after.c_iflag, before.c_iflag) << GetParam().what;
  EXPECT_EQ(after.c_oflag, before.c_oflag) << GetParam().what;
  if (GetParam().sig == SIGTERM || GetParam().sig == SIGHUP || GetParam().sig == SIGINT) {
    ASSERT_TRUE(WIFEXITED(st)) << "ends through the program's own way out";
    EXPECT_EQ(WEXITSTATUS(st), 0);
  } else {
    EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0))
        << "a fatal signal still ends the run as a failure";
  }
  close(master);
}

INSTANTIATE_TEST_SUITE_P(Table, EndedBySignal,
                         ::testing::Values(Row{SIGTERM, "SIGTERM"}, Row{SIGHUP, "SIGHUP"}, Row{SIGINT, "SIGINT"},
                                           Row{SIGSEGV, "SIGSEGV"}, Row{SIGABRT, "SIGABRT"}));

}  // namespace
