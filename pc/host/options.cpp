// SPDX-License-Identifier: MIT
// The command line's table of options, its parser, and the one accessor every
// setting is read through.
#include "pc/host/options.h"

#include <strings.h>

#include <cstring>

#include "pc/host/wiring.h"

namespace pc {

namespace {

// Why a value cannot be used; empty: it can.
using Check = std::string (*)(const std::string&);

std::string check_wire(const std::string& v) { return parse_wire(v).error; }
std::string check_rate(const std::string& v) { return parse_rate(v.c_str()).error; }
std::string check_clock(const std::string& v) { return parse_clock(v.c_str()).error; }
std::string check_pacing(const std::string& v) { return parse_pacing(v.c_str()).error; }

struct Option {
  char short_name;        // 0: none
  const char* long_name;  // without the dashes
  Setting setting;        // Setting::Count: a question (asked)
  Asked asked;
  Check check;            // null: takes no value
};

constexpr Option kOptions[] = {
    {'h', "help", Setting::Count, Asked::Help, nullptr},
    {'V', "version", Setting::Count, Asked::Version, nullptr},
    {'l', "list", Setting::Count, Asked::List, nullptr},
    {'1', "com1", Setting::Com1, Asked::Nothing, check_wire},
    {'2', "com2", Setting::Com2, Asked::Nothing, check_wire},
    {'b', "rate", Setting::Rate, Asked::Nothing, check_rate},
    {0, "rate1", Setting::Rate1, Asked::Nothing, check_rate},
    {0, "rate2", Setting::Rate2, Asked::Nothing, check_rate},
    {0, "clock1", Setting::Clock1, Asked::Nothing, check_clock},
    {0, "clock2", Setting::Clock2, Asked::Nothing, check_clock},
    {'w', "capture", Setting::Capture, Asked::Nothing, nullptr},
    {0, "pacing", Setting::Pacing, Asked::Nothing, check_pacing},
    {0, "tap", Setting::Tap, Asked::Nothing, nullptr},
};

// The settings that take a value but leave its reading to their user: only
// an empty value is refused here.
bool takes_value(const Option& o) { return o.check || o.setting != Setting::Count; }

constexpr const char* kEnvNames[kSettingCount] = {
    "PC_COM1", "PC_COM2", nullptr, nullptr, nullptr, "PC_COM1_CLOCK", "PC_COM2_CLOCK", "PC_CAPTURE", "PC_PACING",
    "PC_TAP",
};

const Option* find_long(std::string_view name) {
  for (const Option& o : kOptions)
    if (name == o.long_name) return &o;
  return nullptr;
}

const Option* find_short(char c) {
  for (const Option& o : kOptions)
    if (o.short_name && c == o.short_name) return &o;
  return nullptr;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool equals_nocase(std::string_view s, std::string_view word) {
  return s.size() == word.size() && starts_with_nocase(s, word);
}

class Parser {
 public:
  explicit Parser(CommandLine& out) : out_(out) {}

  // One option and its value; false once the line is refused.
  bool take(const Option& o, const std::string& spelled, const char* value) {
    if (o.setting == Setting::Count) {
      if (out_.asked == Asked::Nothing) out_.asked = o.asked;
      return true;
    }
    if (!value) return refuse(spelled + " needs a value");
    std::string v = value;
    if (v.empty()) return refuse(spelled + " needs a value, and was given none");
    if (o.check)
      if (std::string why = o.check(v); !why.empty()) return refuse(spelled + ": " + why);
    return set(o.setting, spelled, v);
  }

  bool set(Setting s, const std::string& spelled, const std::string& v) {
    auto& given = out_.given[int(s)];
    if (given && *given != v)
      return refuse(out_.given_as[int(s)] + " and " + spelled + " both given, as " + shown(*given) + " and " +
                    shown(v));
    given = v;
    out_.given_as[int(s)] = spelled;
    return true;
  }

  bool refuse(const std::string& why) {
    out_.error = "crosstap: " + why + " (crosstap --help lists the options)";
    return false;
  }

  // "--name" or "--name=value"; next is the following argument, taken when
  // the option needs a value and none came with it.
  bool take_long(const char* arg, const char* next, int& i) {
    std::string_view body = arg + 2;
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    const Option* o = find_long(name);
    std::string spelled = "--" + name;
    if (!o) return refuse("unknown option " + shown(spelled));
    if (!takes_value(*o)) {
      if (eq != std::string_view::npos) return refuse(spelled + " takes no value");
      return take(*o, spelled, nullptr);
    }
    if (eq != std::string_view::npos) return take(*o, spelled, arg + 2 + eq + 1);
    if (next) ++i;
    return take(*o, spelled, next);
  }

  // "-abc", "-bVALUE" or "-b VALUE".
  bool take_short(const char* arg, const char* next, int& i) {
    for (const char* p = arg + 1; *p; ++p) {
      const Option* o = find_short(*p);
      std::string spelled = std::string("-") + *p;
      if (!o) return refuse("unknown option " + shown(spelled));
      if (!takes_value(*o)) {
        if (!take(*o, spelled, nullptr)) return false;
        continue;
      }
      if (p[1]) return take(*o, spelled, p + 1);
      if (next) ++i;
      return take(*o, spelled, next);
    }
    return true;
  }

  // Wires given by position go to the ports no option wired, in order.
  bool place_wires(const std::vector<const char*>& wires) {
    size_t next = 0;
    for (Setting port : {Setting::Com1, Setting::Com2}) {
      if (next == wires.size()) break;
      if (out_.given[int(port)]) continue;
      const char* w = wires[next++];
      if (std::string why = check_wire(w); !why.empty()) return refuse(std::string(port_word(port)) + ": " + why);
      out_.given[int(port)] = w;
      out_.given_as[int(port)] = port_word(port);
    }
    if (next < wires.size())
      return refuse("a third wire, " + shown(wires[next]) + ": there are two ports, COM1 and COM2");
    return true;
  }

  static const char* port_word(Setting port) { return port == Setting::Com1 ? "COM1" : "COM2"; }

 private:
  CommandLine& out_;
};

CommandLine g_line;

}  // namespace

bool is_wire_argument(std::string_view a) {
  if (a.starts_with('/') || a.starts_with('.')) return true;
  for (const char* word : {"pty", "loop", "none"})
    if (equals_nocase(a, word)) return true;
  for (const char* prefix : {"pty:", "tcp:", "rfc2217:", "replay:"})
    if (starts_with_nocase(a, prefix)) return true;
  return false;
}

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine out;
  Parser parser(out);
  std::vector<const char*> wires;
  out.program_args.push_back(argc > 0 ? argv[0] : nullptr);
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (options && strcmp(a, "--") == 0) options = false;
    else if (options && strncmp(a, "--", 2) == 0) ok = parser.take_long(a, next, i);
    else if (options && a[0] == '-' && a[1]) ok = parser.take_short(a, next, i);
    else if (is_wire_argument(a)) wires.push_back(a);
    else out.program_args.push_back(argv[i]);
    if (!ok) return out;
  }
  parser.place_wires(wires);
  out.program_args.push_back(nullptr);
  return out;
}

const char* CommandLine::value(Setting s, const char* (*env)(const char*)) const {
  if (given[int(s)]) return given[int(s)]->c_str();
  const char* name = kEnvNames[int(s)];
  return name ? env(name) : nullptr;
}

std::string CommandLine::name(Setting s) const {
  if (given[int(s)]) return given_as[int(s)];
  const char* env = kEnvNames[int(s)];
  return env ? env : "";
}

void use_command_line(CommandLine line) { g_line = std::move(line); }
const CommandLine& command_line() { return g_line; }
const char* setting(Setting s) { return g_line.value(s); }
std::string setting_name(Setting s) { return g_line.name(s); }

}  // namespace pc
