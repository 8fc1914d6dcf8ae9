// The words a Linux user tries first (--help, --version), answered by the
// machine before the program starts.
#pragma once

#include <cstdio>

namespace pc {

enum class Asked { Nothing, Help, Version };

// What the first argument asks of the machine: exactly --help or -h, or
// exactly --version or -V. Every other argument belongs to the program.
Asked asked_of_machine(int argc, char** argv);

void print_usage(FILE* out);
void print_version(FILE* out);

}  // namespace pc
