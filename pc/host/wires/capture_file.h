// SPDX-License-Identifier: MIT
// The capture file (PC_CAPTURE=FILE): both lines on one timeline, as text,
// and reading one back for replay. pc/host/capture_writer.h writes it.
//
// The file (format 1):
//   # crosstap capture 1: time (UTC), port, event, data, text; tab-separated
//   2026-12-23T19:45:01.123456Z<TAB>COM1<TAB>rx<TAB>48 65 6C 6C 6F<TAB>Hello
// one line per event, in time order, with these events:
//   rx, tx     a burst: bytes of one port and direction that followed each
//              other within two character times, at most 16; the time is the
//              first byte's; data in hex, text with '.' for what is not
//              printable ASCII
//   line       the line settings: 9600 8N1 (plus " break" while sending one)
//   modem-out  DTR=1 RTS=1, as the UART drives them
//   modem-in   CTS=1 DSR=1 RI=0 DCD=1, as the wire shows them
//   overrun    N: bytes the receiver lost
//   drop       N, then why: bytes sent that were lost on the way out
//   wire       connected (text: the wire, control bytes written out), gone, back
//   missed     N (port -): events the capture had no room for
//   catch-up   N, then the stall: bytes a receiver took faster than the line
//              after the host held the program back (replay ignores it)
//
// A file may hold several runs, one after another, each opening with the
// header line (a capture file that exists is added to, never emptied).
// Replay plays the last run: the one just captured, whatever the runs
// before it hold. The writer leaves whole lines only; a last line without
// its newline (a run killed as it wrote) ends its run and counts only when
// it is whole.
//
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// The first line of every capture of format 1.
inline constexpr const char* kCaptureHeader =
    "# crosstap capture 1: time (UTC), port, event, data, text; tab-separated";
// How every run's header begins, of any format, and of format 1.
inline constexpr const char* kCaptureMark = "# crosstap capture ";
inline constexpr const char* kCaptureMark1 = "# crosstap capture 1:";

// Why a capture is neither written into nor replayed from the file st
// describes; empty for a regular file, and for /dev/null and /dev/full, which
// never block (the one throws the capture away, the other is a full disk).
// Anything else would hold the start in open() (a FIFO with nobody at its
// other end) or mix the capture into a stream that is not a file.
std::string not_a_capture_file(const struct stat& st);

// One port's received bytes in a capture file, for replay: each burst with
// its time since the port's first line setting (bytes before it: 0), or
// since the capture's first line when the port's line was never set.
struct CaptureBurst {
  uint64_t offset_ns;
  std::string bytes;
};
// Reads the last run in path; false with reason on a file that cannot be
// read, is not a capture, or whose last run is not of format 1. from_line (if given): whether the times count from
// the port's line setting.
bool read_capture(const std::string& path, int port, std::vector<CaptureBurst>& out, std::string& reason,
                  bool* from_line = nullptr);

}  // namespace pc
