// The machine's operations of pc/pc.h on a real PC under MS-DOS: port I/O and
// the interrupt flag as instructions, vectors through DOS, the BIOS data area
// in its own segment, the clock and files through DOS, and the program's entry.
#include "pc/pc.h"
#include "realpc/door.h"

extern "C" {
uint16_t door_stack_top;
extern uint32_t door_handlers[];
void door_entry_0();
void door_entry_1();
void door_entry_2();
void door_entry_3();
void door_entry_4();
void door_entry_5();
void door_entry_6();
void door_entry_7();
void door_ignore_break();
void door_fail_critical();
}

namespace {

const uint16_t kBiosSegment = 0x40;
const uint16_t kStackReserve = 6144;  // below DOS's SP: the program's own stack
const int kHandlerSlots = 8;
void (*const kEntries[kHandlerSlots])() = {door_entry_0, door_entry_1, door_entry_2, door_entry_3,
                                           door_entry_4, door_entry_5, door_entry_6, door_entry_7};

const int kMaxArgs = 16;
char argText[128];
char programPath[80];
char* argVector[kMaxArgs + 1];

// The full path of the program, after the environment's last string (DOS 3+).
void DOOR_FindProgramPath() {
  uint16_t env = door::peek16(door::own_segment(), 0x2C);
  uint16_t at = 0;
  while (at < 0x7FFE && (door::peek8(env, at) || door::peek8(env, uint16_t(at + 1)))) ++at;
  at = uint16_t(at + 4);  // the double zero, then the count of further strings
  size_t n = 0;
  for (uint8_t c; n + 1 < sizeof programPath && (c = door::peek8(env, at)) != 0; ++at, ++n)
    programPath[n] = char(c);
  programPath[n] = 0;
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

// Days since 1970-01-01 as a DOS date word (year - 1980, month, day).
uint16_t DOOR_DosDate(uint32_t days) {
  uint16_t year = 1970;
  for (;;) {
    uint16_t length = (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  static const uint8_t kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  uint16_t month = 0;
  for (; month < 11; ++month) {
    uint16_t length = uint16_t(kMonth[month] + (month == 1 && leap ? 1 : 0));
    if (days < length) break;
    days -= length;
  }
  return uint16_t(((year - 1980) << 9) | ((month + 1) << 5) | (days + 1));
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

void pc_set_vector(uint8_t number, uint32_t vector) {
  asm volatile("pushw %%ds\n\tmovw %w1, %%ds\n\tint $0x21\n\tpopw %%ds"
               :
               : "a"(uint16_t(0x2500 | number)), "r"(uint16_t(vector >> 16)), "d"(uint16_t(vector))
               : "memory", "cc");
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

// DOS keeps local time only: the count is taken as local, as the program's is.
// DOS dates start in 1980; an earlier count cannot be stored.
int dos_set_file_time(const char* path, uint32_t seconds) {
  const uint32_t kSeconds1980 = 315532800;
  if (seconds < kSeconds1980) return 0;
  uint16_t handle;
  if (!DOOR_Open(path, 0, &handle)) return 0;
  uint32_t rest = seconds % 86400;
  door::Regs r;
  r.ax = 0x5701;
  r.bx = handle;
  r.cx = uint16_t(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
  r.dx = DOOR_DosDate(seconds / 86400);
  door::int21(r);
  DOOR_Close(handle);
  return r.carry ? 0 : 1;
}

// Opened for reading and writing (a read-only file fails here), the block
// written at its offset, committed to disk, closed.
int dos_patch_file(const char* path, long offset, const void* data, size_t length) {
  uint16_t handle;
  if (!DOOR_Open(path, 2, &handle)) return 0;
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
  DOOR_Close(handle);
  return ok ? 1 : 0;
}

void dos_exit(int status) {
  door::Regs r;
  r.ax = uint16_t(0x4C00 | (status & 0xFF));
  door::int21(r);
  for (;;) {
  }
}

// Called by the start code once .bss is zero.
extern "C" [[noreturn]] void door_main() {
  uint32_t own = uint32_t(door::own_segment()) << 16;
  pc_set_vector(0x23, own | uint16_t(reinterpret_cast<uintptr_t>(door_ignore_break)));
  pc_set_vector(0x24, own | uint16_t(reinterpret_cast<uintptr_t>(door_fail_critical)));
  door::heap_init(uint16_t(reinterpret_cast<uintptr_t>(__bss_end)),
                  uint16_t(door_stack_top - kStackReserve));
  DOOR_FindProgramPath();
  int argc = DOOR_SplitArguments();
  dos_exit(program_main(argc, argVector));
}
