// SPDX-License-Identifier: MIT
// A program that draws a fixed pattern on the text screen in a real
// terminal (tmux, for the renderer tests), redraws on SIGWINCH and ends at
// the first byte on standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "pc/video/console.h"
#include "pc/video/terminal_renderer.h"
#include "tests/support/screen_pattern.h"

namespace {

pc::ScreenDisplay* g_display = nullptr;
void on_winch(int) { g_display->request_resize(); }

}  // namespace

int main() {
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return 1;
  pc::console_reset();
  pc::ScreenDisplay display(tty, pc::console_screen());
  g_display = &display;
  signal(SIGWINCH, on_winch);
  draw_pattern();
  for (;;) {
    display.flush();
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) break;
  }
  signal(SIGWINCH, SIG_DFL);
  close(tty);
  return 0;
}
