// SPDX-License-Identifier: MIT
// Rewriting the setup block: on small files made here, on a running program
// and on a copy of the built executable. Every refusal must leave the file
// whole: same bytes, same mode, same time, and no stray file beside it.
#include "setup/exe_patch.h"

#include "pc/pc.h"
#include "pc/host/resources/restore.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

const uint32_t kTimeValue = 662688000;  // 1991-01-01 00:00:00
const time_t kStamp = 662713200;        // seven hours later
const time_t kOldStamp = 1000000000;

// The marker is put together at run time, so that no test binary holds its
// text: in the built program only the setup block may.
Bytes Marker() {
  static const char* volatile pieces[] = {"~EXE^DATA^", "MARKER~"};
  return Bytes(pieces[0]) + pieces[1];
}

// A setup block as the program holds it: marker, zero byte, eight words.
Bytes Block(std::vector<uint16_t> words = {9600, 19200, 2, 0, 7, 8, 1, 2}) {
  Bytes block = Marker() + '\0';
  for (uint16_t w : words) block += {char(w & 0xFF), char(w >> 8)};
  return block;
}

Bytes OldBlock() { return Block({2400, 2400, 0, 0, 8, 8, 1, 1}); }

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const Bytes& haystack, const Bytes& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != Bytes::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

