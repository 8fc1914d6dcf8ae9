// SPDX-License-Identifier: MIT
// The machine's word on arguments that look like a serial device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/host/usage.h"

namespace {

// Puts the program name in front, as main() would get it. That must come before the pointers are
// gathered, because the insertion moves the strings they point into.
std::vector<std::string> hints(std::vector<std::string> args) {
  args.insert(args.begin(), "crosstap");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return pc::argument_hints(int(argv.size()), argv.data());
}

TEST(ArgumentHints, DevicesAreToldWhereTheyBelong) {
  struct Case {
    std::vector<std::string> args;
    // Devices are matched to ports in the order given, and SETUP takes no port: the device after
    // it is still offered PC_COM1. There are two ports, so a third device gets no hint.
    std::vector<std::string> told;
  } cases[] = {
      {{}, {}},
      {{"SETUP"}, {}},
      {{"setup"}, {}},
      {{"--bogus"}, {}},
      {{"ttyUSB0"}, {}},  // a bare word is no path
      {{"/dev/ttyUSB0"},
       {"crosstap: the argument /dev/ttyUSB0 is not a wire (arguments are ignored); use PC_COM1=/dev/ttyUSB0"}},
      {{"/dev/ttyUSB0", "/dev/ttyS1", "/dev/ttyS2"},
       {"crosstap: the argument /dev/ttyUSB0 is not a wire (arguments are ignored); use PC_COM1=/dev/ttyUSB0",
        "crosstap: the argument /dev/ttyS1 is not a wire (arguments are ignored); use PC_COM2=/dev/ttyS1"}},
      {{"SETUP", "/dev/ttyACM0"},
       {"crosstap: the argument /dev/ttyACM0 is not a wire (arguments are ignored); use PC_COM1=/dev/ttyACM0"}},
      {{"/proc/../dev/null"},  // a character device named another way
       {"crosstap: the argument /proc/../dev/null is not a wire (arguments are ignored); use PC_COM1=/proc/../dev/null"}},
      {{"/etc/hostname"}, {}},  // a path, but no device
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    // Compares the whole list, so a hint too many, one missing or two in the wrong order fails,
    // with the joined arguments naming the case.
    EXPECT_EQ(hints(c.args), c.told) << what;
  }
}

}  // namespace
