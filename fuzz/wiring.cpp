// SPDX-License-Identifier: MIT
// Any PC_COMn or PC_PACING value through the wiring parser: either a wire
// that can be made, or one line of error naming the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pc/host/wiring.h"

namespace {

// Keywords are taken in any case (paths and host names as they are).
bool is_keyword(const std::string& value, std::string_view word) {
  if (value.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if ((value[i] | 0x20) != word[i]) return false;
  return true;
}

void one_line(const std::string& reason) {
  if (reason.empty()) abort();
  for (unsigned char c : reason)
    if (c < 0x20 || c == 0x7F) abort();  // a line break or a terminal control inside the message
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value = value.substr(0, value.find('\0'));  // what an environment value can hold
  pc::Parsed<pc::WireChoice> parsed = pc::parse_wire(value);
  const pc::WireChoice& choice = parsed.value;
  if (parsed.ok()) {
    using Kind = pc::WireChoice::Kind;
    switch (choice.kind) {
      case Kind::Pty: if (!is_keyword(value, "pty") && choice.path.empty()) abort(); break;
      case Kind::Device: if (choice.path != value || (value.front() != '/' && value.front() != '.')) abort(); break;
      case Kind::Tcp: case Kind::Rfc2217: if (choice.host.empty() || choice.port == 0) abort(); break;
      case Kind::Loop: if (!is_keyword(value, "loop")) abort(); break;
      case Kind::None: if (!is_keyword(value, "none")) abort(); break;
      case Kind::Replay: if (choice.path.empty() || choice.replay_port < -1 || choice.replay_port > 1) abort(); break;
    }
  } else {
    one_line(parsed.error);
  }
  pc::Parsed<bool> pacing = pc::parse_pacing(value.c_str());
  if (!pacing.ok()) one_line(pacing.error);
  return 0;
}
