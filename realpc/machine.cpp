// SPDX-License-Identifier: MIT
// The machine's operations of pc/pc.h on a real PC under MS-DOS: port I/O and
// the interrupt flag as instructions, vectors through DOS, the BIOS data area
// in its own segment, the clock and files through DOS, and the program's entry.
#include "pc/pc.h"
#include "realpc/door.h"
#include "realpc/plain.h"

extern "C" {
uint16_t door_stack_top;
uint16_t door_vectors_hooked;
uint16_t door_break_held;
extern uint32_t door_handlers[];
void door_entry_0();
void door_entry_1();
void door_entry_2();
void door_entry_3();
void door_entry_4();
void door_entry_5();
void door_entry_6();
void door_entry_7();
void door_break();
void door_critical_error();
}

namespace {

const uint16_t kBiosSegment = 0x40;
const uint16_t kStackReserve = 6144;  // below DOS's SP: the program's own stack
const int kHandlerSlots = 8;
void (*const kEntries[kHandlerSlots])() = {door_entry_0, door_entry_1, door_entry_2, door_entry_3,
                                           door_entry_4, door_entry_5, door_entry_6, door_entry_7};

const int kMaxArgs = 16;
char argText[128];
char programPath[128];
char* argVector[kMaxArgs + 1];

// Each vector set to one of the door's entries, while it stays so.
uint8_t hooked[256 / 8];

// The environment block: its segment and the bytes its memory block holds.
struct Environment {
  uint16_t segment, limit;
  uint8_t operator()(uint16_t at) const { return door::peek8(segment, at); }
};

Environment DOOR_Environment() {
  uint16_t segment = door::peek16(door::own_segment(), 0x2C);
  uint16_t limit = 0x8000;  // DOS's largest environment
  if (segment == 0) return {0, 0};
  uint8_t kind = door::peek8(uint16_t(segment - 1), 0);  // its memory block's header
  uint16_t paragraphs = door::peek16(uint16_t(segment - 1), 3);
  if ((kind == 'M' || kind == 'Z') && paragraphs < limit / 16) limit = uint16_t(paragraphs * 16);
  return {segment, limit};
}

// The handle dos_patch_file wrote through, kept open for the stamp that
// follows it, with the path it was opened by.
struct Patched {
  bool open = false;
  uint16_t handle = 0;
  char path[128] = {};
};
Patched patched;

bool DOOR_SamePath(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

bool DOOR_IsBlank(char c) { return c == ' ' || c == '\t'; }

// The command tail at offset 0x80 of the segment: its length, then the text.
int DOOR_SplitArguments() {
  uint16_t psp = door::own_segment();
  size_t length = door::peek8(psp, 0x80);
  if (length >= sizeof argText) length = sizeof argText - 1;
  for (size_t i = 0; i < length; ++i) argText[i] = char(door::peek8(psp, uint16_t(0x81 + i)));
  argText[length] = 0;
  int argc = 1;
  argVector[0] = programPath;
  for (char* p = argText; *p && argc < kMaxArgs;) {
    while (DOOR_IsBlank(*p) || *p == '\r') *p++ = 0;
    if (!*p) break;
    argVector[argc++] = p;
    while (*p && !DOOR_IsBlank(*p) && *p != '\r') ++p;
  }
  argVector[argc] = nullptr;
  return argc;
}

bool DOOR_Open(const char* path, uint8_t mode, uint16_t* handle) {
  door::Regs r;
  r.ax = uint16_t(0x3D00 | mode);
  r.dx = uint16_t(reinterpret_cast<uintptr_t>(path));
  door::int21(r);
  *handle = r.ax;
  return !r.carry;
}

void DOOR_Close(uint16_t handle) {
  door::Regs r;
  r.ax = 0x3E00;
  r.bx = handle;
  door::int21(r);
}

void DOOR_ClosePatched() {
  if (patched.open) DOOR_Close(patched.handle);
  patched.open = false;
  door_break_held = 0;
}

bool DOOR_PointsAtEntry(uint32_t vector) {
  if (uint16_t(vector >> 16) != door::own_segment()) return false;
  for (auto entry : kEntries)
    if (uint16_t(vector) == uint16_t(reinterpret_cast<uintptr_t>(entry))) return true;
  return false;
}

}  // namespace

uint8_t pc_inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void pc_outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port)); }

void pc_disable() { asm volatile("cli" ::: "memory"); }

void pc_enable() { asm volatile("sti" ::: "memory"); }

int pc_interrupts_enabled() {
  uint32_t flags;
  asm volatile("pushfl\n\tpopl %0" : "=r"(flags));
  return (flags & 0x200) ? 1 : 0;
}

uint16_t pc_bios_word(uint16_t offset) { return door::peek16(kBiosSegment, offset); }

// Each handler gets an entry slot of its own, the same one every time asked.
uint32_t pc_handler_vector(pc_handler handler) {
  uint32_t wanted = uint32_t(reinterpret_cast<uintptr_t>(handler));
  int slot = 0;
  while (slot < kHandlerSlots && door_handlers[slot] != wanted && door_handlers[slot] != 0) ++slot;
  if (slot == kHandlerSlots) return 0;
  door_handlers[slot] = wanted;
  return (uint32_t(door::own_segment()) << 16) | uint16_t(reinterpret_cast<uintptr_t>(kEntries[slot]));
}

uint32_t pc_get_vector(uint8_t number) {
  uint16_t segment, offset;
  asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %0\n\tpopw %%es"
               : "=r"(segment), "=b"(offset)
               : "a"(uint16_t(0x3500 | number))
               : "memory", "cc");
  return (uint32_t(segment) << 16) | offset;
}

