// SPDX-License-Identifier: MIT
// The machine's command line and how every setting is read.
//
// Reading a setting: one call, anywhere after the start has parsed the
// command line (before any thread is made):
//
//   const char* v = pc::setting(pc::Setting::Tap);   // null: given nowhere
//   ... on a bad value: error = pc::setting_name(pc::Setting::Tap) + ": ...";
//
// The command line comes first, the environment after it (PC_COM1, PC_TAP,
// ...): a setting given on the command line is never looked up there. The
// value is as given (an option's value was checked as far as the table says);
// setting_name() is how the user wrote it ("--tap", "-b", "COM1" for a wire
// given by position, or the environment variable), for a refusal's line.
//
// The command line, in the usual getopt_long forms: --opt=V, --opt V, -oV,
// -o V, short flags bundled (-lh); options and arguments in any order; "--"
// ends the options. An argument that is a wire (a path beginning with "/" or
// ".", pty, pty:PATH, tcp:, rfc2217:, loop, none, replay:, keywords in any
// case) wires the first port no option wired, then the other. Every other
// argument is the program's own (SETUP), handed on in its order.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

enum class Setting : uint8_t {
  Com1, Com2,      // a wire (wiring.h): -1/--com1, -2/--com2, by position; PC_COM1, PC_COM2
  Rate,            // -b/--rate: both lines' rate in bauds
  Rate1, Rate2,    // --rate1, --rate2: one line's (over -b for that line)
  Clock1, Clock2,  // --clock1, --clock2; PC_COM1_CLOCK, PC_COM2_CLOCK
  Capture,         // -w/--capture; PC_CAPTURE
  Pacing,          // --pacing; PC_PACING
  Tap,             // --tap; PC_TAP
  Count,
};
inline constexpr int kSettingCount = int(Setting::Count);

// What the command line asks of the machine beside a run.
enum class Asked { Nothing, Help, Version, List };

struct CommandLine {
  std::optional<std::string> given[kSettingCount];  // as given on the command line
  std::string given_as[kSettingCount];              // the option's spelling, for refusals
  Asked asked = Asked::Nothing;
  std::vector<char*> program_args;  // argument zero, then the program's own arguments, then null
  std::string error;                // empty: parsed; else the one line to show

  // The setting's value: the command line's, else env's (getenv by
  // default), else null.
  const char* value(Setting s, const char* (*env)(const char*) = plain_getenv) const;
  // How the user gave it: the option as written, else the environment variable.
  std::string name(Setting s) const;

  static const char* plain_getenv(const char* name) { return ::getenv(name); }
};

// Parses argv (argv[argc] is null); program_args point into argv.
CommandLine parse_command_line(int argc, char** argv);

// Whether an argument given by position is a wire rather than the program's.
bool is_wire_argument(std::string_view arg);

// The run's command line, kept for setting(); called once, by the start.
void use_command_line(CommandLine line);
const CommandLine& command_line();
const char* setting(Setting s);
std::string setting_name(Setting s);

}  // namespace pc
