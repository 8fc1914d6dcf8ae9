// SPDX-License-Identifier: MIT
// The stable links to the default ptys, in a folder of the user's own.
#include "pc/host/runtime_links.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/host/resources/restore.h"
#include "pc/host/wires/pty_wire.h"

namespace pc {

namespace {

constexpr int kMaxFolders = 100;  // crosstap, crosstap-2, ... crosstap-100

// A folder of our own: made now, or there already as a directory of this
// user's that nobody else may write to. why says what stood in the way.
bool own_folder(const std::string& path, std::string& why) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return why = strerror(errno), false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return why = strerror(errno), false;
  if (!S_ISDIR(st.st_mode)) return why = "not a folder", false;
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) return why = "not this user's alone", false;
  return true;
}

// Holds the folder's lock for the rest of the run; -1 when another run holds
// it. The descriptor is left open on purpose: closing it gives the lock up.
int take_lock(const std::string& lock) {
  for (int tries = 0; tries < 3; ++tries) {
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return -1;
    }
    // The run that held it may have removed the file meanwhile: the lock
    // counts only on the file that is there now.
    struct stat held, now;
    if (fstat(fd, &held) == 0 && stat(lock.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      return fd;
    close(fd);
  }
  return -1;
}

// A link in our folder, replacing one an earlier run left behind.
bool make_link(const std::string& path, const std::string& target) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode) || unlink(path.c_str()) != 0) return false;
  }
  if (symlink(target.c_str(), path.c_str()) != 0) return false;
  if (register_link(path.c_str(), target.c_str())) return true;
  unlink(path.c_str());
  return false;
}

std::string folder_name(const std::string& base, int n) {
  return n == 1 ? base : base + "-" + std::to_string(n);
}

bool wants_link(const HostWire* w) {
  auto* tty = dynamic_cast<const PtyWire*>(w);
  return tty && !tty->pty_path().empty() && tty->link().empty();
}

}  // namespace

std::string runtime_base() {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/crosstap";
  return fallback_base();
}

std::string fallback_base() { return "/tmp/crosstap-" + std::to_string(geteuid()); }

namespace {

// The first free folder of base's names; empty when none could be had (why
// then tells about the first name's folder). False: stop trying altogether.
bool take_folder(const std::string& base, RuntimeLinks& out, std::string& why) {
  for (int n = 1; n <= kMaxFolders && out.folder.empty(); ++n) {
    std::string folder = folder_name(base, n);
    std::string not_used;
    if (!own_folder(folder, n == 1 ? why : not_used)) continue;
    std::string lock = folder + "/lock";
    if (take_lock(lock) < 0) continue;
    if (!register_folder(folder.c_str(), lock.c_str())) return false;
    out.folder = folder;
  }
  if (out.folder.empty() && why.empty()) why = "every folder up to " + folder_name(base, kMaxFolders) + " is in use";
  return true;
}

}  // namespace

RuntimeLinks make_runtime_links(HostWire* const com[2], const HostWire* tap_pty) {
  RuntimeLinks out;
  if (!wants_link(com[0]) && !wants_link(com[1]) && !tap_pty) return out;
  std::string base = runtime_base(), why;
  if (!take_folder(base, out, why)) return out;
  if (out.folder.empty() && base != fallback_base()) {
    // XDG_RUNTIME_DIR is set but cannot hold the folder: the one used without it.
    out.note = "crosstap: no links in " + base + " (" + why + "); ";
    why.clear();
    if (!take_folder(fallback_base(), out, why)) return out;
    out.note += out.folder.empty() ? "none in " + fallback_base() + " either (" + why + ")" : "using " + out.folder;
  } else if (out.folder.empty()) {
    out.note = "crosstap: no links in " + base + " (" + why + ")";
  }
  if (out.folder.empty()) return out;
  for (int i = 0; i < 2; ++i) {
    if (!wants_link(com[i])) continue;
    std::string path = out.folder + "/COM" + std::to_string(i + 1);
    if (make_link(path, com[i]->pty_path())) out.link[i] = path;
  }
  if (tap_pty && make_link(out.folder + "/tap", tap_pty->pty_path())) out.tap = out.folder + "/tap";
  return out;
}

}  // namespace pc
