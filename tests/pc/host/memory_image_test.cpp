// SPDX-License-Identifier: MIT
// What the copy in memory holds of an executable file.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pc/host/memory_image.h"

namespace {

struct File {
  int fd = -1;
  off_t size = 0;
  explicit File(const char* path) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) size = st.st_size;
  }
  ~File() {
    if (fd >= 0) close(fd);
  }
};

// This test program is an executable like the monitor: the copy reaches past
// every segment the kernel maps, and leaves out the section headers at the end.
TEST(LoadedExtent, CoversEverySegmentOfAnExecutable) {
  File self("/proc/self/exe");
  ASSERT_GE(self.fd, 0);
  off_t extent = pc::loaded_extent(self.fd, self.size);
  Elf64_Ehdr head;
  ASSERT_EQ(pread(self.fd, &head, sizeof head, 0), ssize_t(sizeof head));
  for (int i = 0; i < head.e_phnum; ++i) {
    Elf64_Phdr ph;
    ASSERT_EQ(pread(self.fd, &ph, sizeof ph, off_t(head.e_phoff + i * sizeof ph)), ssize_t(sizeof ph));
    EXPECT_LE(off_t(ph.p_offset + ph.p_filesz), extent) << "program header " << i;
  }
  EXPECT_LE(extent, off_t(head.e_shoff)) << "the section headers are not needed to run it";
}

TEST(LoadedExtent, AnythingElseIsCopiedWhole) {
  char path[] = "/tmp/crosstap-extent-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  struct Case {
    std::string bytes;
    const char* what;
  };
  std::string elf32(64, '\0');
  elf32.replace(0, 5, "\x7f" "ELF\x01");
  std::string no_headers(64, '\0');
  no_headers.replace(0, 5, "\x7f" "ELF\x02");  // 64-bit, but no program headers
  const Case cases[] = {{"#!/bin/sh\necho a script\n", "a script"},
                        {"\x7f" "EL", "a file shorter than an ELF header"},
                        {elf32, "a 32-bit ELF file"},
                        {no_headers, "an ELF header without program headers"}};
  for (const Case& c : cases) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
    EXPECT_EQ(pc::loaded_extent(fd, off_t(c.bytes.size())), off_t(c.bytes.size())) << c.what;
  }
  close(fd);
}

// The runs copied into memory by default: the program's own setup word, and
// nothing that merely looks like it.
TEST(MayWriteOwnFile, OnlyTheSetupWordFirst) {
  struct Case {
    std::vector<const char*> args;
    bool writes;
  };
  const Case cases[] = {{{"crosstap"}, false},
                        {{"crosstap", "SETUP"}, true},
                        {{"crosstap", "setup"}, true},
                        {{"crosstap", "SetUp", "more"}, true},
                        {{"crosstap", "SETUPS"}, false},
                        {{"crosstap", "SETU"}, false},
                        {{"crosstap", " SETUP"}, false},
                        {{"crosstap", ""}, false},
                        {{"crosstap", "x", "SETUP"}, false}};
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    EXPECT_EQ(pc::may_write_own_file(int(c.args.size()), argv.data()), c.writes)
        << (c.args.size() > 1 ? c.args[1] : "(no argument)");
  }
}

}  // namespace
