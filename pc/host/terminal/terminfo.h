// What the terminal can do, as the terminfo database says (read directly: a
// compiled entry is a small fixed format, no library needed).
#pragma once

namespace pc {

enum class Addressing { Yes, No, Unknown };

// Whether terminal type term has cursor addressing (the cup capability).
// Unknown when no entry for it is found, or it cannot be read.
Addressing cursor_addressing(const char* term);

}  // namespace pc
