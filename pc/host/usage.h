// SPDX-License-Identifier: MIT
// The words a Linux user tries first (--help, --version), answered by the
// machine before the program starts.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pc {

enum class Asked { Nothing, Help, Version };

// What the first argument asks of the machine: exactly --help or -h, or
// exactly --version or -V. Every other argument belongs to the program.
Asked asked_of_machine(int argc, char** argv);

// One line each for the first two arguments that look like a serial device
// (under /dev/, or a character device named by a path): the program ignores
// its arguments, so a user used to naming the device there is told that the
// wire comes from PC_COM1 (the first) or PC_COM2 (the second).
std::vector<std::string> argument_hints(int argc, char** argv);

void print_usage(FILE* out);
void print_version(FILE* out);

}  // namespace pc
