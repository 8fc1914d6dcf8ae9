// SPDX-License-Identifier: MIT
// The answers to --help and --version, given by the machine before the
// program starts (pc/host/options.h reads the command line).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pc {

void print_usage(FILE* out);
void print_version(FILE* out);
// Writes the answer to out and makes sure it went: 0, or 1 with one line on
// standard error (a full disk, a closed pipe) where that can be written.
int answer(void (*print)(FILE*), FILE* out);

}  // namespace pc
