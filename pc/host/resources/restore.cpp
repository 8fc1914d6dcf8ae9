// SPDX-License-Identifier: MIT
// The registry of taken terminals, links and the run's folder, and the one
// way out that puts them back.
#include "pc/host/resources/restore.h"

#include "pc/host/resources/device_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pc {

namespace {

constexpr int kMaxTerminals = 8;
constexpr int kMaxLinks = 8;
constexpr size_t kMaxPath = 4096;
constexpr int kMaxProblems = 8;
constexpr size_t kMaxLine = 1024;  // a long path and a hint fit
constexpr size_t kMaxName = 120;

// A slot is in use while fd (or used) is published; a signal handler reads
// only published slots. A terminal slot is claimed before it is written, so
// the program's thread and the I/O thread (a device taken again) never
// write the same one.
//
// Every slot is initialised in full and constinit: the tables are then laid
// out by the link, and a page of them is memory only once a slot on it is
// used (a start-up pass that set each slot's flag would take every page).
struct SavedTerminal {
  std::atomic<int> fd{-1};
  std::atomic<bool> claimed{false};
  termios settings{};
  char name[kMaxName]{};
};
struct Problem {
  std::atomic<bool> used{false};
  char line[kMaxLine]{};
  size_t length = 0;
};
struct Link {
  std::atomic<bool> used{false};
  char path[kMaxPath]{};
  char target[kMaxPath]{};  // what the link led to when made
};

constinit SavedTerminal g_terminals[kMaxTerminals];
constinit Link g_links[kMaxLinks];
constinit Problem g_problems[kMaxProblems];
std::atomic<int> g_problem_count{0};

std::atomic<void (*)()> g_hook{nullptr};
std::atomic<bool> g_torn_down{false};

SavedTerminal* find_terminal(int fd) {
  for (auto& t : g_terminals)
    if (t.fd.load(std::memory_order_acquire) == fd) return &t;
  return nullptr;
}

// Appends text to a fixed line, cut at its end: no allocation, no stdio.
void append(char* line, size_t& length, const char* text) {
  while (*text && length + 1 < kMaxLine) line[length++] = *text++;
}

void copy_name(char* to, const char* name) {
  size_t n = strnlen(name, kMaxName - 1);
  memcpy(to, name, n);
  to[n] = 0;
}

// Puts one terminal back; a refusal (not a vanished device) is a problem.
void restore(SavedTerminal& t, int fd) {
  if (tcsetattr(fd, TCSANOW, &t.settings) == 0) return;
  int error = errno;
  if (error != EIO && error != EBADF && error != ENXIO) note_host_problem("cannot restore", t.name, error);
}

// Removes the link only while it is still the one made: a file or another
// link put there since is someone else's. Async-signal-safe.
void unlink_if_ours(const Link& l) {
  char now[kMaxPath];
  ssize_t n = readlink(l.path, now, sizeof now - 1);
  if (n < 0) return;
  now[n] = 0;
  if (strcmp(now, l.target) == 0) unlink(l.path);
}

}  // namespace

void note_host_problem(const char* what, const char* name, int error, const char* hint) {
  int i = g_problem_count.fetch_add(1);
  if (i >= kMaxProblems) return;
  Problem& p = g_problems[i];
  p.length = 0;
  append(p.line, p.length, "crosstap: ");
  append(p.line, p.length, what);
  append(p.line, p.length, " ");
  append(p.line, p.length, name);
  if (const char* why = error ? strerrordesc_np(error) : nullptr) {  // a constant text: no locale, no allocation
    append(p.line, p.length, ": ");
    append(p.line, p.length, why);
  }
  if (hint) {
    append(p.line, p.length, " (");
    append(p.line, p.length, hint);
    append(p.line, p.length, ")");
  }
  p.line[p.length++] = '\n';
  for (int j = 0; j < i; ++j)
    if (g_problems[j].used.load(std::memory_order_acquire) && g_problems[j].length == p.length &&
        memcmp(g_problems[j].line, p.line, p.length) == 0)
      return;  // said already
  p.used.store(true, std::memory_order_release);
}

