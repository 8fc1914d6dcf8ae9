// The stable links to the default ptys, in a folder of the user's own.
#include "pc/host/runtime_links.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pc/host/resources/restore.h"
#include "pc/host/wires/pty_wire.h"

namespace pc {

namespace {

constexpr int kMaxFolders = 100;  // crosstap, crosstap-2, ... crosstap-100

// A folder of our own: made now, or there already as a directory of this
// user's that nobody else may write to.
bool own_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & 022) == 0;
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
  return "/tmp/crosstap-" + std::to_string(geteuid());
}

RuntimeLinks make_runtime_links(HostWire* const com[2]) {
  RuntimeLinks out;
  if (!wants_link(com[0]) && !wants_link(com[1])) return out;
  std::string base = runtime_base();
  for (int n = 1; n <= kMaxFolders && out.folder.empty(); ++n) {
    std::string folder = folder_name(base, n);
    if (!own_folder(folder)) continue;
    std::string lock = folder + "/lock";
    if (take_lock(lock) < 0) continue;
    if (!register_folder(folder.c_str(), lock.c_str())) return out;
    out.folder = folder;
  }
  if (out.folder.empty()) return out;
  for (int i = 0; i < 2; ++i) {
    if (!wants_link(com[i])) continue;
    std::string path = out.folder + "/COM" + std::to_string(i + 1);
    if (make_link(path, com[i]->pty_path())) out.link[i] = path;
  }
  return out;
}

}  // namespace pc
