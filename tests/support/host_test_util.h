// SPDX-License-Identifier: MIT
// Small helpers for the tests of the machine's host side: a pty pair, the
// monotonic clock, running a peer or the built program and reading its
// standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/board/clock.h"

extern char** environ;

namespace host_test {

inline uint64_t now_ns() { return pc::monotonic_ns(); }
inline uint64_t ms(uint64_t n) { return n * 1'000'000u; }

// A pty pair made by the test itself: the test plays the far end on master.
struct PtyPair {
  int master = -1, slave = -1;
  std::string slave_path;
  PtyPair() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0) {
      slave_path = name;
      slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  ~PtyPair() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
};

struct Run {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
};

// Runs argv with extra environment entries (NAME=VALUE; PC_* of the test's own
// environment are left out), standard input and output on /dev/null, standard
// error captured. new_session: without a controlling terminal. Killed after
// timeout_ms.
inline Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool new_session = false,
               int timeout_ms = 10000) {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p)
    if (std::string(*p).rfind("PC_", 0) != 0) e.push_back(*p);
  e.insert(e.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);

  int pipefd[2];
  Run r;
  if (pipe2(pipefd, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  if (new_session) posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, &at, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return r;
  }
  uint64_t deadline = now_ns() + ms(uint64_t(timeout_ms));
  char buf[512];
  for (;;) {
    pollfd p{pipefd[0], POLLIN, 0};
    uint64_t now = now_ns();
    if (now >= deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&p, 1, int((deadline - now) / 1'000'000u) + 1) <= 0) continue;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, size_t(n));
  }
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace host_test
