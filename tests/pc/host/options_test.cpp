// SPDX-License-Identifier: MIT
// The machine's command line: every form an option takes, every refusal,
// wires by position, the program's own arguments, and the command line over
// the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pc/host/options.h"

namespace {

using pc::Setting;

pc::CommandLine parse(std::vector<std::string>& args) {
  args.insert(args.begin(), "crosstap");
  static std::vector<char*> argv;  // the line points into it
  argv.clear();
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return pc::parse_command_line(int(argv.size()) - 1, argv.data());
}

std::string program_args(const pc::CommandLine& line) {
  std::string out;
  for (size_t i = 1; i + 1 < line.program_args.size(); ++i) out += std::string(i > 1 ? " " : "") + line.program_args[i];
  return out;
}

struct Accepted {
  std::vector<std::string> args;
  std::map<Setting, std::string> given;
  std::string program;  // the program's own arguments, blank-separated
  pc::Asked asked = pc::Asked::Nothing;
};

const Accepted kAccepted[] = {
    {{}, {}, ""},
    {{"SETUP"}, {}, "SETUP"},
    {{"monitor", "x"}, {}, "monitor x"},
    // Wires by position: COM1, then COM2; keywords in any case, paths and hosts as given.
    {{"/dev/ttyUSB0"}, {{Setting::Com1, "/dev/ttyUSB0"}}, ""},
    {{"/dev/ttyUSB0", "/dev/ttyUSB1", "-b", "115200"},
     {{Setting::Com1, "/dev/ttyUSB0"}, {Setting::Com2, "/dev/ttyUSB1"}, {Setting::Rate, "115200"}}, ""},
    {{"./ttyX", "SETUP", "loop"}, {{Setting::Com1, "./ttyX"}, {Setting::Com2, "loop"}}, "SETUP"},
    {{"PTY", "Loop"}, {{Setting::Com1, "PTY"}, {Setting::Com2, "Loop"}}, ""},
    {{"NONE", "TCP:Host:23"}, {{Setting::Com1, "NONE"}, {Setting::Com2, "TCP:Host:23"}}, ""},
    {{"Rfc2217:h:7000", "Replay:cap:COM2"}, {{Setting::Com1, "Rfc2217:h:7000"}, {Setting::Com2, "Replay:cap:COM2"}}, ""},
    {{"pty:/tmp/l"}, {{Setting::Com1, "pty:/tmp/l"}}, ""},
    // An explicit port, and position filling the other one.
    {{"-2", "loop", "/dev/ttyS0"}, {{Setting::Com1, "/dev/ttyS0"}, {Setting::Com2, "loop"}}, ""},
    {{"/dev/ttyS0", "--com1=loop"}, {{Setting::Com1, "loop"}, {Setting::Com2, "/dev/ttyS0"}}, ""},
    {{"-1loop", "-2", "none"}, {{Setting::Com1, "loop"}, {Setting::Com2, "none"}}, ""},
    {{"--com2", "tcp:h:1"}, {{Setting::Com2, "tcp:h:1"}}, ""},
    // Every form of a value.
    {{"--rate=250000"}, {{Setting::Rate, "250000"}}, ""},
    {{"--rate", "74880"}, {{Setting::Rate, "74880"}}, ""},
    {{"-b3000000"}, {{Setting::Rate, "3000000"}}, ""},
    {{"-b", "9600", "--rate=9600"}, {{Setting::Rate, "9600"}}, ""},  // twice, the same value
    {{"--rate1=115200", "--rate2", "1000000"}, {{Setting::Rate1, "115200"}, {Setting::Rate2, "1000000"}}, ""},
    {{"--clock1=3", "--clock2", "24"}, {{Setting::Clock1, "3"}, {Setting::Clock2, "24"}}, ""},
    {{"-w", "cap.txt"}, {{Setting::Capture, "cap.txt"}}, ""},
    {{"-wcap.txt"}, {{Setting::Capture, "cap.txt"}}, ""},
    {{"--capture=-"}, {{Setting::Capture, "-"}}, ""},
    {{"--pacing=off"}, {{Setting::Pacing, "off"}}, ""},
    {{"--pacing", "ON"}, {{Setting::Pacing, "ON"}}, ""},
    {{"--tap=/dev/ttyUSB0"}, {{Setting::Tap, "/dev/ttyUSB0"}}, ""},
    {{"--tap", "/dev/a,/dev/b"}, {{Setting::Tap, "/dev/a,/dev/b"}}, ""},
    // "--" ends the options; what follows is a wire or the program's.
    {{"--", "-b", "/dev/x"}, {{Setting::Com1, "/dev/x"}}, "-b"},
    {{"-"}, {}, "-"},
    // The questions, anywhere, bundled too.
    {{"--help"}, {}, "", pc::Asked::Help},
    {{"SETUP", "-h"}, {}, "SETUP", pc::Asked::Help},
    {{"-V"}, {}, "", pc::Asked::Version},
    {{"--version"}, {}, "", pc::Asked::Version},
    {{"-l"}, {}, "", pc::Asked::List},
    {{"--list"}, {}, "", pc::Asked::List},
    {{"-lb", "9600"}, {{Setting::Rate, "9600"}}, "", pc::Asked::List},
};

class CommandLineParse : public ::testing::TestWithParam<Accepted> {};

TEST_P(CommandLineParse, Accepted) {
  const Accepted& a = GetParam();
  std::vector<std::string> args = a.args;
  pc::CommandLine line = parse(args);
  ASSERT_EQ(line.error, "");
  for (int s = 0; s < pc::kSettingCount; ++s) {
    auto want = a.given.find(Setting(s));
    if (want == a.given.end()) {
      EXPECT_FALSE(line.given[s].has_value()) << "setting " << s;
    } else {
      ASSERT_TRUE(line.given[s].has_value()) << "setting " << s;
      EXPECT_EQ(*line.given[s], want->second) << "setting " << s;
    }
  }
  EXPECT_EQ(program_args(line), a.program);
  EXPECT_EQ(line.asked, a.asked);
  EXPECT_EQ(line.program_args.back(), nullptr);
}

std::string name_of(const ::testing::TestParamInfo<Accepted>& info) { return "case" + std::to_string(info.index); }

INSTANTIATE_TEST_SUITE_P(Table, CommandLineParse, ::testing::ValuesIn(kAccepted), name_of);

struct Refused {
  std::vector<std::string> args;
  std::string why;  // the line, less "crosstap: " and the pointer to --help
};

const std::string kNoRate = " is not a line rate (a whole number of bauds from 50 to 4000000)";

const Refused kRefused[] = {
    {{"--bogus"}, "unknown option --bogus"},
    {{"-x"}, "unknown option -x"},
    {{"--HELP"}, "unknown option --HELP"},
    {{"-help"}, "unknown option -e"},  // -h, then -e
    {{"--rat=9600"}, "unknown option --rat"},
    {{"--bo\ngus"}, "unknown option --bo\\ngus"},
    {{"-b"}, "-b needs a value"},
    {{"--rate"}, "--rate needs a value"},
    {{"--rate1="}, "--rate1 needs a value, and was given none"},
    {{"-b", "0"}, "-b: \"0\"" + kNoRate},
    {{"-b", "fast"}, "-b: \"fast\"" + kNoRate},
    {{"--rate=49"}, "--rate: \"49\"" + kNoRate},
    {{"--rate2=4000001"}, "--rate2: \"4000001\"" + kNoRate},
    {{"-b", "09600"}, "-b: \"09600\"" + kNoRate},
    {{"-b", "115200.0"}, "-b: \"115200.0\"" + kNoRate},
    {{"--clock1=0"}, "--clock1: \"0\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"--pacing=fast"}, "--pacing: \"fast\" is not a pacing (off or 0 turns it off, on or 1 keeps it)"},
    {{"-1", "bogus"},
     "-1: \"bogus\" is not a wiring (pty, pty:PATH, /dev/..., tcp:HOST:PORT, rfc2217:HOST:PORT, loop, none, replay:FILE)"},
    {{"tcp:host"}, "COM1: \"tcp:host\" needs HOST:PORT with a port from 1 to 65535"},
    {{"-w", ""}, "-w needs a value, and was given none"},
    {{"--tap="}, "--tap needs a value, and was given none"},
    {{"--help=yes"}, "--help takes no value"},
    {{"/dev/a", "/dev/b", "/dev/c"}, "a third wire, /dev/c: there are two ports, COM1 and COM2"},
    {{"-1", "loop", "-2", "none", "/dev/c"}, "a third wire, /dev/c: there are two ports, COM1 and COM2"},
    {{"-b", "9600", "--rate=19200"}, "-b and --rate both given, as 9600 and 19200"},
    {{"-1", "loop", "--com1", "none"}, "-1 and --com1 both given, as loop and none"},
    {{"-w", "a", "-w", "b"}, "-w and -w both given, as a and b"},
};

class CommandLineRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(CommandLineRefused, OneLineNamingIt) {
  std::vector<std::string> args = GetParam().args;
  EXPECT_EQ(parse(args).error, "crosstap: " + GetParam().why + " (crosstap --help lists the options)");
}

std::string refused_name(const ::testing::TestParamInfo<Refused>& info) { return "case" + std::to_string(info.index); }

INSTANTIATE_TEST_SUITE_P(Table, CommandLineRefused, ::testing::ValuesIn(kRefused), refused_name);

// The command line over the environment, setting by setting; a setting given
// nowhere is null; the name in a refusal is how the user gave it.
TEST(CommandLineValue, OverTheEnvironment) {
  static std::map<std::string, std::string> env;
  env = {{"PC_COM1", "loop"}, {"PC_COM2", "none"}, {"PC_CAPTURE", "env.cap"}, {"PC_TAP", "/dev/e"},
         {"PC_COM1_CLOCK", "3"}, {"PC_PACING", "off"}};
  auto lookup = [](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  std::vector<std::string> args = {"/dev/ttyUSB0", "-w", "line.cap", "--tap=/dev/c", "--clock2=2"};
  pc::CommandLine line = parse(args);
  ASSERT_EQ(line.error, "");
  struct Case {
    Setting s;
    const char* value;  // null: none
    const char* name;
  } cases[] = {
      {Setting::Com1, "/dev/ttyUSB0", "COM1"}, {Setting::Com2, "none", "PC_COM2"},
      {Setting::Capture, "line.cap", "-w"},    {Setting::Tap, "/dev/c", "--tap"},
      {Setting::Clock1, "3", "PC_COM1_CLOCK"}, {Setting::Clock2, "2", "--clock2"},
      {Setting::Pacing, "off", "PC_PACING"},   {Setting::Rate, nullptr, ""},
  };
  for (const Case& c : cases) {
    const char* v = line.value(c.s, lookup);
    EXPECT_EQ(v ? std::string(v) : "(null)", c.value ? c.value : "(null)") << int(c.s);
    EXPECT_EQ(line.name(c.s), c.name) << int(c.s);
  }
}

}  // namespace
