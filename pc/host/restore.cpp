/*
 * Keeps terminal settings and link paths in fixed tables and undoes both on the way out. Taking a
 * terminal or registering a link fills a free slot, then publishes it through its atomic; the
 * restoring functions act on published slots only. The orderly way out runs the hook before them,
 * the emergency one goes straight to them.
 */
#include "pc/host/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace pc {

namespace {

constexpr int kMaxTerminals = 8;
constexpr int kMaxLinks = 4;
constexpr size_t kMaxPath = 4096;

// A slot is in use while fd (or used) is published; a signal handler reads
// only published slots.
struct SavedTerminal {
  std::atomic<int> fd{-1};
  termios settings;
};
struct Link {
  std::atomic<bool> used{false};
  char path[kMaxPath];
};

SavedTerminal g_terminals[kMaxTerminals];
Link g_links[kMaxLinks];

std::atomic<void (*)()> g_hook{nullptr};
std::atomic<bool> g_torn_down{false};

SavedTerminal* find_terminal(int fd) {
  for (auto& t : g_terminals)
    if (t.fd.load(std::memory_order_acquire) == fd) return &t;
  return nullptr;
}

}  // namespace

bool take_terminal(int fd) {
  if (fd < 0) return false;
  if (find_terminal(fd)) return true;
  // A free slot holds -1, so the same search finds one; a negative fd, refused above, would match
  // it too.
  SavedTerminal* slot = find_terminal(-1);
  termios t;
  if (!slot || tcgetattr(fd, &t) != 0) return false;
  slot->settings = t;
  // Stored last, so a reader that sees the fd also sees its settings.
  slot->fd.store(fd, std::memory_order_release);
  return true;
}

const termios* saved_terminal(int fd) {
  SavedTerminal* t = fd < 0 ? nullptr : find_terminal(fd);
  return t ? &t->settings : nullptr;
}

void release_terminal(int fd) {
  SavedTerminal* t = fd < 0 ? nullptr : find_terminal(fd);
  if (!t) return;
  tcsetattr(fd, TCSANOW, &t->settings);
  t->fd.store(-1, std::memory_order_release);
}

void restore_terminals() {
  for (int i = kMaxTerminals - 1; i >= 0; --i) {
    int fd = g_terminals[i].fd.load(std::memory_order_acquire);
    if (fd >= 0) tcsetattr(fd, TCSANOW, &g_terminals[i].settings);
  }
}

bool register_link(const char* path) {
  size_t len = strlen(path);
  // The terminating zero needs a byte: 4095 characters fit, 4096 do not.
  if (len >= kMaxPath) return false;
  for (auto& l : g_links) {
    if (l.used.load(std::memory_order_acquire)) continue;
    memcpy(l.path, path, len + 1);
    l.used.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void remove_link(const char* path) {
  for (auto& l : g_links) {
    if (!l.used.load(std::memory_order_acquire) || strcmp(l.path, path) != 0) continue;
    unlink(l.path);
    l.used.store(false, std::memory_order_release);
  }
}

void remove_links() {
  for (auto& l : g_links)
    if (l.used.load(std::memory_order_acquire)) unlink(l.path);
}

void set_teardown_hook(void (*hook)()) { g_hook.store(hook); }

void teardown() {
  // Only the first caller passes, even if the hook calls back in here.
  if (g_torn_down.exchange(true)) return;
  if (auto hook = g_hook.load()) hook();
  restore_terminals();
  remove_links();
}

void emergency_teardown() {
  restore_terminals();
  remove_links();
}

int open_controlling_terminal() { return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

termios keyboard_termios(const termios& base) {
  termios t = base;
  // Keys arrive unechoed without waiting for Enter, and Ctrl-C reads as byte 3 instead of raising
  // SIGINT.
  t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  t.c_iflag &= ~tcflag_t(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  // Output processing stays on, so a newline still returns to the first column.
  t.c_oflag |= OPOST | ONLCR;
  // A blocking read waits for one byte, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

}  // namespace pc
