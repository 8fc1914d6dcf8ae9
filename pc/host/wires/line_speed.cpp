// SPDX-License-Identifier: MIT
// A line's settings on a host tty, its rate checked against what the device
// reports.
#include "pc/host/wires/line_speed.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "pc/host/resources/restore.h"
#include "pc/host/wires/exact_speed.h"
#include "pc/host/wires/termios_map.h"

namespace pc {

namespace {

bool close_to(unsigned got, unsigned want) {
  unsigned diff = got > want ? got - want : want - got;
  return diff <= want / 50;
}

}  // namespace

bool LineResult::ok() const { return error == 0 && (running == 0 || close_to(running, asked)); }

LineResult apply_line(int fd, const termios& t, const LineSettings& line) {
  LineResult r;
  r.asked = unsigned(std::lround(line.baud()));
  unsigned standard = speed_bauds(cfgetospeed(&t));
  bool coded = close_to(standard, r.asked);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    r.error = errno;
    if (!coded) r.tried = standard;
    return r;
  }
  if (!coded) r.error = set_exact_bauds(fd, r.asked);  // no code has it: in plain bauds
  if (!r.error) r.running = read_bauds(fd);
  return r;
}

void line_problem(const LineResult& r, char (&what)[96]) {
  what[0] = 0;
  if (r.ok()) return;
  char tried[32] = "";
  if (r.tried) snprintf(tried, sizeof tried, " (tried %u)", r.tried);
  if (r.error) snprintf(what, sizeof what, "cannot set %u bauds%s on", r.asked, tried);
  else snprintf(what, sizeof what, "%u bauds refused%s: running at %u on", r.asked, tried, r.running);
}

void note_line_problem(const LineResult& r, const char* name) {
  char what[96];
  line_problem(r, what);
  if (what[0]) note_host_problem(what, name, r.error);
}

}  // namespace pc
