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
constexpr int kHs = 9;           // has_status_line in the order of booleans
constexpr int kTsl = 135;        // to_status_line in the order of strings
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

// A compiled entry's parts, as offsets into it; false when malformed.
struct Layout {
  size_t number_size = 0;
  int names = 0, bools = 0, numbers = 0, strings = 0, table = 0;
  size_t bools_at = 0, strings_at = 0, table_at = 0, end = 0;
};

bool layout_of(const std::vector<uint8_t>& e, Layout& l) {
  if (e.size() < 12) return false;
  int magic = le16(e, 0);
  l.number_size = magic == kMagic16 ? 2 : magic == kMagic32 ? 4 : 0;
  l.names = le16(e, 2), l.bools = le16(e, 4), l.numbers = le16(e, 6), l.strings = le16(e, 8), l.table = le16(e, 10);
  if (!l.number_size || l.names < 0 || l.bools < 0 || l.numbers < 0 || l.strings < 0 || l.table < 0) return false;
  l.bools_at = 12 + size_t(l.names);
  size_t at = l.bools_at + size_t(l.bools);
  at += at & 1;  // numbers start on an even offset
  l.strings_at = at + size_t(l.numbers) * l.number_size;
  l.table_at = l.strings_at + size_t(l.strings) * 2;
  l.end = l.table_at + size_t(l.table);
  return l.end <= e.size();
}

// The cup string's offset in a compiled entry: >= 0 present, < 0 absent;
// nullopt-like -100 when the entry is malformed.
int cup_offset(const std::vector<uint8_t>& e) {
  Layout l;
  if (!layout_of(e, l)) return -100;
  if (l.strings <= kCup) return -1;
  return le16(e, l.strings_at + size_t(kCup) * 2);
}

// The extended capabilities (ncurses' user-defined section after the
// standard one): whether the boolean or the string named name is there.
bool has_extended(const std::vector<uint8_t>& e, const Layout& l, const std::string& name) {
  size_t at = l.end + (l.end & 1);
  if (at + 10 > e.size()) return false;
  int bools = le16(e, at), numbers = le16(e, at + 2), strings = le16(e, at + 4), size = le16(e, at + 8);
  if (bools < 0 || numbers < 0 || strings < 0 || size < 0) return false;
  size_t bools_at = at + 10;
  size_t p = bools_at + size_t(bools);
  p += p & 1;
  size_t offsets_at = p + size_t(numbers) * l.number_size;
  size_t names = size_t(bools + numbers + strings);
  size_t table_at = offsets_at + (size_t(strings) + names) * 2;
  if (table_at + size_t(size) > e.size()) return false;
  // The table holds the present strings' values, then every name, each
  // ending in NUL: the names are its last tokens.
  std::vector<std::string> tokens;
  std::string token;
  for (size_t i = table_at; i < table_at + size_t(size); ++i) {
    if (e[i]) token.push_back(char(e[i]));
    else tokens.push_back(token), token.clear();
  }
  if (tokens.size() < names) return false;
  size_t first_name = tokens.size() - names;
  for (size_t i = 0; i < names; ++i) {
    if (tokens[first_name + i] != name) continue;
    if (i < size_t(bools)) return e[bools_at + i] == 1;
    if (i < size_t(bools + numbers)) return true;
    return le16(e, offsets_at + (i - size_t(bools + numbers)) * 2) >= 0;
  }
  return false;
}

bool valid_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The answers for an entry that was found (found false: none was).
Addressing addressing_in(bool found, const std::vector<uint8_t>& entry) {
  if (!found) return Addressing::Unknown;
  int cup = cup_offset(entry);
  if (cup == -100) return Addressing::Unknown;
  return cup >= 0 ? Addressing::Yes : Addressing::No;
}

bool title_in(const std::string& name, bool found, const std::vector<uint8_t>& entry) {
  if (name.starts_with("screen")) return true;
  Layout l;
  if (!found || !layout_of(entry, l)) return true;
  bool hs = l.bools > kHs && entry[l.bools_at + kHs] == 1;
  bool tsl = l.strings > kTsl && le16(entry, l.strings_at + size_t(kTsl) * 2) >= 0;
  return (hs && tsl) || has_extended(entry, l, "TS") || has_extended(entry, l, "XT");
}

}  // namespace

TerminalCapabilities terminal_capabilities(const char* term) {
  TerminalCapabilities caps;
  std::string name(term ? term : "");
  if (!valid_name(name)) return caps;
  std::vector<uint8_t> entry;
  bool found = find_entry(name, entry);
  caps.cursor = addressing_in(found, entry);
  caps.title = title_in(name, found, entry);
  return caps;
}

Addressing cursor_addressing(const char* term) { return terminal_capabilities(term).cursor; }

bool takes_window_title(const char* term) { return terminal_capabilities(term).title; }

}  // namespace pc
