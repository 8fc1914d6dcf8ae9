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
  if (tcsetattr(fd, TCSANOW, &t) != 0) return r.asked = speed_bauds(cfgetospeed(&t)), r.error = errno, r;
  unsigned exact = unsigned(std::lround(line.baud()));
  unsigned standard = speed_bauds(cfgetospeed(&t));
  r.asked = standard;
  if (!close_to(standard, exact)) {
    if (set_exact_bauds(fd, exact) == 0 && close_to(read_bauds(fd), exact)) {
      r.asked = exact, r.running = read_bauds(fd);
      return r;
    }
    tcsetattr(fd, TCSANOW, &t);  // not taken: the nearest standard rate, as a plain termios gives
  }
  r.running = read_bauds(fd);
  return r;
}

void note_line_problem(const LineResult& r, const char* name) {
  if (r.ok()) return;
  char what[96];
  if (r.error) snprintf(what, sizeof what, "cannot set %u bauds on", r.asked);
  else snprintf(what, sizeof what, "%u bauds refused: running at %u on", r.asked, r.running);
  note_host_problem(what, name, r.error);
}

}  // namespace pc
