// SPDX-License-Identifier: MIT
// The renderer against a real pseudo-terminal, read back through a small VT
// model: what the terminal ends up showing must equal the text screen, and a
// frame must carry only what changed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pc/video/cp437.h"
#include "pc/video/terminal_renderer.h"
#include "pc/video/screen.h"

namespace {

using pc::ScreenDisplay;
using pc::TextScreen;

// Just enough of a VT terminal for what the renderer sends.
class VtModel {
 public:
  VtModel() { erase(); }

  void feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
      unsigned char b = bytes[i];
      if (b == 0x1b) {
        i = csi(bytes, i);
      } else if (b == '\n' || b == '\r') {
        line_feed(b);
        ++i;
      } else {
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        glyph(bytes.substr(i, n));
        i += n;
      }
    }
  }

  void erase() {
    for (auto& row : grid_)
      for (auto& g : row) g = " ";
  }

  const std::string& at(int row, int col) const { return grid_[row - 1][col - 1]; }
  int row = 1, col = 1;
  bool cursor_visible = true;
  int glyphs = 0;    // glyphs printed since the last reset_counts()
  int clears = 0;    // CSI 2J seen
  int scrolls = 0;   // lines the scrolling region scrolled by
  void reset_counts() { glyphs = clears = scrolls = 0; }

 private:
  size_t csi(const std::string& s, size_t i) {
    EXPECT_EQ(s[i + 1], '[');
    size_t j = i + 2;
    std::string params;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) params += s[j++];
    char final = s[j];
    if (final == 'H') {
      int r = 1, c = 1;
      sscanf(params.c_str(), "%d;%d", &r, &c);
      row = r, col = c;
    } else if (final == 'J') {
      EXPECT_EQ(params, "2");
      erase();
      ++clears;
    } else if (final == 'r') {  // the scrolling region; the cursor goes home
      top_ = 1, bottom_ = 25;
      sscanf(params.c_str(), "%d;%d", &top_, &bottom_);
      row = col = 1;
    } else if (params == "?25" && (final == 'l' || final == 'h')) {
      cursor_visible = final == 'h';
    } else {
      EXPECT_EQ(final, 'm') << params;
    }
    return j + 1;
  }

  // A line feed at the region's bottom scrolls the region alone.
  void line_feed(unsigned char b) {
    if (b == '\r') {
      col = 1;
      return;
    }
    if (row != bottom_) {
      row = std::min(row + 1, 25);
      return;
    }
    for (int r = top_; r < bottom_; ++r)
      for (int c = 0; c < 80; ++c) grid_[r - 1][c] = grid_[r][c];
    for (auto& g : grid_[bottom_ - 1]) g = " ";
    ++scrolls;
  }

  void glyph(const std::string& g) {
    if (col > 80) {  // autowrap
      col = 1;
      ++row;
    }
    ASSERT_LE(row, 25);
    grid_[row - 1][col - 1] = g;
    ++col;
    ++glyphs;
  }

  std::string grid_[25][80];
  int top_ = 1, bottom_ = 25;
};

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    resize(80, 25);
    display_ = std::make_unique<ScreenDisplay>(slave_, screen_);
  }
  void TearDown() override {
    display_.reset();
    close(slave_);
    close(master_);
  }

  void resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = uint16_t(cols);
    ws.ws_row = uint16_t(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
  }

  // What the frames not read yet sent; each frame ends by showing the cursor.
  std::string read_output() {
    std::string out;
    const std::string end = "\x1b[?25h";
    auto frames_in = [&] {
      uint64_t n = 0;
      for (size_t at = out.find(end); at != std::string::npos; at = out.find(end, at + 1)) ++n;
      return n;
    };
    while (frames_in() < display_->frames_written() - frames_read_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[65536];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    frames_read_ = display_->frames_written();
    return out;
  }

  // Flush and apply what came out; returns the bytes.
  std::string frame() {
    uint64_t before = display_->frames_written();
    display_->flush();
    if (display_->frames_written() == before) return "";
    std::string out = read_output();
    vt_.feed(out);
    return out;
  }

  void expect_terminal_shows_screen() {
    for (int r = 1; r <= 25; ++r)
      for (int c = 1; c <= 80; ++c) {
        const pc::Utf8Glyph& g = pc::cp437_utf8(screen_.cell(r, c).ch);
        ASSERT_EQ(vt_.at(r, c), std::string(g.bytes, g.length)) << "row " << r << " col " << c;
      }
    EXPECT_EQ(vt_.row, screen_.cursor_row());
    EXPECT_EQ(vt_.col, screen_.cursor_col());
    EXPECT_TRUE(vt_.cursor_visible);
  }

  int master_ = -1, slave_ = -1;
  uint64_t frames_read_ = 0;
  TextScreen screen_;
  std::unique_ptr<ScreenDisplay> display_;
  VtModel vt_;
};

