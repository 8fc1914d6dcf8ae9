// SPDX-License-Identifier: MIT
// Arbitrary files through the marker scan and patch of the executable: the
// result is 0 or 1, and the file is either unchanged or differs from what
// it was exactly in the 34 bytes written at the offset that a reading of the
// scan rules done here finds (a file the block runs past grows to hold it).
// The input's first two bytes place a marker in the rest, so most runs find
// one.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "setup/exe_patch.h"

namespace {

constexpr char kMarker[] = "~EXE^DATA^MARKER~";
constexpr size_t kMarkerLength = sizeof kMarker - 1;
constexpr size_t kBlockLength = 34;

// The scan's rules: a byte that breaks a partial match is dropped, not tried
// again as a first byte. -1: not found.
long reference_offset(const std::vector<uint8_t>& file) {
  size_t at = 0;
  while (at < file.size()) {
    if (file[at] != uint8_t(kMarker[0])) {
      ++at;
      continue;
    }
    size_t start = at, i = 0;
    while (i < kMarkerLength && at < file.size() && file[at] == uint8_t(kMarker[i])) ++at, ++i;
    if (i == kMarkerLength) return long(start);
    ++at;  // the byte that broke the match (or the end)
  }
  return -1;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  uint8_t buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

std::string folder() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir = std::string(base) + "/crosstap-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
  }
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file;
  if (size >= 2) {
    file.assign(data + 2, data + size);
    if (data[0] & 1) {
      size_t at = (data[0] >> 1 | size_t(data[1]) << 7) % (file.size() + 1);
      file.insert(file.begin() + long(at), kMarker, kMarker + kMarkerLength);
    }
  } else {
    file.assign(data, data + size);
  }
  std::string path = folder() + "/exe";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0 || (!file.empty() && write(fd, file.data(), file.size()) != ssize_t(file.size()))) abort();
  close(fd);

  unsigned char block[kBlockLength];
  memcpy(block, kMarker, kMarkerLength + 1);
  for (size_t i = kMarkerLength + 1; i < kBlockLength; ++i) block[i] = uint8_t(0xA0 + i);
  int16_t result = EXE_WriteSetup(path.c_str(), block, int16_t(kBlockLength), 662'688'000u);

  std::vector<uint8_t> expected = file;
  long offset = reference_offset(file);
  if (offset >= 0) {
    if (expected.size() < size_t(offset) + kBlockLength) expected.resize(size_t(offset) + kBlockLength);
    memcpy(expected.data() + offset, block, kBlockLength);
  }
  if (result != (offset >= 0 ? 1 : 0)) abort();
  if (read_file(path) != expected) abort();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0755) abort();
  unlink(path.c_str());
  return 0;
}
