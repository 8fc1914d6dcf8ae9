// SPDX-License-Identifier: MIT
// What the start makes of a capture or replay path that is no regular file:
// one line, status 2, and never a wait in open().
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_test_util.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("crosstap-cap-start-" + std::to_string(getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directory(path);
  }
  ~Folder() { fs::remove_all(path); }
};

// A FIFO nobody holds open would keep open() waiting for good (and the
// signals that end the start at that stage with it); a device hands out
// bytes without end.
TEST(CaptureStart, WhatIsNoRegularFileIsRefusedAtOnce) {
  Folder dir;
  const std::string fifo = (dir.path / "f").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string setting, line;
  } rows[] = {
      {"PC_CAPTURE=" + fifo, "PC_CAPTURE: cannot write into " + fifo + ": it is a FIFO, not a regular file"},
      {"PC_CAPTURE=/dev/zero", "PC_CAPTURE: cannot write into /dev/zero: it is a device, not a regular file"},
      {"PC_CAPTURE=" + dir.path.string(),
       "PC_CAPTURE: cannot write into " + dir.path.string() + ": it is a folder, not a regular file"},
      {"PC_COM1=replay:" + fifo, "PC_COM1: cannot replay " + fifo + ": it is a FIFO, not a regular file"},
      {"PC_COM2=replay:/dev/zero:COM1", "PC_COM2: cannot replay /dev/zero: it is a device, not a regular file"},
  };
  for (const Row& row : rows) {
    host_test::Run r = host_test::run({CROSSTAP_EXE}, {row.setting}, false, 5000);
    EXPECT_EQ(r.status, 2) << row.setting;
    EXPECT_EQ(r.err, row.line + "\n");
  }
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays as it was";
}

// /dev/null throws the capture away; the start goes on to the terminal
// (there is none here), so the capture was taken.
TEST(CaptureStart, DevNullIsTaken) {
  host_test::Run r = host_test::run({CROSSTAP_EXE}, {"PC_CAPTURE=/dev/null", "PC_COM1=loop", "PC_COM2=none"}, true);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "crosstap: no controlling terminal\n");
}

}  // namespace
