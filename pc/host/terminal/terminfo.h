// What the terminal can do, as the terminfo database says (read directly: a
// compiled entry is a small fixed format, no library needed).
#pragma once

namespace pc {

enum class Addressing { Yes, No, Unknown };

// Whether terminal type term has cursor addressing (the cup capability).
// Unknown when no entry for it is found, or it cannot be read.
Addressing cursor_addressing(const char* term);

// Whether a window title may be sent to terminal type term: its entry has a
// status line it can write to (hs and tsl), or says it takes xterm's title
// (the TS string, or the XT flag); the screen family takes it too, though its
// entry does not say so. True when no entry is found (nothing tells against
// it); false for a terminal like vt100, which would show the bytes.
bool takes_window_title(const char* term);

// Both answers above from one search of the database and one reading of the
// entry (the start asks both).
struct TerminalCapabilities {
  Addressing cursor = Addressing::Unknown;
  bool title = true;
};
TerminalCapabilities terminal_capabilities(const char* term);

}  // namespace pc
