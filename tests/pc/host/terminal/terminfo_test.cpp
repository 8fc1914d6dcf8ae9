// SPDX-License-Identifier: MIT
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

// Entries of the test's own, compiled with the system's tic into a folder
// TERMINFO names: a terminal whose sequences are nothing like ANSI, and one
// that can address its cursor but not clear.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include "pc/host/terminal/terminal_fit.h"
#include "pc/video/charset.h"
#include "pc/video/screen.h"
#include "pc/video/terminal_renderer.h"

namespace {

class OwnEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/crosstap-terminfo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string source = dir_ + "/entries.src";
    FILE* f = fopen(source.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("ct-odd|a terminal that speaks no ANSI,\n"
          "\tcols#80, lines#25,\n"
          "\tcup=\\E=%p1%' '%+%c%p2%' '%+%c, clear=^Z, sgr0=\\EG0, bold=\\EG4, blink=\\EG2, rev=\\EG8,\n"
          "\tcivis=\\E.0, cnorm=\\E.1, smacs=\\EH^B, rmacs=\\EH^C, acsc=qKxJ,\n"
          "ct-noclear|addresses its cursor, cannot clear,\n"
          "\tcols#80, lines#25, cup=\\E[%i%p1%d;%p2%dH,\n"
          "ct-status|a status line for the title,\n"
          "\tcols#80, lines#25, cup=\\E[%i%p1%d;%p2%dH, clear=\\E[H\\E[J, hs, tsl=\\E_, fsl=\\E\\\\, dsl=\\E_\\E\\\\,\n",
          f);
    fclose(f);
    std::string tic = "tic -x -o " + dir_ + " " + source + " 2>&1";
    ASSERT_EQ(system(tic.c_str()), 0) << tic;
    const char* old = getenv("TERMINFO");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TERMINFO", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("TERMINFO", old_.c_str(), 1);
    else unsetenv("TERMINFO");
    std::string rm = "rm -rf " + dir_;
    EXPECT_EQ(system(rm.c_str()), 0);
  }
  std::string dir_, old_;
  bool had_ = false;
};

TEST_F(OwnEntries, EverySequenceComesFromTheEntry) {
  pc::TerminalCapabilities caps = pc::terminal_capabilities("ct-odd");
  ASSERT_EQ(caps.cursor, pc::Addressing::Yes);
  EXPECT_TRUE(caps.clears);
  EXPECT_FALSE(caps.title) << "no status line, no xterm title";
  const pc::TerminalCodes& t = *caps.codes;
  EXPECT_EQ(t.move(1, 1), "\x1b=  ");
  EXPECT_EQ(t.move(25, 80), "\x1b=8o");
  EXPECT_EQ(t.clear, "\x1bG0\x1a");
  EXPECT_EQ(t.attr[0x0F], "\x1bG0\x1bG4") << "bright: bold; no colours";
  EXPECT_EQ(t.attr[0x70], "\x1bG0\x1bG8") << "a light background without colours: reverse";
  EXPECT_EQ(t.attr[0x87], "\x1bG0\x1bG2");
  EXPECT_EQ(t.hide_cursor, "\x1b.0");
  EXPECT_EQ(t.line_drawing['q'], 'K');
  EXPECT_EQ(t.line_drawing['l'], 0) << "not in its acsc";
  EXPECT_EQ(pc::screen_refusal("ct-odd", caps), "");
}

TEST_F(OwnEntries, TheRendererDrawsWithThem) {
  pc::TerminalCapabilities caps = pc::terminal_capabilities("ct-odd");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pc::TextScreen screen;
  pc::GlyphTable ascii = pc::GlyphTable::for_codeset("ANSI_X3.4-1968");
  {
    pc::ScreenDisplay display(p[1], screen, pc::ScreenDisplay::kDefaultIntervalNs, *caps.codes);
    display.set_glyphs(ascii);
    screen.clear();
    screen.set_pos(12, 1);
    screen.write("\xC4\xDA");  // a horizontal line (in the entry's set) and a corner (not)
    screen.set_pos(2, 3);
    screen.write("hi");
    display.flush();
    display.leave();
  }
  close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(p[0]);
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "no ANSI sequence reaches this terminal";
  EXPECT_NE(out.find("\x1bG0\x1a"), std::string::npos) << "cleared its way";
  EXPECT_NE(out.find("\x1b=+ \x1bH\x02K\x1bH\x03+"), std::string::npos) << "row 12: K from its set, + for the corner";
  EXPECT_NE(out.find("\x1b=!\"hi"), std::string::npos) << "row 2, column 3";
  EXPECT_NE(out.find("\x1b=8 \r\n\x1b.1"), std::string::npos) << "left below the picture, cursor shown";
}

TEST_F(OwnEntries, AnEntryThatCannotClearIsRefused) {
  pc::TerminalCapabilities caps = pc::terminal_capabilities("ct-noclear");
  EXPECT_EQ(caps.cursor, pc::Addressing::Yes);
  EXPECT_FALSE(caps.clears);
  EXPECT_EQ(pc::screen_refusal("ct-noclear", caps),
            "crosstap: the terminal (TERM=ct-noclear) cannot clear its screen; the monitor needs one that can");
}

TEST_F(OwnEntries, TheTitleOnAStatusLine) {
  pc::TerminalCapabilities caps = pc::terminal_capabilities("ct-status");
  ASSERT_TRUE(caps.title);
  EXPECT_EQ(caps.codes->title_start, "\x1b_");
  EXPECT_EQ(caps.codes->title_end, "\x1b\\");
  EXPECT_EQ(caps.codes->title_save, "") << "no title stack";
  EXPECT_EQ(caps.codes->title_restore, "\x1b_\x1b\\");
}

TEST(Terminfo, XtermSequences) {
  if (!have_entry("xterm")) GTEST_SKIP() << "no xterm entry";
  pc::TerminalCapabilities caps = pc::terminal_capabilities("xterm");
  const pc::TerminalCodes& t = *caps.codes;
  EXPECT_EQ(t.move(25, 80), "\x1b[25;80H");
  EXPECT_EQ(t.attr[0x1F], t.reset + "\x1b[1m\x1b[37m\x1b[44m");
  EXPECT_EQ(t.line_drawing['q'], 'q');
  EXPECT_EQ(t.title_save, "\x1b[22;2t");
  EXPECT_EQ(t.region(13, 25), "\x1b[13;25r");
  EXPECT_EQ(t.scroll_up, "\n");
}

TEST(Terminfo, NoEntryGivesTheVt100Sequences) {
  pc::TerminalCapabilities caps = pc::terminal_capabilities("no-such-terminal");
  EXPECT_EQ(caps.codes.get(), &pc::TerminalCodes::ansi());
  EXPECT_EQ(pc::screen_refusal("no-such-terminal", caps), "");
}

}  // namespace
