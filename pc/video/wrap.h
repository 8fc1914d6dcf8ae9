// SPDX-License-Identifier: MIT
// Breaking a message into lines that fit a narrow terminal.
#pragma once

#include <cstddef>
#include <string_view>

namespace pc {

// The length of the first line of text at most width characters wide: up to
// the last blank that lets it fit, or cut at width where a word is longer.
// Calls go on with next_line().
size_t first_line(std::string_view text, int width);
// What is left after a first line of length n (the blank it ended at dropped).
std::string_view next_line(std::string_view text, size_t n);

}  // namespace pc
