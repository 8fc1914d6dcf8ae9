// SPDX-License-Identifier: MIT
// UUCP lock files in a lock folder of the test's own, with live and stale
// holders, and a device wire that honours them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pc/host/resources/device_lock.h"
#include "pc/host/wires/device_wire.h"
#include "tests/support/host_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string hdb(int pid) {
  char text[16];
  snprintf(text, sizeof text, "%10d\n", pid);
  return text;
}

// The pid of a process that has ended (and been reaped): nobody's.
int gone_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return int(child);
}

class DeviceLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/crosstap-locks-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder_ = dir;
    pc::set_device_lock_folder(folder_.c_str());
    fs::create_directory(folder_ + "/dev");
    device_ = folder_ + "/dev/ttyUSB7";
    write_text(device_, "");
    lock_ = folder_ + "/LCK..ttyUSB7";
  }
  void TearDown() override {
    pc::set_device_lock_folder("/var/lock");
    fs::remove_all(folder_);
  }
  std::string folder_, device_, lock_;
};

TEST_F(DeviceLocks, TakenWrittenAndRemoved) {
  pc::DeviceLock lock = pc::take_device_lock(device_.c_str());
  ASSERT_EQ(lock.result, pc::DeviceLock::Taken);
  EXPECT_EQ(lock.file, lock_);
  EXPECT_EQ(read_text(lock_), hdb(getpid())) << "ten digits and a newline";
  EXPECT_EQ(fs::status(lock_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  pc::release_device_lock(lock.slot);
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1) << "no file of ours left";
}

TEST_F(DeviceLocks, AnotherNameOfTheDeviceLocksTheSame) {
  std::string link = folder_ + "/by-id-usb-board";
  fs::create_symlink(device_, link);
  pc::DeviceLock lock = pc::take_device_lock(link.c_str());
  ASSERT_EQ(lock.result, pc::DeviceLock::Taken);
  EXPECT_EQ(lock.file, lock_) << "named after the device the link leads to";
  pc::release_device_lock(lock.slot);
}

// Whoever wrote the lock: a live process keeps the line, one that is gone
// left it behind.
TEST_F(DeviceLocks, LiveAndStaleHolders) {
  struct Case {
    const char* what;
    std::string content;
    pc::DeviceLock::Result result;
    int holder = 0;  // 0: the live one
  };
  const int live = int(getppid());
  int four = live;
  const Case cases[] = {
      {"a live holder", hdb(live), pc::DeviceLock::Held},
      {"a live holder, unpadded", std::to_string(live) + "\n", pc::DeviceLock::Held},
      // Four bytes as the binary form is, but text: a pid of three digits
      // and its newline (init's here, alive whoever asks).
      {"a live holder of three digits", "  1\n", pc::DeviceLock::Held, 1},
      {"a live holder, the binary form", std::string(reinterpret_cast<const char*>(&four), 4), pc::DeviceLock::Held},
      {"a holder that is gone", hdb(gone_pid()), pc::DeviceLock::Taken},
      {"no pid at all", "garbage\n", pc::DeviceLock::Taken},
      {"empty", "", pc::DeviceLock::Taken},
  };
  for (const Case& c : cases) {
    write_text(lock_, c.content);
    pc::DeviceLock lock = pc::take_device_lock(device_.c_str());
    EXPECT_EQ(lock.result, c.result) << c.what;
    if (c.result == pc::DeviceLock::Held) {
      EXPECT_EQ(lock.holder, c.holder ? c.holder : live) << c.what;
      EXPECT_EQ(read_text(lock_), c.content) << c.what << ": left as it was";
    } else {
      EXPECT_EQ(read_text(lock_), hdb(getpid())) << c.what << ": ours now";
      pc::release_device_lock(lock.slot);
    }
    fs::remove(lock_);
  }
}

TEST_F(DeviceLocks, TheWayOutRemovesOnlyOurOwn) {
  pc::DeviceLock lock = pc::take_device_lock(device_.c_str());
  ASSERT_EQ(lock.result, pc::DeviceLock::Taken);
  pc::remove_device_locks();
  EXPECT_FALSE(fs::exists(lock_));
  write_text(lock_, hdb(int(getppid())));  // another program's since
  pc::remove_device_locks();
  EXPECT_EQ(read_text(lock_), hdb(int(getppid()))) << "not ours to remove";
  pc::release_device_lock(lock.slot);
  EXPECT_TRUE(fs::exists(lock_));
}

TEST_F(DeviceLocks, AFolderThatCannotBeWrittenLeavesFlockAlone) {
  pc::set_device_lock_folder((folder_ + "/no-such-folder").c_str());
  EXPECT_EQ(pc::take_device_lock(device_.c_str()).result, pc::DeviceLock::Unused);
  if (geteuid() != 0) {  // root writes whatever the mode says
    fs::create_directory(folder_ + "/closed");
    fs::permissions(folder_ + "/closed", fs::perms::owner_read | fs::perms::owner_exec);
    pc::set_device_lock_folder((folder_ + "/closed").c_str());
    EXPECT_EQ(pc::take_device_lock(device_.c_str()).result, pc::DeviceLock::Unused);
  }
}

// The wire on a real pty: refused while a live program holds the lock, the
// holder's pid told; taken over a stale lock, and its own removed with it.
TEST_F(DeviceLocks, ADeviceWireHonoursThem) {
  host_test::PtyPair device;
  ASSERT_GE(device.slave, 0);
  std::string lock = folder_ + "/LCK.." + fs::path(device.slave_path).filename().string();
  write_text(lock, hdb(int(getppid())));
  std::string reason;
  EXPECT_EQ(pc::DeviceWire::open(device.slave_path, reason), nullptr);
  EXPECT_EQ(reason, device.slave_path + " is in use by another program (pid " + std::to_string(getppid()) + ", " +
                        lock + ")");
  write_text(lock, hdb(gone_pid()));
  {
    auto wire = pc::DeviceWire::open(device.slave_path, reason);
    ASSERT_NE(wire, nullptr) << reason;
    EXPECT_EQ(read_text(lock), hdb(getpid()));
  }
  EXPECT_FALSE(fs::exists(lock)) << "removed with the wire";
}

}  // namespace
