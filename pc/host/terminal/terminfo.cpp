// Reading a compiled terminfo entry: the capabilities the machine asks about.
#include "pc/host/terminal/terminfo.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pc {

namespace {

constexpr int kMagic16 = 0432;   // numbers of 16 bits
constexpr int kMagic32 = 01036;  // numbers of 32 bits
constexpr int kCup = 10;         // cursor_address in the order of string capabilities
constexpr size_t kMaxEntry = 1 << 16;

// Sized to the file (entries are a few KiB), not to the largest entry: the
// buffer's pages stay in the heap after it is freed.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  struct stat info;
  off_t size = fstat(fileno(f), &info) == 0 && info.st_size > 0 ? info.st_size : off_t(kMaxEntry);
  out.resize(size < off_t(kMaxEntry) ? size_t(size) : kMaxEntry);
  size_t n = fread(out.data(), 1, out.size(), f);
  fclose(f);
  out.resize(n);
  return n > 0;
}

// The folders ncurses searches, in its order.
std::vector<std::string> search_dirs() {
  std::vector<std::string> dirs;
  if (const char* t = getenv("TERMINFO"); t && *t) dirs.push_back(t);
  if (const char* h = getenv("HOME"); h && *h) dirs.push_back(std::string(h) + "/.terminfo");
  const char* defaults[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};
  if (const char* list = getenv("TERMINFO_DIRS"); list && *list) {
    std::string all(list);
    size_t at = 0;
    for (;;) {
      size_t colon = all.find(':', at);
      std::string d = all.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
      if (d.empty())
        dirs.insert(dirs.end(), std::begin(defaults), std::end(defaults));
      else
        dirs.push_back(d);
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
  } else {
    dirs.insert(dirs.end(), std::begin(defaults), std::end(defaults));
  }
  return dirs;
}

bool find_entry(const std::string& term, std::vector<uint8_t>& entry) {
  char hex[3];
  snprintf(hex, sizeof hex, "%02x", unsigned(uint8_t(term[0])));
  for (const std::string& d : search_dirs())
    for (const std::string& sub : {std::string(1, term[0]), std::string(hex)})
      if (read_file(d + "/" + sub + "/" + term, entry)) return true;
  return false;
}

int le16(const std::vector<uint8_t>& b, size_t at) { return int16_t(uint16_t(b[at] | (b[at + 1] << 8))); }

// The cup string's offset in a compiled entry: >= 0 present, < 0 absent;
// nullopt-like -100 when the entry is malformed.
int cup_offset(const std::vector<uint8_t>& e) {
  if (e.size() < 12) return -100;
  int magic = le16(e, 0);
  size_t number_size = magic == kMagic16 ? 2 : magic == kMagic32 ? 4 : 0;
  int names = le16(e, 2), bools = le16(e, 4), numbers = le16(e, 6), strings = le16(e, 8);
  if (!number_size || names < 0 || bools < 0 || numbers < 0 || strings < 0) return -100;
  if (strings <= kCup) return -1;
  size_t at = 12 + size_t(names) + size_t(bools);
  at += at & 1;  // numbers start on an even offset
  at += size_t(numbers) * number_size + size_t(kCup) * 2;
  if (at + 2 > e.size()) return -100;
  return le16(e, at);
}

}  // namespace

Addressing cursor_addressing(const char* term) {
  if (!term || !*term) return Addressing::Unknown;
  std::string name(term);
  if (name.find('/') != std::string::npos || name == "." || name == "..") return Addressing::Unknown;
  std::vector<uint8_t> entry;
  if (!find_entry(name, entry)) return Addressing::Unknown;
  int cup = cup_offset(entry);
  if (cup == -100) return Addressing::Unknown;
  return cup >= 0 ? Addressing::Yes : Addressing::No;
}

}  // namespace pc
