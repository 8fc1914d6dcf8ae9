// SPDX-License-Identifier: MIT
// The built program in a terminal of its own (a pty) ended by a signal: the
// terminal is put back as it was found, whatever the signal.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/host_test_util.h"

namespace {

using host_test::ms;
using host_test::now_ns;

struct Row {
  int sig;
  const char* what;
  enum { Termination, Fatal, Ends, EndsWithCore } kind;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

// Core dumps go to a file in the working folder ("core"): only then can a
// test see one. A sanitizer build turns them off itself.
bool cores_to_file() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  FILE* f = fopen("/proc/sys/kernel/core_pattern", "r");
  if (!f) return false;
  char pattern[256] = {};
  bool plain = fgets(pattern, sizeof pattern, f) && pattern[0] != '|';
  fclose(f);
  return plain;
#endif
}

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
  char folder[] = "/tmp/crosstap-signal-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  int go[2];  // the program starts once the terminal's settings are read
  ASSERT_EQ(pipe(go), 0);
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(125);
    close(go[0]);
    // A dump, if the signal makes one, lands in a folder of its own.
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (GetParam().kind == Row::EndsWithCore) setrlimit(RLIMIT_CORE, &unlimited);
    if (chdir(folder) != 0) _exit(126);
    setenv("PC_COM1", "loop", 1);
    setenv("PC_COM2", "loop", 1);
    setenv("TERM", "xterm", 1);  // whatever the test runs under, a terminal the monitor can draw on
    execl(CROSSTAP_EXE, CROSSTAP_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  termios before;
  ASSERT_EQ(tcgetattr(master, &before), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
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
  switch (GetParam().kind) {
    case Row::Termination:
      ASSERT_TRUE(WIFEXITED(st)) << "ends through the program's own way out";
      EXPECT_EQ(WEXITSTATUS(st), 0);
      break;
    case Row::Fatal:
      EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0))
          << "a fatal signal still ends the run as a failure";
      break;
    case Row::Ends:
    case Row::EndsWithCore:
      ASSERT_TRUE(WIFSIGNALED(st)) << GetParam().what << " takes its default action";
      EXPECT_EQ(WTERMSIG(st), GetParam().sig);
      if (GetParam().kind == Row::EndsWithCore && cores_to_file()) {
        EXPECT_TRUE(WCOREDUMP(st)) << GetParam().what << " still dumps core";
      }
      break;
  }
  std::filesystem::remove_all(folder);  // with any core file in it
  close(master);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndedBySignal,
    ::testing::Values(Row{SIGTERM, "SIGTERM", Row::Termination}, Row{SIGHUP, "SIGHUP", Row::Termination},
                      Row{SIGINT, "SIGINT", Row::Termination}, Row{SIGSEGV, "SIGSEGV", Row::Fatal},
                      Row{SIGABRT, "SIGABRT", Row::Fatal}, Row{SIGQUIT, "SIGQUIT", Row::EndsWithCore},
                      Row{SIGUSR1, "SIGUSR1", Row::Ends}, Row{SIGUSR2, "SIGUSR2", Row::Ends},
                      Row{SIGALRM, "SIGALRM", Row::Ends}, Row{SIGVTALRM, "SIGVTALRM", Row::Ends},
                      Row{SIGPROF, "SIGPROF", Row::Ends}, Row{SIGXCPU, "SIGXCPU", Row::EndsWithCore},
                      Row{SIGXFSZ, "SIGXFSZ", Row::EndsWithCore}, Row{SIGPWR, "SIGPWR", Row::Ends},
                      Row{SIGSYS, "SIGSYS", Row::EndsWithCore}, Row{SIGTRAP, "SIGTRAP", Row::EndsWithCore},
                      Row{SIGIO, "SIGIO", Row::Ends}, Row{SIGSTKFLT, "SIGSTKFLT", Row::Ends},
                      Row{SIGRTMIN + 2, "SIGRTMIN+2", Row::Ends}, Row{SIGRTMAX, "SIGRTMAX", Row::Ends}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        if (isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

}  // namespace
