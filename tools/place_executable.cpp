// SPDX-License-Identifier: MIT
// place_executable [--tell] LINKED TARGET
//
// Puts the freshly linked program LINKED at TARGET (build/crosstap), the copy
// a user runs and SETUP writes its settings into. TARGET is left alone, its
// settings and time stamp with it, while its code (every byte but the setup
// block) is that of LINKED. Otherwise LINKED's bytes take its place, carrying
// TARGET's setup block over (a new build keeps the user's settings) unless
// TARGET holds no valid block; carried settings that are not the shipped ones
// bring the file's date along, the fixed stamp SETUP gave it.
//
// TARGET is never written: a new file is made beside it and renamed over it,
// so a program running from TARGET runs on undisturbed.
//
// --tell: the first line out says which it was, "Installing" or
// "Up-to-date" (cmake --install shows it as it shows its own files).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Put together here, so this tool never holds the marker's text whole.
const std::string kMarker = std::string("~EXE^DATA^") + "MARKER~" + '\0';
const size_t kBlockLength = 34;

struct Program {
  std::string bytes;
  struct stat info {};
  std::optional<size_t> block;  // offset of the one setup block
};

bool read_program(const std::string& path, Program& program) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fstat(fd, &program.info) == 0;
  if (ok && !S_ISREG(program.info.st_mode)) ok = false, errno = EINVAL;
  if (ok) program.bytes.resize(static_cast<size_t>(program.info.st_size));
  for (size_t at = 0; ok && at < program.bytes.size();) {
    ssize_t got = read(fd, program.bytes.data() + at, program.bytes.size() - at);
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0;
    if (got == 0) errno = EIO;  // shorter than it was a moment ago
    if (ok) at += static_cast<size_t>(got);
  }
  close(fd);
  // A valid block: the marker exactly once, with the whole block inside the file.
  size_t at = program.bytes.find(kMarker);
  if (at != std::string::npos && program.bytes.find(kMarker, at + 1) == std::string::npos &&
      at + kBlockLength <= program.bytes.size())
    program.block = at;
  return ok;
}

// Equal but for the setup block, which sits at the same place in both.
bool same_code(const Program& a, const Program& b) {
  if (a.bytes.size() != b.bytes.size() || a.block != b.block) return false;
  if (!a.block) return a.bytes == b.bytes;
  size_t end = *a.block + kBlockLength;
  return a.bytes.compare(0, *a.block, b.bytes, 0, *a.block) == 0 &&
         a.bytes.compare(end, std::string::npos, b.bytes, end, std::string::npos) == 0;
}

bool write_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t done = write(fd, bytes.data() + at, bytes.size() - at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    at += static_cast<size_t>(done);
  }
  return true;
}

// The new file, complete and on disk, then renamed over target.
bool replace(const std::string& target, const std::string& bytes, mode_t mode,
             const struct timespec* date) {
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string temp = folder + "/.place." + target.substr(slash + 1) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct timespec times[2] = {{0, UTIME_OMIT}, date ? *date : timespec{0, UTIME_OMIT}};
  bool ok = write_all(fd, bytes) && fchmod(fd, mode & 07777) == 0 &&
            futimens(fd, times) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

int fail(const std::string& what) {
  fprintf(stderr, "place_executable: %s: %s\n", what.c_str(), strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool tell = argc == 4 && std::string(argv[1]) == "--tell";
  if (argc != 3 + tell) {
    fprintf(stderr, "usage: place_executable [--tell] LINKED TARGET\n");
    return 2;
  }
  const std::string linked_path = argv[1 + tell], target_path = argv[2 + tell];
  Program linked, target;
  if (!read_program(linked_path, linked)) return fail(linked_path);
  bool have_target = read_program(target_path, target);
  if (!have_target && errno != ENOENT) return fail(target_path);
  bool same = have_target && same_code(linked, target);
  if (tell) printf("%s\n", same ? "Up-to-date" : "Installing");
  if (same) return 0;

  std::string bytes = linked.bytes;
  const struct timespec* date = nullptr;
  if (have_target && linked.block && target.block) {
    std::string settings = target.bytes.substr(*target.block, kBlockLength);
    if (settings != bytes.substr(*linked.block, kBlockLength)) date = &target.info.st_mtim;
    bytes.replace(*linked.block, kBlockLength, settings);
  }
  if (!replace(target_path, bytes, linked.info.st_mode, date)) return fail(target_path);
  if (date) printf("%s: setup block carried over\n", target_path.c_str());
  return 0;
}
