// SPDX-License-Identifier: MIT
// DOS file services on the host: the replace of bytes inside a file and the
// setting of its modification time.
//
// The bytes are written in place, as DOS does: open for update, write at the
// offset, close. The file keeps what it is (inode, hard links, owner, mode,
// extended attributes, file capabilities), and only the bytes written can
// change: an interrupted write of the setup block mixes old and new settings
// bytes at worst, and the program stays whole.
//
// A SETUP run normally runs from a copy in memory (pc/host/memory_image.h).
// Where this very file is executing instead (this run from its file, or
// another run, such as a monitor, that executes it), Linux refuses to open the
// file for writing (ETXTBSY); then a patched copy is written beside the original,
// flushed, given its owner and mode, and renamed over it: until the rename
// the original stands untouched, after it the new file is complete (but it is
// a new file: links, extended attributes and capabilities stay with the old).
//
// A patch that fails leaves the program to say so in its own words; why it
// failed (and, for a file only its owner may write, what to do) is told on
// standard error after the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "pc/host/resources/restore.h"
#include "pc/host/resources/unique_fd.h"
#include "pc/pc.h"

namespace pc {
namespace {

// The new file beside the original; removed unless it has been renamed into place.
class TempFile {
 public:
  TempFile(const std::string& folder, const std::string& name)
      : path_(folder + "/." + name.substr(0, 200) + ".XXXXXX"),
        fd_(::mkostemp(path_.data(), O_CLOEXEC)),
        created_(fd_.valid()) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_.valid()) fd_.close();
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  bool valid() const { return created_; }
  int fd() const { return fd_.get(); }
  bool close() { return fd_.close(); }
  bool rename_to(const std::string& target) {
    kept_ = ::rename(path_.c_str(), target.c_str()) == 0;
    return kept_;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_;
  bool kept_ = false;
};

// The reason a write was refused, and for a file someone else owns (an
// install that root owns) or one with no write permission bit, a hint.
int not_written(const char* path, int error) {
  struct stat info;
  const char* hint = nullptr;
  if ((error == EACCES || error == EPERM) && ::stat(path, &info) == 0) {
    if (info.st_uid != ::geteuid())
      hint = info.st_uid == 0 ? "the file is root's, as an installed program is: run SETUP as root"
                              : "the file is another user's: run SETUP as its owner";
    else if ((info.st_mode & 0222) == 0)
      hint = "the file has no write permission: chmod u+w it first";
  }
  note_host_problem("settings not written into", path, error ? error : EIO, hint);
  return 0;
}

bool write_all_at(int fd, const void* data, size_t length, off_t offset) {
  auto bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    ssize_t done = ::pwrite(fd, bytes, length, offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    length -= static_cast<size_t>(done);
    offset += done;
  }
  return true;
}

bool write_all(int fd, const void* data, size_t length) {
  auto bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    ssize_t done = ::write(fd, bytes, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

// Copies bytes [begin, end) of from to the current position of to.
bool copy_range(int from, int to, off_t begin, off_t end) {
  unsigned char buffer[65536];
  while (begin < end) {
    size_t want = static_cast<size_t>(std::min<off_t>(end - begin, sizeof buffer));
    ssize_t got = ::pread(from, buffer, want, begin);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // a read error, or the file shrank under us
    if (!write_all(to, buffer, static_cast<size_t>(got))) return false;
    begin += got;
  }
  return true;
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The caller may write the file: its mode bits grant write access to someone
// (root counts a file without any write bit as read-only too), and the
// process itself may write it. The rename needs only the folder's permission,
// so this is checked here.
bool may_write(const std::string& path, const struct stat& info) {
  if ((info.st_mode & 0222) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// The patched copy: the original's bytes with data at offset (reaching past
// the end makes the file longer), its owner where allowed, its mode, on disk.
bool write_copy(int from, const struct stat& info, TempFile& copy, off_t offset, const void* data,
                size_t length) {
  off_t after = offset + static_cast<off_t>(length);
  if (!copy_range(from, copy.fd(), 0, offset)) return false;
  if (!write_all(copy.fd(), data, length)) return false;
  if (after < info.st_size && !copy_range(from, copy.fd(), after, info.st_size)) return false;
  if (::fchown(copy.fd(), info.st_uid, info.st_gid) != 0 && errno != EPERM) return false;
  if (::fchmod(copy.fd(), info.st_mode & 07777) != 0) return false;
  if (!sync_fd(copy.fd())) return false;
  return copy.close();
}

// Makes the rename itself durable. Its failure cannot undo the rename, and
// some file systems cannot sync a folder at all; the new file is in place
// either way, so the result stays "done".
void sync_folder(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) sync_fd(dir.get());
}

std::string resolve(const char* path) {
  char* full = ::realpath(path, nullptr);
  if (!full) return {};
  std::string result(full);
  std::free(full);
  return result;
}

// What a write takes from a file: the kernel drops its capabilities
// (security.capability, even when root writes) and, unless the writer holds
// CAP_FSETID, its set-user-ID and set-group-ID bits. They are put back as far
// as the process may do so itself (setcap needs CAP_SETFCAP, chmod the owner):
// the program is the same, with other settings. Where it may not, the block
// is written all the same, as any write would have done.
class FilePrivileges {
 public:
  static FilePrivileges of(int fd, const struct stat& info) {
    FilePrivileges p;
    p.mode_ = info.st_mode & 07777;
    ssize_t n = ::fgetxattr(fd, kCapabilities, p.capabilities_, sizeof p.capabilities_);
    p.capabilitiesLength_ = n > 0 ? static_cast<size_t>(n) : 0;
    return p;
  }
  void put_back(int fd) const {
    struct stat now;
    if (::fstat(fd, &now) == 0 && (now.st_mode & 07777) != mode_) ::fchmod(fd, mode_);
    if (capabilitiesLength_ > 0 && ::fgetxattr(fd, kCapabilities, nullptr, 0) < 0)
      ::fsetxattr(fd, kCapabilities, capabilities_, capabilitiesLength_, 0);
  }

 private:
  static constexpr const char* kCapabilities = "security.capability";
  mode_t mode_ = 0;
  unsigned char capabilities_[64];
  size_t capabilitiesLength_ = 0;
};

// The file is executed by a process and cannot be written: a patched copy
// replaces it.
int replace_file(const char* path, long offset, const void* data, size_t length) {
  // The real file, so that a symbolic link stays a link and the copy lands
  // in the folder the rename can reach.
  std::string target = resolve(path);
  if (target.empty()) return not_written(path, errno);
  UniqueFd original(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!original.valid() || ::fstat(original.get(), &info) != 0) return not_written(path, errno);
  if (!S_ISREG(info.st_mode) || offset > info.st_size) return not_written(path, EINVAL);
  if (!may_write(target, info)) return not_written(path, EACCES);
  size_t slash = target.rfind('/');
  std::string folder = slash == 0 ? "/" : target.substr(0, slash);
  TempFile copy(folder, target.substr(slash + 1));
  if (!copy.valid()) return not_written(path, errno);
  if (!write_copy(original.get(), info, copy, offset, data, length)) return not_written(path, errno);
  if (!copy.rename_to(target)) return not_written(path, errno);
  sync_folder(folder);
  return 1;
}

}  // namespace
}  // namespace pc

int dos_patch_file(const char* path, long offset, const void* data, size_t length) {
  using namespace pc;
  if (offset < 0 || length > static_cast<size_t>(LONG_MAX - offset)) return not_written(path, EINVAL);
  UniqueFd file(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return errno == ETXTBSY ? replace_file(path, offset, data, length) : not_written(path, errno);
  // Root may open any file for writing; its mode bits decide all the same.
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return not_written(path, errno);
  if (!S_ISREG(info.st_mode) || offset > info.st_size) return not_written(path, EINVAL);
  if ((info.st_mode & 0222) == 0) return not_written(path, EACCES);
  FilePrivileges privileges = FilePrivileges::of(file.get(), info);
  errno = 0;
  bool written = write_all_at(file.get(), data, length, offset);
  int error = errno;
  privileges.put_back(file.get());
  if (!written) return not_written(path, error);
  if (!sync_fd(file.get()) || !file.close()) return not_written(path, errno);
  return 1;
}

int dos_set_file_time(const char* path, uint32_t seconds) {
  // Only the modification time is given; the access time stays as it is.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 1 : 0;
}
