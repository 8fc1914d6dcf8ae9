// SPDX-License-Identifier: MIT
// Loading the program into memory: see memory_image.h.
#include "pc/host/memory_image.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/host/resources/unique_fd.h"

extern char** environ;

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // older C library headers
#endif

namespace pc {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCopyWhole = true;
#else
constexpr bool kCopyWhole = false;
#endif

const char kLoadedFrom[] = "PC_LOADED_FROM";
const char kMemoryPrefix[] = "/memfd:";     // how the kernel names an executing memory file
const char kGoneSuffix[] = " (deleted)";

std::string read_link(const char* path) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(path, target, sizeof target);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return {};
  return std::string(target, static_cast<size_t>(n));
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The name given at memfd_create when exe names an executing memory file.
bool memory_file_name(const std::string& exe, std::string& name) {
  if (exe.rfind(kMemoryPrefix, 0) != 0) return false;
  name = exe.substr(sizeof kMemoryPrefix - 1);
  if (ends_with(name, kGoneSuffix)) name.resize(name.size() - (sizeof kGoneSuffix - 1));
  return true;
}

// The variable is the first pass's message to this one, not the program's.
std::string take_loaded_from() {
  const char* value = getenv(kLoadedFrom);
  std::string from = value ? value : "";
  unsetenv(kLoadedFrom);
  return from;
}

bool parse_load(const char* value, bool may_write, bool& to_memory, std::string& reason) {
  std::string v = value ? value : "";
  if (v.empty()) return to_memory = may_write, true;
  if (strcasecmp(v.c_str(), "memory") == 0) return to_memory = true, true;
  if (strcasecmp(v.c_str(), "file") == 0) return to_memory = false, true;
  reason = "\"" + v + "\" is not a way to load the program (memory or file)";
  return false;
}

// The kernel's link names the running file by its full path, links already
// resolved: one readlink, where realpath would look up every part of the path
// again. A file gone or renamed since (" (deleted)") is left to realpath.
std::string full_path(const char* argv0) {
  std::string exe = read_link("/proc/self/exe");
  if (!exe.empty() && exe[0] == '/' && !ends_with(exe, kGoneSuffix)) return exe;
  char path[PATH_MAX];
  if (::realpath("/proc/self/exe", path)) return path;
  return argv0 ? argv0 : "";  // no /proc: the best there is
}

// Kernels before 6.3 know no MFD_EXEC; later ones want it said.
int make_memory_file(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC);
  return fd;
}

bool copy_all(int from, int to, off_t size) {
  off_t at = 0;
  while (at < size) {
    ssize_t done = ::sendfile(to, from, &at, static_cast<size_t>(size - at));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
  }
  return true;
}

// Executes the copy in memory; returns only when it could not.
void run_copy(char** argv, const std::string& own_path) {
  // A start that gained privileges from the file (set-user-ID, set-group-ID,
  // file capabilities) stays on it: a memory file carries no capabilities,
  // and this start's secure mode must not be undone by a second one.
  if (getauxval(AT_SECURE) != 0) return;
  UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  char name[32] = {};
  if (::prctl(PR_GET_NAME, name) != 0) return;
  UniqueFd image(make_memory_file(name));
  // Sanitizer reports read symbols and lines from the running image: their
  // builds copy it all.
  off_t size = kCopyWhole ? info.st_size : loaded_extent(file.get(), info.st_size);
  if (!image.valid() || !copy_all(file.get(), image.get(), size)) return;
  if (setenv(kLoadedFrom, own_path.c_str(), 1) != 0) return;
  ::fexecve(image.get(), argv, environ);
  unsetenv(kLoadedFrom);  // still the first pass: it runs on from the file
}

}  // namespace

// How much of the file the kernel reads to run it: the ELF header, the
// program headers and what they cover. The rest (section headers, symbols,
// debugging information, often most of the file) is left out of the copy,
// which is then quicker to make and holds less memory. The whole file when
// it is not a 64-bit ELF file this can read.
off_t loaded_extent(int fd, off_t size) {
  Elf64_Ehdr head;
  if (::pread(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return size;
  if (head.e_ident[EI_MAG0] != ELFMAG0 || head.e_ident[EI_MAG1] != ELFMAG1 || head.e_ident[EI_MAG2] != ELFMAG2 ||
      head.e_ident[EI_MAG3] != ELFMAG3 || head.e_ident[EI_CLASS] != ELFCLASS64 ||
      head.e_phentsize != sizeof(Elf64_Phdr) || head.e_phnum == 0 || head.e_phnum == PN_XNUM)
    return size;
  uint64_t extent = head.e_phoff + uint64_t(head.e_phnum) * sizeof(Elf64_Phdr);
  for (int i = 0; i < head.e_phnum; ++i) {
    Elf64_Phdr ph;
    off_t at = static_cast<off_t>(head.e_phoff + uint64_t(i) * sizeof ph);
    if (::pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return size;
    if (ph.p_offset + ph.p_filesz > extent) extent = ph.p_offset + ph.p_filesz;
  }
  return extent < uint64_t(size) ? static_cast<off_t>(extent) : size;
}

bool may_write_own_file(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return false;
  const char* argument = argv[1];
  for (const char* word = "SETUP"; *word; ++word, ++argument) {
    char c = *argument;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != *word) return false;
  }
  return *argument == 0;
}

bool load_program(char** argv, const char* load, bool may_write, std::string& own_path, std::string& error) {
  std::string from = take_loaded_from();
  std::string name;
  if (!from.empty() && memory_file_name(read_link("/proc/self/exe"), name)) {
    // The second pass. The kernel named the process after the memory file.
    ::prctl(PR_SET_NAME, name.c_str());
    own_path = from;
    return true;
  }
  bool to_memory = true;
  std::string reason;
  if (!parse_load(load, may_write, to_memory, reason)) {
    error = "PC_LOAD: " + reason;
    return false;
  }
  own_path = full_path(argv[0]);
  if (to_memory) run_copy(argv, own_path);
  return true;
}

}  // namespace pc