struct stat Stat(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

int16_t Write(const fs::path& path, const Bytes& block = Block()) {
  return EXE_WriteSetup(path.c_str(), reinterpret_cast<const unsigned char*>(block.data()),
                        int16_t(block.size()), kTimeValue);
}

// Sets or clears an inode flag (immutable, append-only); false where the
// file system or the process cannot.
bool SetInodeFlag(const fs::path& path, int flag, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// A fresh folder per test, removed with everything in it.
class Patch : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes pattern = (fs::temp_directory_path() / "crosstap-patch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const fs::path& p : flagged_) {
      SetInodeFlag(p, FS_IMMUTABLE_FL, false);
      SetInodeFlag(p, FS_APPEND_FL, false);
    }
    fs::remove_all(dir_);
  }
  fs::path Make(const Bytes& content, mode_t mode = 0755, const char* name = "prog.exe") {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    struct timespec times[2] = {{kOldStamp, 0}, {kOldStamp, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  bool Flag(const fs::path& path, int flag) {
    flagged_.push_back(path);
    return SetInodeFlag(path, flag, true);
  }
  std::vector<fs::path> Entries() const {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  // Result 0 and nothing different: bytes, mode, time, and no leftovers.
  void ExpectWhole(const fs::path& path, const Bytes& content, mode_t mode) {
    EXPECT_EQ(ReadAll(path), content);
    struct stat info = Stat(path);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(info.st_mtim.tv_sec, kOldStamp);
    EXPECT_EQ(Entries(), std::vector<fs::path>{path.filename()});
  }

  fs::path dir_;
  std::vector<fs::path> flagged_;
};

// Where the scan finds the marker, and what the file then holds.
struct Found {
  const char* name;
  Bytes before, after;  // the file around the old block
};

TEST_F(Patch, FoundAndRewritten) {
  const Found cases[] = {
      {"in the middle", Bytes("MZ\x90\0\x03", 5) + "~~EXE ~EXE^DATA^MARK~", Bytes("\0tail~", 6)},
      {"at the start", "", "rest of the file"},
      {"at the very end", "header", ""},
      {"after two tildes", "xx~~", "yy"},  // the second tilde breaks a match, the third starts one
      {"first of two", "a", "b" + OldBlock() + "c"},
  };
  for (const Found& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old = c.before + OldBlock() + c.after;
    fs::path path = Make(old);
    ASSERT_EQ(Write(path), 1);
    Bytes want = old;
    want.replace(c.before.size(), 34, Block());
    EXPECT_EQ(ReadAll(path), want);  // length unchanged, only those 34 bytes differ
    struct stat info = Stat(path);
    EXPECT_EQ(info.st_mtim.tv_sec, kStamp);
    EXPECT_EQ(info.st_mtim.tv_nsec, 0);
    EXPECT_EQ(Entries(), std::vector<fs::path>{path.filename()});
  }
}

// A file that ends right after the marker, without its zero byte: the block
// lands on the marker's first byte all the same, and the file grows.
TEST_F(Patch, MarkerEndsTheFile) {
  fs::path path = Make("head" + Marker());
  ASSERT_EQ(Write(path), 1);
  EXPECT_EQ(ReadAll(path), "head" + Block());
}

TEST_F(Patch, SecondRunLeavesTheFileByteForByte) {
  fs::path path = Make("front" + OldBlock() + "back");
  ASSERT_EQ(Write(path), 1);
  const Bytes first = ReadAll(path);
  ASSERT_EQ(Write(path), 1);
  EXPECT_EQ(ReadAll(path), first);
  EXPECT_EQ(Stat(path).st_mtim.tv_sec, kStamp);
}

TEST_F(Patch, KeepsModeAndOwner) {
  fs::path path = Make("x" + OldBlock(), 0751);
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(Write(path), 1);
  struct stat info = Stat(path);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  if (geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
  }
}

// A link is followed: the file it names is patched and the link stays a link.
TEST_F(Patch, SymbolicLinkStaysALink) {
  fs::path path = Make("x" + OldBlock());
  fs::path link = dir_ / "link";
  fs::create_symlink(path.filename(), link);
  ASSERT_EQ(Write(link), 1);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(path), "x" + Block());
  EXPECT_EQ(Stat(path).st_mtim.tv_sec, kStamp);
}

std::string Local(time_t t, const char* zone) {
  const char* saved = getenv("TZ");
  Bytes keep = saved ? saved : "";
  setenv("TZ", zone, 1);
  tzset();
  struct tm fields;
  localtime_r(&t, &fields);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  if (saved)
    setenv("TZ", keep.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return text;
}

TEST_F(Patch, StampReadsAsTheDosDate) {
  fs::path path = Make(OldBlock());
  ASSERT_EQ(Write(path), 1);
  time_t stamp = Stat(path).st_mtim.tv_sec;
  EXPECT_EQ(Local(stamp, "PST8PDT"), "1990-12-31 23:00:00");
  EXPECT_EQ(Local(stamp, "UTC0"), "1991-01-01 07:00:00");
}

struct Refused {
  const char* name;
  Bytes content;
  mode_t mode;
};

TEST_F(Patch, RefusedFilesStayWhole) {
  const Bytes m = Marker();
  const Refused cases[] = {
      {"no marker", "MZ plain program without a block", 0755},
      {"empty file", "", 0755},
      {"marker right after a tilde", "ab~" + OldBlock() + "cd", 0755},
      {"ends inside a partial match", "ab" + m.substr(0, 11), 0755},
      {"ends on the marker less one", "ab" + m.substr(0, 16), 0755},
      {"read-only by its mode bits", "ab" + OldBlock(), 0555},
      {"no write bit at all", OldBlock(), 0444},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = Make(c.content, c.mode);
    EXPECT_EQ(Write(path), 0);
    ExpectWhole(path, c.content, c.mode);
    fs::remove(path);
  }
}

TEST_F(Patch, MissingPathOrFolder) {
  EXPECT_EQ(Write(dir_ / "absent"), 0);
  EXPECT_EQ(Write(dir_), 0);
  EXPECT_TRUE(Entries().empty());
}

// The block is written in place: a folder that takes no new file (root
// passes over permission bits, but not over the immutable flag) is no matter.
TEST_F(Patch, ImmutableFolderStillPatched) {
  fs::path path = Make("x" + OldBlock());
  if (!Flag(dir_, FS_IMMUTABLE_FL)) GTEST_SKIP() << "this file system cannot make a folder immutable";
  EXPECT_EQ(Write(path), 1);
  EXPECT_EQ(ReadAll(path), "x" + Block());
  EXPECT_EQ(Stat(path).st_mtim.tv_sec, kStamp);
}

// An append-only file cannot be opened for update, not even by root.
TEST_F(Patch, AppendOnlyFileRefused) {
  const Bytes content = "x" + OldBlock();
  fs::path path = Make(content);
  if (!Flag(path, FS_APPEND_FL)) GTEST_SKIP() << "this file system has no append-only files";
  const Bytes block = Block();
  EXPECT_EQ(dos_patch_file(path.c_str(), 1, block.data(), block.size()), 0);
  EXPECT_EQ(Write(path), 0);
  ExpectWhole(path, content, 0755);
}

// Runs the call in a child process changed by prepare, and gives its result.
template <typename Prepare>
int InChild(const fs::path& path, Prepare prepare) {
  pid_t child = fork();
  if (child == 0) {
    if (!prepare()) _exit(99);
    _exit(Write(path));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A user without root's privileges meets the folder's permission bits: a
// folder they cannot write holds a file of theirs they can, and it is patched.
TEST_F(Patch, WritableFileInAFolderWithoutWriteBit) {
  fs::path path = Make("x" + OldBlock(), 0755);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  int result = InChild(path, [root] {
    if (!root) return true;
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
  });
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ReadAll(path), "x" + Block());
  EXPECT_EQ(Stat(path).st_mtim.tv_sec, kStamp);
  EXPECT_EQ(Entries(), std::vector<fs::path>{path.filename()});
}

// A user who may write the file but does not own it: the block is written
// and the file stays its owner's (its date cannot be set by this user).
TEST_F(Patch, WriterWhoIsNotTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::path path = Make("x" + OldBlock(), 0666);
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  chmod(dir_.c_str(), 0755);
  int result = InChild(path, [] {
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
  });
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ReadAll(path), "x" + Block());
  struct stat info = Stat(path);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
}

// An ordinary user who may not write the file gets 0, the file untouched.
TEST_F(Patch, OrdinaryUserWithoutWritePermission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const Bytes content = "x" + OldBlock();
  fs::path path = Make(content, 0755);
  chmod(dir_.c_str(), 0755);
  int result = InChild(path, [] {
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
  });
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(result, 0);
  ExpectWhole(path, content, 0755);
}

// What the run tells on standard error once it ends (the host problems).
std::string TellsAfterTheRun() {
  testing::internal::CaptureStderr();
  pc::report_host_problems();
  return testing::internal::GetCapturedStderr();
}

// A refused patch is told after the run, why and (for a file others own or
// none may write) what to do; a patch that works tells nothing.
TEST_F(Patch, RefusalIsToldAfterTheRun) {
  TellsAfterTheRun();  // nothing left from before
  fs::path path = Make("x" + OldBlock(), 0444);
  EXPECT_EQ(Write(path), 0);
  EXPECT_EQ(TellsAfterTheRun(), "crosstap: settings not written into " + path.string() +
                                    ": Permission denied (the file has no write permission: chmod u+w it first)\n");
  fs::path good = Make("y" + OldBlock(), 0755);
  EXPECT_EQ(Write(good), 1);
  EXPECT_EQ(TellsAfterTheRun(), "");
}

TEST_F(Patch, RootOwnedInstallIsToldSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::path path = Make("x" + OldBlock(), 0755);
  fs::path told = dir_ / "told";
  TellsAfterTheRun();  // nothing left from before for the child to inherit
  chmod(dir_.c_str(), 0777);
  pid_t child = fork();
  if (child == 0) {
    int fd = open(told.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(99);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    int got = Write(path);
    pc::report_host_problems();  // as the run's way out does
    _exit(got);
  }
  int status = 0;
  waitpid(child, &status, 0);
  int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadAll(told), "crosstap: settings not written into " + path.string() +
                               ": Permission denied (the file is root's, as an installed program is: run SETUP as root)\n");
  fs::remove(told);
}

// The write fails (file size limit below the block): result 0, nothing changed.
TEST_F(Patch, FailedWrite) {
  const Bytes content = Bytes(4096, 'z') + OldBlock() + Bytes(4096, 'z');
  fs::path path = Make(content);
  int result = InChild(path, [] {
    struct rlimit limit = {1024, 1024};
    return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });
  EXPECT_EQ(result, 0);
  ExpectWhole(path, content, 0755);
}

// The kernel refuses to set any file time from now on (EPERM), as it does for
// a file of someone else's; everything else goes on as before.
bool RefuseFileTimes() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_utimensat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The block is written but its time stamp cannot be set: the result still
// says "written", and the file holds the new block with the write's date.
TEST_F(Patch, FailedStampStillReportsTheWrite) {
  const Bytes content = "x" + OldBlock() + "y";
  fs::path path = Make(content);
  EXPECT_EQ(InChild(path, RefuseFileTimes), 1);
  EXPECT_EQ(ReadAll(path), "x" + Block() + "y");
  EXPECT_NE(Stat(path).st_mtim.tv_sec, kStamp);
  EXPECT_EQ(Entries(), std::vector<fs::path>{path.filename()});
}

// Only a folder entry that is a regular file is written.
TEST_F(Patch, NotARegularFile) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const Bytes block = Block();
  EXPECT_EQ(dos_patch_file(fifo.c_str(), 0, block.data(), block.size()), 0);
  EXPECT_EQ(dos_patch_file(dir_.c_str(), 0, block.data(), block.size()), 0);
}

// Written in place: the file stays the file it was, so a second name for it
// sees the new block, and its owner, mode and extended attributes stay.
TEST_F(Patch, FileKeepsItsIdentity) {
  fs::path path = Make("x" + OldBlock(), 0751);
  fs::path other = dir_ / "other-name";
  fs::create_hard_link(path, other);
  ASSERT_EQ(setxattr(path.c_str(), "user.crosstap", "kept", 4, 0), 0)
      << "this file system keeps no user attributes";
  const ino_t inode = Stat(path).st_ino;
  ASSERT_EQ(Write(path), 1);
  EXPECT_EQ(ReadAll(other), "x" + Block());
  struct stat info = Stat(path);
  EXPECT_EQ(info.st_ino, inode);
  EXPECT_EQ(info.st_nlink, 2u);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  char value[16] = {};
  EXPECT_EQ(getxattr(path.c_str(), "user.crosstap", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
}

// Any write drops a file's capabilities, even root's; they are put back.
TEST_F(Patch, KeepsFileCapabilities) {
  fs::path path = Make("x" + OldBlock());
  // Revision 2, effective, CAP_NET_RAW (13) permitted: what setcap cap_net_raw+ep stores.
  const unsigned char caps[20] = {0x01, 0, 0, 0x02, 0, 0x20, 0, 0};
  if (setxattr(path.c_str(), "security.capability", caps, sizeof caps, 0) != 0)
    GTEST_SKIP() << "cannot give a file capabilities here";
  ASSERT_EQ(Write(path), 1);
  EXPECT_EQ(ReadAll(path), "x" + Block());
  unsigned char now[64] = {};
  ASSERT_EQ(getxattr(path.c_str(), "security.capability", now, sizeof now), 20);
  EXPECT_EQ(Bytes(now, now + 20), Bytes(caps, caps + 20));
}

// A write by a user without CAP_FSETID clears the set-ID bits; an owner gets
// them back, as chmod would.
TEST_F(Patch, OwnerKeepsSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::path path = Make("x" + OldBlock(), 0755);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 06755), 0);
  chmod(dir_.c_str(), 0755);
  int result = InChild(path, [] {
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
  });
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ReadAll(path), "x" + Block());
  EXPECT_EQ(Stat(path).st_mode & 07777, 06755u);
}

// A copy of /bin/sleep with an old block appended, running: its file is busy.
pid_t StartSleeper(const fs::path& path, Bytes& program) {
  fs::copy_file("/bin/sleep", path);
  program = ReadAll(path) + OldBlock();
  std::ofstream(path, std::ios::binary | std::ios::app) << OldBlock();
  chmod(path.c_str(), 0755);
  const char* argv[] = {path.c_str(), "30", nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, path.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  return child;  // posix_spawn returns once the exec is done: the file is busy now
}

void StopSleeper(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Linux will not open a program for writing while it runs from its file (the
// monitor does only where it cannot run from memory): the file is replaced by
// a patched copy, and the program runs on undisturbed.
TEST_F(Patch, RunningProgram) {
  fs::path path = dir_ / "sleeper";
  Bytes program;
  pid_t child = StartSleeper(path, program);
  ASSERT_GT(child, 0);
  EXPECT_EQ(open(path.c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, ETXTBSY);
  const ino_t busy = Stat(path).st_ino;
  EXPECT_EQ(Write(path), 1);
  Bytes want = program;
  want.replace(program.size() - 34, 34, Block());
  EXPECT_EQ(ReadAll(path), want);
  EXPECT_NE(Stat(path).st_ino, busy);  // a new file took the name
  EXPECT_EQ(Stat(path).st_mtim.tv_sec, kStamp);
  EXPECT_EQ(Entries(), std::vector<fs::path>{path.filename()});
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // still running
  StopSleeper(child);
}

// The patched copy of a running program cannot be written in full: detected,
// no leftovers.
TEST_F(Patch, FailedCopyOfARunningProgram) {
  fs::path path = dir_ / "sleeper";
  Bytes program;
  pid_t child = StartSleeper(path, program);
  ASSERT_GT(child, 0);
  struct timespec times[2] = {{kOldStamp, 0}, {kOldStamp, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  int result = InChild(path, [] {
    struct rlimit limit = {1024, 1024};
    return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });
  StopSleeper(child);
  EXPECT_EQ(result, 0);
  ExpectWhole(path, program, 0755);
}

// A running program in a folder that takes no new file: its patched copy
// cannot be made, and nothing changes.
TEST_F(Patch, RunningProgramInAnImmutableFolder) {
  fs::path path = dir_ / "sleeper";
  Bytes program;
  pid_t child = StartSleeper(path, program);
  ASSERT_GT(child, 0);
  struct timespec times[2] = {{kOldStamp, 0}, {kOldStamp, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  if (!Flag(dir_, FS_IMMUTABLE_FL)) {
    StopSleeper(child);
    GTEST_SKIP() << "this file system cannot make a folder immutable";
  }
  EXPECT_EQ(Write(path), 0);
  StopSleeper(child);
  ExpectWhole(path, program, 0755);
}

// The built program holds its block once; run through the call on a copy,
// only those 34 bytes change.
TEST_F(Patch, BuiltExecutableCopy) {
  if (!fs::exists(CROSSTAP_EXE)) GTEST_SKIP() << CROSSTAP_EXE << " is not built yet";
  const Bytes original = ReadAll(CROSSTAP_EXE);
  const size_t found = Count(original, Marker());
  if (found == 0) GTEST_SKIP() << CROSSTAP_EXE << " holds no setup block yet";
  ASSERT_EQ(found, 1u) << "the marker must occur once in " << CROSSTAP_EXE;
  fs::path copy = dir_ / "crosstap";
  fs::copy_file(CROSSTAP_EXE, copy);
  ASSERT_EQ(Write(copy), 1);
  const Bytes patched = ReadAll(copy);
  ASSERT_EQ(patched.size(), original.size());
  const size_t at = original.find(Marker());
  EXPECT_EQ(patched.substr(at, 34), Block());
  EXPECT_EQ(patched.substr(0, at), original.substr(0, at));
  EXPECT_EQ(patched.substr(at + 34), original.substr(at + 34));
  EXPECT_EQ(Stat(copy).st_mtim.tv_sec, kStamp);
}

// The marker lives in the program's setup block alone: this binary, which
// links the setup code and the machine, must not hold it.
TEST(PatchCode, HoldsNoMarker) { EXPECT_EQ(Count(ReadAll("/proc/self/exe"), Marker()), 0u); }

}  // namespace
