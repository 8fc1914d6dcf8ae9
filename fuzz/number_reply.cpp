// SPDX-License-Identifier: MIT
// Any standard input through the setup dialog's number reader, reply after
// reply: what it stores and returns matches a reading of the same rules
// done here another way (the low 16 bits of a decimal number are those of
// its last 16 digits, since 10^16 is a multiple of 65536).
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pc/pc.h"
#include "pc/video/console.h"

namespace {

struct Reply {
  int result;
  uint16_t word;
};

// The rules: blanks and line ends skipped, an optional sign, the digits up to
// the first other character (left unread).
Reply reference(const uint8_t* data, size_t size, size_t& at, uint16_t word) {
  while (at < size && isspace(data[at])) ++at;
  if (at == size) return {-1, word};
  bool negative = data[at] == '-';
  if (data[at] == '+' || data[at] == '-') {
    if (++at == size) return {-1, word};
  }
  if (!isdigit(data[at])) return {0, word};
  size_t begin = at;
  while (at < size && isdigit(data[at])) ++at;
  uint64_t low = 0;  // the last 16 digits
  for (size_t i = at - begin > 16 ? at - 16 : begin; i < at; ++i) low = low * 10 + uint64_t(data[i] - '0');
  uint16_t value = uint16_t(low % 65536);
  return {1, negative ? uint16_t(65536 - value) : value};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("replies", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != ssize_t(size)) abort();
  lseek(fd, 0, SEEK_SET);
  pc::console_set_input_fd(fd);
  size_t at = 0;
  uint16_t word = 0x5A5A, expected_word = 0x5A5A;
  for (int reply = 0; reply < 64; ++reply) {
    int result = con_scan_word(&word);
    Reply want = reference(data, size, at, expected_word);
    if (result != want.result || word != want.word) abort();
    expected_word = want.word;
    if (result != 1) break;  // a stopped or ended input stays so
  }
  pc::console_set_input_fd(0);
  close(fd);
  return 0;
}
