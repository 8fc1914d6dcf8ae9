// SPDX-License-Identifier: MIT
// Reading a capture file back: one port's received bursts with their times.
#include "pc/host/wires/capture_file.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pc {

namespace {

// Parses a capture in one pass, gathering the chosen port's bursts under absolute times and
// turning them into offsets only at the end, because the zero point may come after some bursts. A
// later run's header discards what was gathered, so the last run wins. The caller's outputs are
// touched only on success.
constexpr uint64_t kNsPerS = 1'000'000'000;

}  // namespace

namespace {

// 2026-12-23T19:45:01.123456Z as nanoseconds since the epoch.
bool parse_time(const std::string& s, uint64_t& ns) {
  tm t{};
  int us = 0, used = 0;
  // The %n count is not among the 7 conversions; it stays 0 when the final Z is missing, so
  // comparing it with the length rejects both a missing Z and trailing text.
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
             &t.tm_sec, &us, &used) != 7 || size_t(used) != s.size())
    return false;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  time_t secs = timegm(&t);
  if (secs < 0) return false;
  ns = uint64_t(secs) * kNsPerS + uint64_t(us) * 1000;
  return true;
}

// Empty fields are kept, so positions stay fixed: "a<TAB><TAB>b" gives three fields, and an empty
// line gives one.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

bool parse_hex(const std::string& s, std::string& bytes) {
  for (size_t i = 0; i < s.size(); i += 3) {
    // Each step covers two digits and a separator; in "48 65" the second pair starts at 3 and ends
    // exactly at size 5, needing no space.
    if (i + 2 > s.size() || (i + 2 < s.size() && s[i + 2] != ' ')) return false;
    if (!isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1])) return false;
    bytes += char(std::stoi(s.substr(i, 2), nullptr, 16));
  }
  return !bytes.empty();
}

}  // namespace

std::string not_a_capture_file(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISCHR(st.st_mode) && (st.st_rdev == makedev(1, 3) || st.st_rdev == makedev(1, 7))) return {};
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
  if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
  if (S_ISDIR(st.st_mode)) return "it is a folder, not a regular file";
  return "it is a device, not a regular file";
}

namespace {

// Lines of a file read through a descriptor that was opened without
// blocking; ended: the line had its newline.
class LineReader {
 public:
  explicit LineReader(int fd) : in_(fdopen(fd, "r")) {
    if (!in_) close(fd);
  }
  ~LineReader() {
    if (in_) fclose(in_);
    free(buf_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  bool ok() const { return in_ != nullptr; }
  bool next(std::string& line, bool& ended) {
    ssize_t n = getline(&buf_, &cap_, in_);
    if (n < 0) return false;
    ended = n > 0 && buf_[n - 1] == '\n';
    line.assign(buf_, size_t(n) - (ended ? 1 : 0));
    return true;
  }

 private:
  FILE* in_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

// One run of a capture as it is read: one port's received bytes with their
// times, and where they count from.
struct CaptureRun {
  bool first = true, set = false;
  uint64_t start = 0, line_set = 0;
  std::vector<std::pair<uint64_t, std::string>> rx;
  std::string error;  // not empty: the run cannot be played
};

// One line of a run into it; null, or why the line is not one. A line
// without its newline is the file's last and was cut short as it was
// written (a full disk, the program killed): it ends the run, and is taken
// only when it is whole (an rx line with one character of text per byte).
const char* take_line(const std::string& line, bool ended, const char* want, CaptureRun& run) {
  auto f = fields(line);
  uint64_t ns;
  if (f.size() < 3 || !parse_time(f[0], ns)) return ended ? " is not a capture line" : nullptr;
  if (run.first) run.start = ns, run.first = false;
  if (f[1] != want) return nullptr;
  if (f[2] == "line" && !run.set) run.line_set = ns, run.set = true;
  if (f[2] != "rx") return nullptr;
  std::string bytes;
  if (f.size() < 4 || !parse_hex(f[3], bytes)) return ended ? " has no bytes in hex" : nullptr;
  if (!ended && (f.size() < 5 || f[4].size() != bytes.size())) return nullptr;
  run.rx.emplace_back(ns, std::move(bytes));
  return nullptr;
}

}  // namespace

bool read_capture(const std::string& path, int port, std::vector<CaptureBurst>& out, std::string& reason,
                  bool* from_line) {
  // O_NONBLOCK: a FIFO opens at once (and is refused) instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return reason = "cannot open " + path + ": " + strerror(errno), false;
  struct stat st;
  std::string unfit = fstat(fd, &st) != 0 ? strerror(errno) : not_a_capture_file(st);
  if (!unfit.empty()) {
    close(fd);
    return reason = "cannot replay " + path + ": " + unfit, false;
  }
  LineReader in(fd);
  if (!in.ok()) return reason = "cannot read " + path + ": " + strerror(errno), false;
  std::string line;
  bool ended = true;
  if (!in.next(line, ended) || !line.starts_with(kCaptureMark))
    return reason = path + " is not a capture of format 1", false;
  const char* want = port == 0 ? "COM1" : "COM2";
  // A later run starts afresh: what an earlier one holds (a line a full disk
  // cut short, anything else) never stands in the way of the last.
  CaptureRun run;
  for (int n = 1; n == 1 || in.next(line, ended); ++n) {
    if (line.starts_with(kCaptureMark)) {
      run = CaptureRun{};
      if (!line.starts_with(kCaptureMark1))
        run.error = path + (n == 1 ? " is not a capture of format 1" : " line " + std::to_string(n) + " begins a run of another capture format than 1");
      continue;
    }
    if (!run.error.empty() || line.empty() || line[0] == '#') continue;
    if (const char* why = take_line(line, ended, want, run)) run.error = path + " line " + std::to_string(n) + why;
  }
  if (!run.error.empty()) return reason = run.error, false;
  uint64_t zero = run.set ? run.line_set : run.start;
  for (auto& [ns, bytes] : run.rx) out.push_back({ns > zero ? ns - zero : 0, std::move(bytes)});
  if (from_line) *from_line = run.set;
  return true;
}

}  // namespace pc