// Every vector the program points at its handlers is counted while it does:
// a break ends the run only while none is.
void pc_set_vector(uint8_t number, uint32_t vector) {
  uint8_t bit = uint8_t(1u << (number % 8));
  bool was = hooked[number / 8] & bit, is = DOOR_PointsAtEntry(vector);
  if (is && !was) {
    hooked[number / 8] = uint8_t(hooked[number / 8] | bit);
    ++door_vectors_hooked;  // before the vector: a break in between is passed over
  }
  asm volatile("pushw %%ds\n\tmovw %w1, %%ds\n\tint $0x21\n\tpopw %%ds"
               :
               : "a"(uint16_t(0x2500 | number)), "r"(uint16_t(vector >> 16)), "d"(uint16_t(vector))
               : "memory", "cc");
  if (was && !is) {
    hooked[number / 8] = uint8_t(hooked[number / 8] & ~bit);
    --door_vectors_hooked;
  }
}

void door::console_break() {
  if (door_vectors_hooked == 0 && door_break_held == 0) dos_exit(0);
}

void dos_get_date(dos_date* date) {
  door::Regs r;
  r.ax = 0x2A00;
  door::int21(r);
  date->year = int16_t(r.cx);
  date->month = int16_t(r.dx >> 8);
  date->day = int16_t(r.dx & 0xFF);
}

void dos_get_time(dos_time* time) {
  door::Regs r;
  r.ax = 0x2C00;
  door::int21(r);
  time->hour = int16_t(r.cx >> 8);
  time->minute = int16_t(r.cx & 0xFF);
  time->second = int16_t(r.dx >> 8);
  time->hundredths = int16_t(r.dx & 0xFF);
}

// DOS keeps local time only: the count (UTC) is given the zone TZ names in
// the environment, PST8PDT by default, as the directory entry's words. They
// are set on the handle dos_patch_file wrote through, just before its close,
// so the close keeps them; any other file is opened for them.
int dos_set_file_time(const char* path, uint32_t seconds) {
  char tz[16];
  Environment env = DOOR_Environment();
  door::env_value(env, env.limit, "TZ", tz, sizeof tz);
  door::Stamp stamp;
  bool ours = patched.open && DOOR_SamePath(patched.path, path);
  if (!ours) DOOR_ClosePatched();
  uint16_t handle = patched.handle;
  bool ok = door::dos_stamp(seconds, door::zone_of(tz), &stamp) && (ours || DOOR_Open(path, 2, &handle));
  if (ok) {
    door::Regs r;
    r.ax = 0x5701;
    r.bx = handle;
    r.cx = stamp.time;
    r.dx = stamp.date;
    door::int21(r);
    ok = !r.carry;
    if (!ours) DOOR_Close(handle);
  }
  DOOR_ClosePatched();
  return ok ? 1 : 0;
}

// Opened for reading and writing (a read-only file fails here), the block
// written at its offset and committed to disk; the handle stays open for the
// stamp that follows (closed by it, by the next patch or at the exit). A
// break meanwhile is passed over: the block and its stamp are written whole.
int dos_patch_file(const char* path, long offset, const void* data, size_t length) {
  DOOR_ClosePatched();
  door_break_held = 1;
  uint16_t handle;
  if (!DOOR_Open(path, 2, &handle)) {
    door_break_held = 0;
    return 0;
  }
  door::Regs r;
  r.ax = 0x4200;
  r.bx = handle;
  r.cx = uint16_t(uint32_t(offset) >> 16);
  r.dx = uint16_t(offset);
  door::int21(r);
  bool ok = !r.carry;
  if (ok) {
    r = door::Regs{};
    r.ax = 0x4000;
    r.bx = handle;
    r.cx = uint16_t(length);
    r.dx = uint16_t(reinterpret_cast<uintptr_t>(data));
    door::int21(r);
    ok = !r.carry && r.ax == length;
  }
  if (ok) {
    r = door::Regs{};
    r.ax = 0x6800;  // commit (DOS 3.3+)
    r.bx = handle;
    door::int21(r);
  }
  size_t n = 0;
  while (path[n] && n + 1 < sizeof patched.path) patched.path[n] = path[n], ++n;
  patched.path[n] = 0;
  if (ok && !path[n]) {
    patched.open = true;
    patched.handle = handle;
  } else {
    DOOR_Close(handle);
    door_break_held = 0;
  }
  return ok ? 1 : 0;
}

void dos_exit(int status) {
  DOOR_ClosePatched();
  door::Regs r;
  r.ax = uint16_t(0x4C00 | (status & 0xFF));
  door::int21(r);
  for (;;) {
  }
}

// Called by the start code once .bss is zero.
extern "C" [[noreturn]] void door_main() {
  uint32_t own = uint32_t(door::own_segment()) << 16;
  pc_set_vector(0x23, own | uint16_t(reinterpret_cast<uintptr_t>(door_break)));
  pc_set_vector(0x24, own | uint16_t(reinterpret_cast<uintptr_t>(door_critical_error)));
  door::heap_init(uint16_t(reinterpret_cast<uintptr_t>(__bss_end)),
                  uint16_t(door_stack_top - kStackReserve));
  Environment env = DOOR_Environment();
  door::program_path(env, env.limit, programPath, sizeof programPath);
  int argc = DOOR_SplitArguments();
  dos_exit(program_main(argc, argVector));
}
