// SPDX-License-Identifier: MIT
// Keeping what happened to each line (gone, back) for the report after the run.
#include "pc/host/wires/line_log.h"

#include <cstdio>

namespace pc {

namespace {

std::string clock_time(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

void LineLog::note(int port, const std::string& what, bool present, time_t when) {
  if (port < 0 || port > 1) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Port& p = ports_[port];
    // A port starts as not gone, so a first note with present true ends here and stores nothing.
    // Past this check, gone and back strictly alternate.
    if (p.state.gone == !present) return;  // no change
    p.state = {!present, when, what};
    if (!present) {
      if (p.first.size() < kKeptPairs) {
        p.first.push_back({when, 0});
      } else {
        p.last.push_back({when, 0});
        // At the 65th loss, first holds 32 pairs and last reaches 33, so the 33rd pair goes and
        // left_out becomes 1.
        if (p.last.size() > kKeptPairs) p.last.pop_front(), p.left_out++;
      }
    } else {
      // A return always follows a recorded loss, so the newest pair exists and is still open; it
      // sits in first until last gets its first entry.
      Pair& open = p.last.empty() ? p.first.back() : p.last.back();
      open.back = when;
    }
  }
  // Raised after the state is written, so a reader that sees the new number finds this change
  // under the lock.
  generation_.fetch_add(1, std::memory_order_release);
}

LineLog::State LineLog::state(int port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port >= 0 && port <= 1 ? ports_[port].state : State{};
}

std::vector<std::string> LineLog::report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    const Port& p = ports_[i];
    std::string head = "COM" + std::to_string(i + 1) + ": ";
    auto line = [&](const Pair& pair) {
      // Pairs keep only times; each one is shown under the port's latest name.
      lines.push_back(head + p.state.what + " gone at " + clock_time(pair.gone) +
                      (pair.back ? ", back at " + clock_time(pair.back) : ", not back"));
    };
    for (const Pair& pair : p.first) line(pair);
    if (p.left_out) lines.push_back(head + std::to_string(p.left_out) + " more times gone and back");
    for (const Pair& pair : p.last) line(pair);
  }
  return lines;
}

}  // namespace pc
