// SPDX-License-Identifier: MIT
// The console: formatted output as text or teletype on the screen, number
// input for the setup dialog, and the key test and read.
#include "pc/video/console.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>

#include "pc/board/machine.h"
#include "pc/pc.h"

namespace pc {

namespace {

constexpr int kReplyPollMs = 100;  // how soon a termination request ends a wait for a reply

enum class InputKind : uint8_t { Unknown, Terminal, Other };

struct Console {
  TextScreen screen;
  Display* display = nullptr;
  FILE* out = nullptr;  // null: standard output
  int in_fd = 0;
  unsigned char in_buf[4096];
  size_t in_pos = 0, in_len = 0;
  bool in_eof = false;  // sticky, like a stream's end-of-file indicator
  InputKind in_kind = InputKind::Unknown;
  bool keyboard_started = false;
  bool after_prefix = false;  // the last key read gave 0 or 0xE0: its second byte is next
  bool have_work_mark = false;
  uint64_t work_mark = 0;
  uint64_t queued_bound = 0;  // at most this many received bytes wait in the program's queues
  uint64_t taken_mark = 0;    // characters taken from the UARTs at the previous key test
  // The send port: the UART the program wrote THR of after it took a key.
  bool key_awaits_port = false;
  uint64_t thr_at_key[2] = {0, 0};  // each UART's THR writes when the key was taken
  int send_port = -1;
  ByteRing test_keys{256};
  char text[4096];  // one formatted console text
};

// At namespace scope: made before main (so it outlives the teardown exit()
// runs), and no call pays for a first-use guard.
Console g_console;
Console& con() { return g_console; }

Machine* machine_synced() {
  Machine* m = Machine::current();
  if (m) m->sync();
  return m;
}

void note_work(Machine* m) {
  if (m) m->note_work();
}

HostLink* host_of(Machine* m) { return m ? m->host() : nullptr; }

Display* display_of(Machine* m) {
  if (con().display) return con().display;
  return m ? m->display() : nullptr;
}

void flush_output(Machine* m) {
  fflush(con().out ? con().out : stdout);
  if (Display* d = display_of(m)) d->flush();
}

// ---- standard input --------------------------------------------------------

bool termination_requested(Machine* m) {
  HostLink* h = host_of(m);
  return h && h->termination_requested();
}

// Waits for more input in slices, so a termination request is seen while the
// user has not answered yet; the program then ends the way it always ends
// (exit runs the machine's teardown, as dos_exit does).
// Asked once: a terminal that has hung up no longer answers as one (EIO).
bool input_is_terminal() {
  Console& c = con();
  if (c.in_kind == InputKind::Unknown)
    c.in_kind = isatty(c.in_fd) || errno == EIO ? InputKind::Terminal : InputKind::Other;
  return c.in_kind == InputKind::Terminal;
}

void fill_input() {
  Console& c = con();
  Machine* m = Machine::current();
  flush_output(m);
  for (;;) {
    if (termination_requested(m)) exit(0);
    pollfd p{c.in_fd, POLLIN, 0};
    int r = poll(&p, 1, kReplyPollMs);
    if (r < 0 && errno != EINTR && errno != EAGAIN) break;
    if (r <= 0) continue;
    ssize_t n = read(c.in_fd, c.in_buf, sizeof c.in_buf);
    if (n > 0) {
      c.in_pos = 0;
      c.in_len = size_t(n);
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A terminal that hangs up (its window closed) is the program ending, as
    // the SIGHUP that comes with it is: nothing more of the dialog happens.
    // Only a true end of input (a pipe or file that ends, Control-D) ends the
    // replies.
    if (input_is_terminal() && (n < 0 || (p.revents & (POLLHUP | POLLERR)))) exit(0);
    break;  // end of input, or an input that cannot be read
  }
  c.in_eof = true;
}

int peek_input() {
  Console& c = con();
  if (c.in_pos == c.in_len && !c.in_eof) fill_input();
  if (c.in_pos == c.in_len) return EOF;
  return c.in_buf[c.in_pos];
}

void take_input() { ++con().in_pos; }

bool is_blank(int ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }
bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

// ---- keyboard ----------------------------------------------------------------

ByteRing& key_source(HostLink* h) { return h ? h->keys() : con().test_keys; }

void start_keyboard(HostLink* h) {
  if (h && !con().keyboard_started) {
    con().keyboard_started = true;
    h->start_keyboard();
  }
}

// A termination request reads as a waiting ESC, so the program's own way out runs.
// Takes the next key; the host hears of it, so a reader held back by a full
// key ring goes on.
bool take_key(HostLink* h, uint8_t& b) {
  if (!key_source(h).pop(b)) return false;
  if (h) h->key_taken();
  return true;
}

// THR writes of a UART: its port work less the characters taken from it.
uint64_t thr_writes(Machine* m, int i) {
  Uart* u = m ? m->uart(i) : nullptr;
  return u ? u->work() - u->taken() : 0;
}

// A key was taken: the UART whose THR is written next is where keys go.
void await_send_port(Machine* m) {
  auto& c = con();
  c.key_awaits_port = true;
  for (int i = 0; i < 2; ++i) c.thr_at_key[i] = thr_writes(m, i);
}

void follow_send_port(Machine* m) {
  auto& c = con();
  if (!c.key_awaits_port) return;
  for (int i = 0; i < 2; ++i) {
    if (thr_writes(m, i) == c.thr_at_key[i]) continue;
    c.send_port = i;
    c.key_awaits_port = false;
    return;
  }
}

bool key_waiting(HostLink* h) { return (h && h->termination_requested()) || !key_source(h).empty(); }

// Before the program has programmed a device or hooked a vector there is
// nothing to undo, and its own way out would first open the ports: a
// termination request then ends the run at once.
void end_if_untouched(Machine* m, HostLink* h) {
  if (h && h->termination_requested() && (!m || !m->programmed())) exit(0);
}

// Nothing to do until host input or the next device deadline: show the
// screen and sleep instead of spinning.
//
// The machine says when to look again (Machine::wake_ns): a device deadline
// up to a slice late, so that characters arriving back to back are taken a
// slice at a time, each still at its own instant on the machine's clock.
// What changed is drawn before the wait, unless a frame went out moments
// ago: then more bytes of a busy line are on their way, and the wait ends
// when the next frame may go. So a byte after a quiet spell is drawn as soon
// as the program has shown it, however soon a device deadline falls (a
// stream's next character, a character still being sent). After the wait
// the display holds its frames until the program's next wait (woke).
void idle_wait(Machine* m, HostLink* h) {
  Machine::Inside in(*m);  // the wait is the machine's: a signal meanwhile waits for its end
  uint64_t now = m->clock().now_ns();
  uint64_t wake = m->wake_ns();
  Display* d = display_of(m);
  uint64_t frame = d ? d->next_frame_ns(now) : now;
  if (frame > now)
    wake = wake && wake < frame ? wake : frame;
  else
    flush_output(m);
  m->waiting(now, wake);
  h->wait_until(wake);
  m->sync();
  if (d) d->woke(m->now_ns());
}

}  // namespace

TextScreen& console_screen() { return con().screen; }

void console_attach(Display* display) { con().display = display; }

ByteRing& console_test_keys() { return con().test_keys; }

int console_send_port() { return con().send_port; }

void console_set_input_fd(int fd) {
  Console& c = con();
  c.in_fd = fd;
  c.in_pos = c.in_len = 0;
  c.in_eof = false;
  c.in_kind = InputKind::Unknown;
}

void console_set_output(FILE* out) { con().out = out; }

void console_reset() {
  Console& c = con();
  c.screen.reset();
  c.display = nullptr;
  c.out = nullptr;
  console_set_input_fd(0);
  c.keyboard_started = false;
  c.after_prefix = false;
  c.have_work_mark = false;
  c.queued_bound = 0;
  c.taken_mark = 0;
  c.key_awaits_port = false;
  c.send_port = -1;
  uint8_t b;
  while (c.test_keys.pop(b)) {
  }
}

}  // namespace pc

using pc::con;

// Text longer than the console's buffer is cut short; the program's are single lines.
void con_printf(const char* format, ...) {
  pc::Machine* m = pc::machine_synced();
  auto& c = con();
  va_list args;
  va_start(args, format);
  int n = vsnprintf(c.text, sizeof c.text, format, args);
  va_end(args);
  if (n <= 0) return;
  size_t length = size_t(n) < sizeof c.text ? size_t(n) : sizeof c.text - 1;
  if (!c.screen.cleared_once()) {
    FILE* out = c.out ? c.out : stdout;
    fwrite(c.text, 1, length, out);
    fflush(out);  // on the screen before the next input is awaited
    return;
  }
  c.screen.write(c.text, length);
  pc::note_work(m);
}

int con_scan_word(uint16_t* word) {
  pc::machine_synced();
  int ch = pc::peek_input();
  while (pc::is_blank(ch)) {  // line ends too: an empty line does not end the reply
    pc::take_input();
    ch = pc::peek_input();
  }
  if (ch == EOF) return -1;
  bool negative = ch == '-';
  if (ch == '+' || ch == '-') {
    pc::take_input();
    ch = pc::peek_input();
    if (ch == EOF) return -1;
  }
  if (!pc::is_digit(ch)) return 0;  // the stopping character stays unread
  uint16_t value = 0;
  while (pc::is_digit(ch)) {
    value = uint16_t(value * 10u + unsigned(ch - '0'));  // modulo 65536: the low 16 bits
    pc::take_input();
    ch = pc::peek_input();
  }
  *word = negative ? uint16_t(-value) : value;
  return 1;
}

// The machine cannot see the program's queues: a turn that takes a byte out
// of one and drops it does no visible work, yet more may be waiting. Each
// turn of a monitor takes at least one byte out of a queue that holds any,
// so a bound on what the queues hold goes down by one a turn and up by the
// characters taken from the UARTs since the previous turn (plus a margin);
// only once it is 0 are they surely empty, and an idle turn may wait.
namespace {
constexpr uint64_t kQueuedMargin = 1;

// Characters taken since the previous key test (a new machine starts afresh).
uint64_t newly_taken(uint64_t taken) {
  uint64_t fresh = taken >= con().taken_mark ? taken - con().taken_mark : taken;
  con().taken_mark = taken;
  return fresh;
}

void update_queued_bound(uint64_t taken) {
  uint64_t& bound = con().queued_bound;
  uint64_t fresh = newly_taken(taken);
  bound = (bound ? bound - 1 : 0) + (fresh ? fresh + kQueuedMargin : 0);
}
}  // namespace

int con_key_ready() {
  pc::Machine* m = pc::Machine::current();
  pc::HostLink* h = pc::host_of(m);
  pc::start_keyboard(h);
  pc::follow_send_port(m);  // before the sync, so this frame's title shows it
  if (m) m->sync();
  // What end_if_untouched() and key_waiting() ask, the request read once.
  bool ending = h && h->termination_requested();
  if (ending && (!m || !m->programmed())) exit(0);
  auto& c = con();
  c.after_prefix = false;  // the next read starts a key
  bool ready = ending || !pc::key_source(h).empty();
  pc::Machine::Progress p = m ? m->progress() : pc::Machine::Progress{0, 0};
  uint64_t work = p.work;
  bool idle = m && c.have_work_mark && work == c.work_mark;
  if (m) update_queued_bound(p.taken);
  if (!ready && idle && h && c.queued_bound == 0) {
    pc::idle_wait(m, h);
    ready = pc::key_waiting(h);
    work = m->work_count();
  }
  if (m) {
    c.work_mark = work;
    c.have_work_mark = true;
  }
  return ready ? 1 : 0;
}

// Without a host nothing could ever deliver a key: answer ESC rather than hang.
//
// A read right after a first byte 0 or 0xE0 (with no key test between) is the
// wait for an extended key's second byte: whatever it gives is sent. So a
// termination request there takes the byte already typed, if there is one,
// and otherwise ends the run from here, sending nothing.
int con_key_read() {
  pc::Machine* m = pc::Machine::current();
  pc::HostLink* h = pc::host_of(m);
  auto& c = con();
  pc::start_keyboard(h);
  bool second = c.after_prefix;
  c.after_prefix = false;
  pc::follow_send_port(m);
  for (;;) {
    if (m) m->sync();
    pc::end_if_untouched(m, h);
    uint8_t b;
    if (h && h->termination_requested()) {
      if (!second) return 27;
      if (pc::take_key(h, b)) return pc::await_send_port(m), b;
      exit(0);  // the way out (teardown) runs at exit, as for any end
    }
    if (pc::take_key(h, b)) {
      c.after_prefix = !second && (b == 0 || b == 0xE0);
      pc::await_send_port(m);
      return b;
    }
    if (!m || !h) return 27;
    pc::idle_wait(m, h);
  }
}

void scr_window(int top, int left, int bottom, int right) {
  pc::machine_synced();
  con().screen.set_window(top, left, bottom, right);
}

void scr_set_pos(int row, int col) {
  pc::machine_synced();
  con().screen.set_pos(row, col);
}

int scr_row() {
  pc::machine_synced();
  return con().screen.row();
}

int scr_col() {
  pc::machine_synced();
  return con().screen.col();
}

void scr_write(const char* text) {
  pc::Machine* m = pc::machine_synced();
  con().screen.write(text);
  pc::note_work(m);
}

void scr_clear() {
  pc::Machine* m = pc::machine_synced();
  con().screen.clear();
  pc::note_work(m);
}
