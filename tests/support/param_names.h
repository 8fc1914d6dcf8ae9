// SPDX-License-Identifier: MIT
// Names for the cases of a table test (a name generator's parts), so a case
// is called by what it is, the same in every build: `ctest -R` and CTest's
// timing history carry over, where a parameter's raw bytes would not.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace param_names {

// Letters and digits kept; every run of anything else is one '_', none at
// either end ("Enter as CR" is Enter_as_CR).
inline std::string word(std::string_view text) {
  std::string out;
  bool gap = false;
  for (unsigned char c : text) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!keep) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += '_';
    gap = false;
    out += char(c);
  }
  return out.empty() ? "empty" : out;
}

// A register's value in hex, two digits: x0F.
inline std::string hex(unsigned value) {
  char buf[16];
  snprintf(buf, sizeof buf, "x%02X", value);
  return buf;
}

inline std::string part(std::string_view text) { return word(text); }
inline std::string part(const char* text) { return word(text); }
inline std::string part(const std::string& text) { return word(text); }
template <class N, class = std::enable_if_t<std::is_integral_v<N>>>
std::string part(N n) {
  return std::to_string(n);
}

// The parts joined by '_': name("clock", 3, "div", 6) is clock_3_div_6.
template <class... Parts>
std::string name(const Parts&... parts) {
  std::string out;
  ((out += (out.empty() ? "" : "_") + part(parts)), ...);
  return out;
}

}  // namespace param_names
