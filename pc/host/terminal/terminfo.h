// SPDX-License-Identifier: MIT
// What the terminal can do and the sequences the renderer writes to it, from
// its terminfo entry through the system's terminal library (libtinfo). Asked
// once at the start, before anything is drawn: the renderer only copies the
// prepared sequences (pc/video/terminal_codes.h).
#pragma once

#include <memory>
#include <string>

#include "pc/video/terminal_codes.h"

namespace pc {

enum class Addressing { Yes, No, Unknown };

struct TerminalCapabilities {
  // Cursor addressing (cup); Unknown when no entry for the type is found.
  Addressing cursor = Addressing::Unknown;
  // The entry can clear the screen (clear); true when no entry is found.
  bool clears = true;
  // A window title may be sent: the entry has a status line it can write to
  // (hs, tsl and fsl), or takes xterm's title (the TS string, or the XT
  // flag); the screen family takes it too, though its entry does not say
  // so. True when no entry is found (nothing tells against it); false for a
  // terminal like vt100, which would show the bytes.
  bool title = true;
  // The sequences, from the entry; a VT100's (TerminalCodes::ansi()) when
  // none is found.
  std::shared_ptr<const TerminalCodes> codes;
};

// One reading of the entry for terminal type term answers everything the
// start asks.
TerminalCapabilities terminal_capabilities(const char* term);

// Single answers, for tests and tools.
Addressing cursor_addressing(const char* term);
bool takes_window_title(const char* term);

}  // namespace pc
