// SPDX-License-Identifier: MIT
#include "pc/video/wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> wrapped(std::string_view text, int width) {
  std::vector<std::string> lines;
  // Ends only if every step consumes something, so even width 0 has to yield one character, as the
  // "x" case shows.
  while (!text.empty()) {
    size_t n = pc::first_line(text, width);
    lines.emplace_back(text.substr(0, n));
    text = pc::next_line(text, n);
  }
  return lines;
}

struct Case {
  const char* text;
  int width;
  std::vector<std::string> lines;
};

TEST(Wrap, Table) {
  const Case cases[] = {
      {"fits as it is", 40, {"fits as it is"}},
      {"exactly ten", 11, {"exactly ten"}},
      {"break at the blank", 12, {"break at the", "blank"}},
      {"a blank right at the width", 7, {"a blank", "right", "at the", "width"}},
      {"averyveryverylongword here", 8, {"averyver", "yverylon", "gword", "here"}},
      {"two  blanks", 4, {"two", "blan", "ks"}},
      {"x", 0, {"x"}},
      {"", 10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapped(c.text, c.width), c.lines) << c.text << " at " << c.width;
}

}  // namespace
