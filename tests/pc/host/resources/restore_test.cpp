// SPDX-License-Identifier: MIT
// Host problems met on the way are told once each, after the run.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "pc/host/resources/restore.h"

namespace {

// What report_host_problems() writes to standard error.
std::string reported() {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  int saved = dup(2);
  dup2(pipe_fds[1], 2);
  pc::report_host_problems();
  dup2(saved, 2);
  close(saved);
  close(pipe_fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(pipe_fds[0]);
  return out;
}

TEST(HostProblems, EachToldOnceWithTheDeviceAndWhy) {
  reported();  // what earlier tests in this process noted
  pc::note_host_problem("cannot restore", "/dev/ttyUSB0", EPERM);
  pc::note_host_problem("cannot restore", "/dev/ttyUSB0", EPERM);
  pc::note_host_problem("cannot set DTR and RTS of", "/dev/ttyS1", 0);
  EXPECT_EQ(reported(),
            "crosstap: cannot restore /dev/ttyUSB0: Operation not permitted\n"
            "crosstap: cannot set DTR and RTS of /dev/ttyS1\n");
  EXPECT_EQ(reported(), "");  // told once
}

}  // namespace
