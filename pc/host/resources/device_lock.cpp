// SPDX-License-Identifier: MIT
// UUCP lock files for the serial lines taken, and their removal on the way out.
#include "pc/host/resources/device_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace pc {

namespace {

constexpr size_t kMaxPath = 256;
constexpr int kSlots = 4;  // two lines, and room for one taken again while the other goes

// Claimed, then written, then published; unpublished before it is freed.
enum : int { kFree, kClaimed, kPublished };
struct Slot {
  std::atomic<int> state{kFree};
  char file[kMaxPath]{};
};
constinit Slot g_slots[kSlots];
constinit char g_folder[kMaxPath] = "/var/lock";

// Whether the bytes are a lock's text form (digits, spaces, a newline): a
// pid of three digits and its newline is four bytes too, and a binary pid
// made of such bytes would be over any pid the kernel gives.
bool text_form(const char* buf, ssize_t n) {
  for (ssize_t i = 0; i < n; ++i)
    if (!(buf[i] == ' ' || buf[i] == '\n' || (buf[i] >= '0' && buf[i] <= '9'))) return false;
  return true;
}

// The pid a lock file holds: ten ASCII digits (or fewer, space-padded), or
// the old binary form of four bytes; 0 when it holds neither.
// Async-signal-safe.
int holder_of(const char* file) {
  int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n == 4 && !text_form(buf, n)) {
    int pid;
    memcpy(&pid, buf, 4);
    return pid > 0 ? pid : 0;
  }
  long pid = 0;
  bool digits = false;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == ' ' && !digits) continue;
    if (buf[i] < '0' || buf[i] > '9') break;
    pid = pid * 10 + (buf[i] - '0');
    digits = true;
    if (pid > INT_MAX) return 0;
  }
  return digits ? int(pid) : 0;
}

bool alive(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// LCK.. and the base name of the device path leads to.
std::string lock_file(const char* path) {
  char real[PATH_MAX];
  const char* device = realpath(path, real) ? real : path;
  const char* base = strrchr(device, '/');
  return std::string(g_folder) + "/LCK.." + (base ? base + 1 : device);
}

// The lock made whole under a name of its own, then linked into place:
// 0 placed, else the errno of the failure (EEXIST: a lock is there).
int place(const std::string& file) {
  char own[kMaxPath + 32];
  snprintf(own, sizeof own, "%s/LTMP.%d", g_folder, int(getpid()));
  unlink(own);
  int fd = open(own, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  char text[16];
  int len = snprintf(text, sizeof text, "%10d\n", int(getpid()));
  bool written = write(fd, text, size_t(len)) == len;
  int err = errno;
  close(fd);
  int placed = written && link(own, file.c_str()) == 0 ? 0 : written ? errno : err;
  unlink(own);
  return placed;
}

int remember(const std::string& file) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed)) continue;
    strcpy(g_slots[i].file, file.c_str());
    g_slots[i].state.store(kPublished, std::memory_order_release);
    return i;
  }
  return -1;
}

// Removes the file if this process holds it. Async-signal-safe.
void remove_if_ours(const char* file) {
  if (holder_of(file) == int(getpid())) unlink(file);
}

}  // namespace

DeviceLock take_device_lock(const char* path) {
  DeviceLock lock;
  lock.file = lock_file(path);
  if (lock.file.size() >= kMaxPath) return lock;  // too long to remove on the way out: flock alone
  for (int attempt = 0; attempt < 2; ++attempt) {
    int err = place(lock.file);
    if (err == 0 || (err == EEXIST && holder_of(lock.file.c_str()) == int(getpid()))) {
      lock.slot = remember(lock.file);
      if (lock.slot < 0) {  // no room to remove it on the way out: better none
        remove_if_ours(lock.file.c_str());
        return lock;
      }
      lock.result = DeviceLock::Taken;
      return lock;
    }
    if (err != EEXIST) return lock;  // the folder cannot be written: flock alone
    int holder = holder_of(lock.file.c_str());
    if (holder > 0 && alive(holder)) {
      lock.result = DeviceLock::Held;
      lock.holder = holder;
      return lock;
    }
    unlink(lock.file.c_str());  // left by a program that is gone
  }
  lock.result = DeviceLock::Held;  // another program took it meanwhile
  lock.holder = holder_of(lock.file.c_str());
  return lock;
}

void release_device_lock(int slot) {
  if (slot < 0 || slot >= kSlots || g_slots[slot].state.load(std::memory_order_acquire) != kPublished) return;
  remove_if_ours(g_slots[slot].file);  // a way out meanwhile removes it again: nothing
  g_slots[slot].state.store(kFree, std::memory_order_release);
}

void remove_device_locks() {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == kPublished) remove_if_ours(s.file);
}

void set_device_lock_folder(const char* folder) {
  snprintf(g_folder, sizeof g_folder, "%s", folder);
}

}  // namespace pc