void report_host_problems() {
  for (auto& p : g_problems) {
    if (!p.used.exchange(false)) continue;
    if (write(2, p.line, p.length) < 0) {
      // Nowhere left to say it.
    }
  }
  g_problem_count.store(0);  // told: the table is free for what comes after
}

bool take_terminal(int fd, const char* name) {
  if (fd < 0) return false;
  if (find_terminal(fd)) return true;
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  for (auto& slot : g_terminals) {
    bool free = false;
    if (!slot.claimed.compare_exchange_strong(free, true, std::memory_order_acquire)) continue;
    slot.settings = t;
    copy_name(slot.name, name);
    slot.fd.store(fd, std::memory_order_release);
    return true;
  }
  return false;
}

const termios* saved_terminal(int fd) {
  SavedTerminal* t = fd < 0 ? nullptr : find_terminal(fd);
  return t ? &t->settings : nullptr;
}

void release_terminal(int fd) {
  SavedTerminal* t = fd < 0 ? nullptr : find_terminal(fd);
  if (!t) return;
  restore(*t, fd);
  t->fd.store(-1, std::memory_order_release);
  t->claimed.store(false, std::memory_order_release);
}

void restore_terminals() {
  for (int i = kMaxTerminals - 1; i >= 0; --i) {
    int fd = g_terminals[i].fd.load(std::memory_order_acquire);
    if (fd >= 0) restore(g_terminals[i], fd);
  }
}

namespace {

bool fits(const char* path) { return strlen(path) < kMaxPath; }

}  // namespace

bool register_link(const char* path, const char* target) {
  if (!fits(path) || !fits(target)) return false;
  for (auto& l : g_links) {
    if (l.used.load(std::memory_order_acquire)) continue;
    strcpy(l.path, path);
    strcpy(l.target, target);
    l.used.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void remove_link(const char* path) {
  for (auto& l : g_links) {
    if (!l.used.load(std::memory_order_acquire) || strcmp(l.path, path) != 0) continue;
    unlink_if_ours(l);
    l.used.store(false, std::memory_order_release);
  }
}

namespace {

struct Folder {
  std::atomic<bool> used{false};
  char path[kMaxPath]{};
  char lock[kMaxPath]{};
};
constinit Folder g_folder;

void remove_folder() {
  if (!g_folder.used.load(std::memory_order_acquire)) return;
  unlink(g_folder.lock);  // while the lock is still held: no other run takes it meanwhile
  rmdir(g_folder.path);   // fails, as it should, when another run put its lock in since
}

}  // namespace

void remove_links() {
  for (auto& l : g_links)
    if (l.used.load(std::memory_order_acquire)) unlink_if_ours(l);
  remove_folder();
}

bool register_folder(const char* folder, const char* lock_file) {
  if (!fits(folder) || !fits(lock_file) || g_folder.used.load()) return false;
  strcpy(g_folder.path, folder);
  strcpy(g_folder.lock, lock_file);
  g_folder.used.store(true, std::memory_order_release);
  return true;
}

namespace {

std::atomic<int> g_farewell_fd{-1};
std::atomic<const char*> g_farewell{nullptr};

void say_farewell() {
  int fd = g_farewell_fd.load();
  const char* text = g_farewell.load();
  if (fd < 0 || !text) return;
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= size_t(n);
  }
}

}  // namespace

void set_terminal_farewell(int fd, const char* text) {
  g_farewell.store(text);
  g_farewell_fd.store(fd);
}

void set_teardown_hook(void (*hook)()) { g_hook.store(hook); }

void teardown() {
  if (g_torn_down.exchange(true)) return;
  if (auto hook = g_hook.load()) hook();
  emergency_teardown();
}

// The part that is async-signal-safe, and the end of the orderly way out.
void emergency_teardown() {
  say_farewell();
  restore_terminals();
  remove_links();
  remove_device_locks();
  report_host_problems();
}

}  // namespace pc
