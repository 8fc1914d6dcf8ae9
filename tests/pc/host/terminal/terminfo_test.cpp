// Capabilities read from the system's terminfo entries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "pc/host/terminal/terminfo.h"

namespace {

// Looks for a compiled entry in the folder named after the first letter, such as
// /usr/share/terminfo/x/xterm. The tests use it to pass over terminals this host does not
// describe.
bool have_entry(const std::string& term) {
  for (const char* d : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"})
    if (access((std::string(d) + "/" + term[0] + "/" + term).c_str(), R_OK) == 0) return true;
  return false;
}

TEST(Terminfo, WindowTitleOnlyWhereTheEntryTakesIt) {
  struct Case {
    const char* term;
    bool title;
  } cases[] = {
      {"xterm", true},           // XT
      {"xterm-256color", true},  // XT
      {"tmux-256color", true},   // hs and tsl, TS
      {"rxvt-unicode-256color", true},
      {"screen", true},  // the family takes it, though the entry does not say so
      {"vt100", false},
      {"vt220", false},
      {"linux", false},
  };
  for (const Case& c : cases) {
    // Without its entry a terminal is taken to accept a title, so the rows that expect false would
    // fail on a host that lacks them.
    if (!have_entry(c.term)) continue;
    EXPECT_EQ(pc::takes_window_title(c.term), c.title) << c.term;
  }
  // These three need no entry and so run on every host: an unknown name, no name at all, and a
  // name that would lead out of the terminfo folders.
  EXPECT_TRUE(pc::takes_window_title("no-such-terminal")) << "nothing tells against it";
  EXPECT_TRUE(pc::takes_window_title(nullptr));
  EXPECT_TRUE(pc::takes_window_title("../x"));
}

TEST(Terminfo, CursorAddressingStillRead) {
  struct Case {
    const char* term;
    pc::Addressing cup;
  } cases[] = {{"xterm", pc::Addressing::Yes}, {"vt100", pc::Addressing::Yes}, {"dumb", pc::Addressing::No}};
  for (const Case& c : cases) {
    if (have_entry(c.term)) {
      EXPECT_EQ(pc::cursor_addressing(c.term), c.cup) << c.term;
    }
  }
  EXPECT_EQ(pc::cursor_addressing("no-such-terminal"), pc::Addressing::Unknown);
}

// The start reads the entry once for both answers.
TEST(Terminfo, BothAnswersFromOneReading) {
  struct Case {
    const char* term;
    pc::Addressing cup;
    // vt100 is the telling row: its two answers differ, so it fails if one is given in place of
    // the other.
    bool title;
  } cases[] = {{"xterm", pc::Addressing::Yes, true},
               {"vt100", pc::Addressing::Yes, false},
               {"screen", pc::Addressing::Yes, true}};
  for (const Case& c : cases) {
    if (!have_entry(c.term)) continue;
    pc::TerminalCapabilities caps = pc::terminal_capabilities(c.term);
    EXPECT_EQ(caps.cursor, c.cup) << c.term;
    EXPECT_EQ(caps.title, c.title) << c.term;
  }
  // The cast gives the null the same type as the literals; a bare nullptr in the list would not
  // compile.
  for (const char* term : {"no-such-terminal", "../x", "", static_cast<const char*>(nullptr)}) {
    pc::TerminalCapabilities caps = pc::terminal_capabilities(term);
    EXPECT_EQ(caps.cursor, pc::Addressing::Unknown) << (term ? term : "(null)");
    EXPECT_TRUE(caps.title) << "nothing tells against it: " << (term ? term : "(null)");
  }
}

}  // namespace