TEST_F(RendererTest, NothingIsDrawnBeforeTheFirstClear) {
  screen_.write("console text lives on standard output");
  display_->flush();
  display_->on_sync(1'000'000'000);
  EXPECT_EQ(display_->frames_written(), 0u);
}

TEST_F(RendererTest, FirstFrameTakesOverTheTerminalAndShowsGlyphs) {
  screen_.clear();
  screen_.set_pos(12, 1);
  screen_.write(std::string(79, '\xC4').c_str());
  screen_.set_pos(13, 1);
  screen_.write("\x01 hi");
  frame();
  EXPECT_EQ(vt_.clears, 1);
  EXPECT_EQ(vt_.at(12, 1), "\u2500");
  EXPECT_EQ(vt_.at(12, 80), " ");
  EXPECT_EQ(vt_.at(13, 1), "\u263A");
  expect_terminal_shows_screen();
}

TEST_F(RendererTest, LaterFramesSendOnlyChangedCells) {
  screen_.clear();
  screen_.write("first line of text");
  frame();
  vt_.reset_counts();
  screen_.set_pos(5, 10);
  screen_.write("xy");
  std::string out = frame();
  EXPECT_EQ(vt_.glyphs, 2);
  EXPECT_EQ(vt_.clears, 0);
  EXPECT_LT(out.size(), 40u) << out;
  expect_terminal_shows_screen();

  // A write of the same characters changes nothing on the terminal; a moved cursor is still sent.
  vt_.reset_counts();
  screen_.set_pos(5, 10);
  screen_.write("xy");
  screen_.set_pos(20, 3);
  frame();
  EXPECT_EQ(vt_.glyphs, 0);
  expect_terminal_shows_screen();
}

TEST_F(RendererTest, ScrollingWindowsStayInStep) {
  screen_.clear();
  screen_.set_pos(12, 1);
  screen_.write(std::string(79, '\xC4').c_str());
  for (int i = 0; i < 300; ++i) {
    screen_.set_window(1, 1, 11, 80);
    char hex[3] = {"0123456789ABCDEF"[i / 16 % 16], "0123456789ABCDEF"[i % 16], 0};
    screen_.write(hex);
    screen_.set_window(13, 1, 25, 80);
    char ch[2] = {char(i % 7 == 0 ? '\n' : 32 + i % 200), 0};
    screen_.write(ch);
    if (i % 37 == 0) frame();
  }
  frame();
  expect_terminal_shows_screen();
}

// A screen-wide window that scrolled is scrolled on the terminal too, where
// that sends less than the window's rows anew: a line of output a frame
// then costs about a line. A window narrower than the screen, or a scroll
// whose rows were all rewritten, is drawn cell by cell.
TEST_F(RendererTest, AScreenWideWindowScrollsOnTheTerminal) {
  struct Case {
    const char* name;
    int left, right;   // the window's columns
    int lines;         // lines a frame
    bool rewrite;      // every row of the window written anew after the scroll
    bool scrolls;
  };
  const Case cases[] = {
      {"a line a frame", 1, 80, 1, false, true},
      {"three lines a frame", 1, 80, 3, false, true},
      {"narrower than the screen", 1, 79, 1, false, false},
      {"rows rewritten", 1, 80, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    vt_ = VtModel{};
    frames_read_ = 0;
    screen_.clear();
    screen_.set_pos(12, 1);
    screen_.write(std::string(79, '\xC4').c_str());
    screen_.set_window(1, 1, 11, 80);
    screen_.write("the other window");
    screen_.set_window(13, c.left, 25, c.right);
    for (int i = 0; i < 13; ++i) screen_.write(("row " + std::to_string(i) + " of the window\n").c_str());
    frame();
    for (int f = 0; f < 4; ++f) {
      vt_.reset_counts();
      for (int i = 0; i < c.lines; ++i) screen_.write(("line " + std::to_string(f * 10 + i) + "\n").c_str());
      if (c.rewrite)
        for (int r = 1; r <= 13; ++r) {
          screen_.set_pos(r, 1);
          screen_.write(std::string(79, char('a' + (f * 7 + r) % 26)).c_str());
        }
      if (c.rewrite) screen_.set_pos(13, 1);
      std::string out = frame();
      EXPECT_EQ(vt_.scrolls, c.scrolls ? c.lines : 0) << "frame " << f;
      if (c.scrolls) {
        EXPECT_LT(out.size(), size_t(c.lines) * 60 + 80) << out;
      }
      expect_terminal_shows_screen();
    }
  }
}

TEST_F(RendererTest, FramesAreCoalescedWhileBusy) {
  const uint64_t t0 = 5'000'000'000;
  screen_.clear();
  display_->on_sync(t0);
  EXPECT_EQ(display_->frames_written(), 1u);
  screen_.write("a");
  display_->on_sync(t0 + 1'000'000);
  display_->on_sync(t0 + ScreenDisplay::kDefaultIntervalNs - 1);
  EXPECT_EQ(display_->frames_written(), 1u);
  display_->on_sync(t0 + ScreenDisplay::kDefaultIntervalNs);
  EXPECT_EQ(display_->frames_written(), 2u);
  // Nothing changed: no frame however late.
  display_->on_sync(t0 + 100 * ScreenDisplay::kDefaultIntervalNs);
  EXPECT_EQ(display_->frames_written(), 2u);
  // flush() does not wait for the interval.
  screen_.write("b");
  display_->flush();
  EXPECT_EQ(display_->frames_written(), 3u);
  vt_.feed(read_output());
  expect_terminal_shows_screen();
}

TEST_F(RendererTest, NextFrameKeepsThePaceAfterAFlush) {
  const uint64_t t0 = 5'000'000'000, interval = ScreenDisplay::kDefaultIntervalNs;
  screen_.clear();
  display_->on_sync(t0);
  EXPECT_EQ(display_->next_frame_ns(t0), 0u) << "drawn: nothing owed";
  screen_.write("a");
  EXPECT_EQ(display_->next_frame_ns(t0 + 1'000'000), t0 + interval);
  EXPECT_EQ(display_->next_frame_ns(t0 + interval + 5), t0 + interval + 5) << "past the pace: now";
  display_->on_sync(t0 + 2 * interval);  // draws
  screen_.write("b");
  display_->on_sync(t0 + 2 * interval + 1'000'000);  // too soon: owed
  display_->flush();
  EXPECT_EQ(display_->frames_written(), 3u);
  screen_.write("c");
  EXPECT_EQ(display_->next_frame_ns(t0 + 2 * interval + 2'000'000), t0 + 3 * interval + 1'000'000)
      << "a flush counts as a frame at the latest entry";
  vt_.feed(read_output());
}

// After a wait the program's update comes a step at a time (the window,
// the position, then the character): the entries meanwhile send nothing, and
// the flush before its next wait sends it whole, in one write.
TEST_F(RendererTest, AfterAWakeTheUpdateGoesOutWholeAtTheFlush) {
  const uint64_t t0 = 5'000'000'000, interval = ScreenDisplay::kDefaultIntervalNs;
  screen_.clear();
  frame();
  const uint64_t wake = t0 + 100 * interval;  // long quiet
  display_->woke(wake);
  EXPECT_GE(display_->quiet_until_ns(), wake + interval);
  screen_.set_window(13, 1, 25, 80);
  display_->on_sync(wake + 1'000);
  screen_.set_pos(1, 5);
  display_->on_sync(wake + 2'000);
  EXPECT_EQ(display_->frames_written(), 1u) << "no cursor move ahead of the character";
  screen_.write("A");
  display_->on_sync(wake + 3'000);
  std::string out = frame();
  EXPECT_EQ(display_->frames_written(), 2u);
  EXPECT_NE(out.find('A'), std::string::npos) << out;
  expect_terminal_shows_screen();

  // A program still busy a frame after its wake gets frames from its entries.
  display_->woke(wake + interval);
  screen_.write("B");
  display_->on_sync(wake + 2 * interval - 1);
  EXPECT_EQ(display_->frames_written(), 2u);
  display_->on_sync(wake + 2 * interval);
  EXPECT_EQ(display_->frames_written(), 3u);
  vt_.feed(read_output());
  expect_terminal_shows_screen();
}

TEST_F(RendererTest, ResizeRedrawsEverything) {
  screen_.clear();
  screen_.write("hello");
  frame();
  resize(100, 30);
  display_->request_resize();
  vt_.erase();  // as if the terminal had lost its content
  vt_.reset_counts();
  frame();
  EXPECT_EQ(vt_.clears, 1);
  expect_terminal_shows_screen();
}

TEST_F(RendererTest, SmallTerminalGetsANoticeUntilItGrows) {
  screen_.clear();
  screen_.write("picture");
  frame();
  resize(60, 20);
  display_->request_resize();
  std::string out = frame();
  EXPECT_NE(out.find("crosstap needs an 80x25 terminal (now 60x20)"), std::string::npos) << out;
  EXPECT_TRUE(display_->showing_notice());
  uint64_t frames = display_->frames_written();
  screen_.write(" more");
  display_->flush();
  EXPECT_EQ(display_->frames_written(), frames);  // no broken picture meanwhile

  resize(80, 25);
  display_->request_resize();
  frame();
  EXPECT_FALSE(display_->showing_notice());
  expect_terminal_shows_screen();
}

}  // namespace

// ---- in a real terminal ----
//
// The screen driver (tests/support/screen_driver.cpp) draws a fixed pattern
// in tmux through the scr_* calls; the cells here must match what tmux shows.

#include <cstdio>
#include <cstdlib>

#include "pc/video/console.h"
#include "pc/pc.h"
#include "tests/support/screen_pattern.h"

namespace {

// Rows as capture-pane gives them: UTF-8, trailing blanks dropped.
std::vector<std::string> expected_rows() {
  pc::console_reset();
  draw_pattern();
  std::vector<std::string> rows;
  for (int r = 1; r <= 25; ++r) {
    std::string line;
    for (int c = 1; c <= 80; ++c) {
      const pc::Utf8Glyph& g = pc::cp437_utf8(pc::console_screen().cell(r, c).ch);
      line.append(g.bytes, g.length);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    rows.push_back(line);
  }
  return rows;
}

}  // namespace

class TerminalScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    socket_ = "crosstap-screen-" + std::to_string(getpid());
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  // A killed server leaves its socket behind: removed too.
  void TearDown() override {
    tmux("kill-server >/dev/null 2>&1");
    const char* base = getenv("TMUX_TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/tmux-" + std::to_string(geteuid());
    unlink((folder + "/" + socket_).c_str());
  }

  std::string tmux(const std::string& args) {
    std::string command = "tmux -L " + socket_ + " -f /dev/null " + args;
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  std::vector<std::string> capture() {
    std::vector<std::string> rows;
    std::string out = tmux("capture-pane -p -t m");
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      rows.push_back(out.substr(start, nl - start));
    rows.resize(25);
    return rows;
  }

  // Waiting for the terminal is not timing the code: give up after ten seconds.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& ok) {
    for (int i = 0; i < 500; ++i) {
      if (ok(capture())) return true;
      usleep(20'000);
    }
    return false;
  }

  std::string socket_;
};

TEST_F(TerminalScreen, GlyphsLandInTheirCellsAndResizeRedraws) {
  const std::vector<std::string> want = expected_rows();
  tmux(std::string("new-session -d -s m -x 80 -y 25 '") + CROSSTAP_SCREEN_DRIVER + " >/dev/null 2>&1; sleep 600'");

  auto whole_picture = [&](const std::vector<std::string>& rows) { return rows == want; };
  ASSERT_TRUE(wait_for(whole_picture)) << [&] {
    std::string s;
    for (auto& r : capture()) s += r + "\n";
    return s;
  }();
  std::string separator;
  for (int i = 0; i < 79; ++i) separator += "\u2500";
  EXPECT_EQ(capture()[11], separator);
  EXPECT_EQ(capture()[19], std::string(10, ' ') + "three");  // the window scrolled alone
  // The cursor rests where the next character goes (tmux counts from 0).
  EXPECT_EQ(tmux("display-message -p -t m '#{cursor_y} #{cursor_x}'"),
            std::to_string(pc::console_screen().cursor_row() - 1) + " " +
                std::to_string(pc::console_screen().cursor_col() - 1) + "\n");

  tmux("resize-window -t m -x 60 -y 20");
  EXPECT_TRUE(wait_for([](const std::vector<std::string>& rows) {
    return rows[0] == "crosstap needs an 80x25 terminal (now 60x20)" && rows[1].empty();
  }));
  tmux("resize-window -t m -x 80 -y 25");
  EXPECT_TRUE(wait_for(whole_picture));
  tmux("send-keys -t m q Enter");
}
