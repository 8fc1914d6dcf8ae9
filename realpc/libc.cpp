// SPDX-License-Identifier: MIT
// The small C library the program's folders use, for a .COM: memory and
// string basics, a first-fit heap between .bss and the stack, formatted
// output (the conversions the program uses: d i u x X c s %, with flags,
// width and precision) and read-only streams over DOS file handles.
// Nothing here needs a compiler library: no 64-bit arithmetic.
#include <stdarg.h>

#include "realpc/door.h"

// ---- memory and strings --------------------------------------------------

extern "C" void* memset(void* dest, int value, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  while (n--) *d++ = static_cast<unsigned char>(value);
  return dest;
}

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dest;
}

extern "C" void* memmove(void* dest, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  // When d lies below s, memcpy's upward order reads the source bytes before they can be
  // overwritten; otherwise the loop below runs from the last byte down.
  if (d < s) return memcpy(dest, src, n);
  while (n--) d[n] = s[n];
  return dest;
}

extern "C" int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

extern "C" size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// ---- heap ----------------------------------------------------------------
// Blocks in address order, each behind a header; a freed block joins the
// free blocks after it.

namespace {

struct Block {
  uint16_t size;  // bytes after the header
  uint16_t free;
};
Block* heapFirst;
Block* heapEnd;

Block* DOOR_Next(Block* b) {
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(b + 1) + b->size);
}

// Takes in the neighbour's header as well as its bytes: 8 bytes followed by a free block of 16
// become 8 + 4 + 16 = 28. It looks only upward in memory; free blocks below stay separate until
// malloc's walk reaches them and merges from there.
void DOOR_Merge(Block* b) {
  for (Block* n = DOOR_Next(b); n < heapEnd && n->free; n = DOOR_Next(b)) b->size = uint16_t(b->size + sizeof(Block) + n->size);
}

}  // namespace

void door::heap_init(uint16_t start, uint16_t end) {
  start = uint16_t((start + 3) & ~3);
  heapFirst = reinterpret_cast<Block*>(uintptr_t(start));
  heapEnd = reinterpret_cast<Block*>(uintptr_t(end));
  if (end <= start + sizeof(Block)) {
    heapEnd = heapFirst;
    return;
  }
  heapFirst->size = uint16_t(end - start - sizeof(Block));
  heapFirst->free = 1;
}

extern "C" void* malloc(size_t n) {
  // Sizes go up to a multiple of 4 (10 becomes 12), which keeps later headers on the 4-byte
  // boundaries heap_init started from.
  n = (n + 3) & ~size_t(3);
  for (Block* b = heapFirst; b < heapEnd; b = DOOR_Next(b)) {
    if (!b->free) continue;
    DOOR_Merge(b);
    if (b->size < n) continue;
    // The rest is split off only if it can hold a header and 4 bytes; otherwise the caller gets
    // the whole block. Taking 12 from a 100-byte block leaves 100 - 12 - 4 = 84, worked out before
    // b->size shrinks.
    if (b->size >= n + sizeof(Block) + 4) {
      Block* rest = reinterpret_cast<Block*>(reinterpret_cast<char*>(b + 1) + n);
      rest->size = uint16_t(b->size - n - sizeof(Block));
      rest->free = 1;
      b->size = uint16_t(n);
    }
    b->free = 0;
    return b + 1;
  }
  return nullptr;
}

extern "C" void free(void* p) {
  if (!p) return;
  Block* b = static_cast<Block*>(p) - 1;
  b->free = 1;
  DOOR_Merge(b);
}

// ---- formatted output ----------------------------------------------------

namespace {

// put also counts characters that no longer fit, so length ends as the full length of the text.
struct Out {
  char* at;
  size_t room;  // bytes that may still be stored, the terminating zero aside
  size_t length;
  void put(char c) {
    if (room) {
      *at++ = c;
      --room;
    }
    ++length;
  }
};

struct Conversion {
  bool left = false, zero = false, plus = false, space = false;
  int width = 0;
  int precision = -1;
};

void DOOR_Pad(Out& out, int count, char c) {
  for (; count > 0; --count) out.put(c);
}

// Writes blanks, sign, zeros and digits in that order, with the blanks last when left-aligned. The
// zero flag turns the padding into zeros unless left alignment or a precision overrules it: -42
// under %05d has used = 3 and pad = 2, giving -0042.
void DOOR_Field(Out& out, const Conversion& conv, const char* sign, const char* digits, int count) {
  int signLength = int(strlen(sign));
  int zeros = conv.precision > count ? conv.precision - count : 0;
  int used = signLength + zeros + count;
  int pad = conv.width > used ? conv.width - used : 0;
  if (conv.zero && !conv.left && conv.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!conv.left) DOOR_Pad(out, pad, ' ');
  for (const char* s = sign; *s; ++s) out.put(*s);
  DOOR_Pad(out, zeros, '0');
  for (int i = 0; i < count; ++i) out.put(digits[i]);
  if (conv.left) DOOR_Pad(out, pad, ' ');
}

// Digits come out lowest first, so they fill the array from its end; 12 places are enough for the
// 10 decimal digits of 4294967295.
void DOOR_Number(Out& out, const Conversion& conv, uint32_t value, bool negative, unsigned base, bool upper) {
  char digits[12];
  int count = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (value) {
    digits[11 - count++] = set[value % base];
    value /= base;
  }
  // The loop yields nothing for 0, so its one digit is added here, except under an explicit
  // precision of 0, which prints no digit.
  if (count == 0 && conv.precision != 0) digits[11 - count++] = '0';
  const char* sign = negative ? "-" : conv.plus ? "+" : conv.space ? " " : "";
  DOOR_Field(out, conv, sign, digits + 12 - count, count);
}

// Returns the place of the conversion letter, which may be the format's terminating zero. args
// goes by reference so that a width taken through * moves the caller's list on.
const char* DOOR_ParseSpec(const char* f, Conversion& conv, va_list& args) {
  for (;; ++f) {
    if (*f == '-') conv.left = true;
    else if (*f == '0') conv.zero = true;
    else if (*f == '+') conv.plus = true;
    else if (*f == ' ') conv.space = true;
    else break;
  }
  if (*f == '*') {
    conv.width = va_arg(args, int);
    ++f;
  }
  while (*f >= '0' && *f <= '9') conv.width = conv.width * 10 + (*f++ - '0');
  if (*f == '.') {
    conv.precision = 0;
    ++f;
    while (*f >= '0' && *f <= '9') conv.precision = conv.precision * 10 + (*f++ - '0');
  }
  while (*f == 'l' || *f == 'h' || *f == 'z') ++f;  // int, long and size_t are all 32 bits
  return f;
}

void DOOR_Convert(Out& out, char kind, const Conversion& conv, va_list& args) {
  switch (kind) {
    case 'd':
    case 'i': {
      int32_t v = va_arg(args, int32_t);
      // Negating in unsigned arithmetic gives the right magnitude even for -2147483648, which has
      // no positive int32_t.
      DOOR_Number(out, conv, v < 0 ? 0u - uint32_t(v) : uint32_t(v), v < 0, 10, false);
      break;
    }
    case 'u': DOOR_Number(out, conv, va_arg(args, uint32_t), false, 10, false); break;
    case 'x': DOOR_Number(out, conv, va_arg(args, uint32_t), false, 16, false); break;
    case 'X': DOOR_Number(out, conv, va_arg(args, uint32_t), false, 16, true); break;
    case 'c': {
      char c = char(va_arg(args, int));
      Conversion plain = conv;
      plain.precision = -1;
      DOOR_Field(out, plain, "", &c, 1);
      break;
    }
    case 's': {
      const char* s = va_arg(args, const char*);
      if (!s) s = "(null)";
      int n = 0;
      while (s[n] && (conv.precision < 0 || n < conv.precision)) ++n;
      // The precision has already cut n; left in place, it would make DOOR_Field put zeros before
      // the text, so that %.5s of abc became 00abc.
      Conversion plain = conv;
      plain.precision = -1;
      plain.zero = false;
      DOOR_Field(out, plain, "", s, n);
      break;
    }
    default: out.put(kind); break;  // '%' and anything unknown
  }
}

}  // namespace

size_t door::format(char* buffer, size_t size, const char* f, va_list args) {
  Out out{buffer, size ? size - 1 : 0, 0};
  va_list ap;
  va_copy(ap, args);
  for (; *f; ++f) {
    if (*f != '%') {
      out.put(*f);
      continue;
    }
    Conversion conv;
    f = DOOR_ParseSpec(f + 1, conv, ap);
    // A format that ends inside a specification must stop here, or the loop's ++f would step past
    // the terminating zero.
    if (!*f) break;
    DOOR_Convert(out, *f, conv, ap);
  }
  va_end(ap);
  if (size) *out.at = 0;
  return out.length;
}

extern "C" int vsnprintf(char* buffer, size_t size, const char* f, va_list args) {
  va_list ap;
  va_copy(ap, args);
  char scratch[1];
  // With size 0 the terminating zero goes to scratch and buffer is not touched. The result is the
  // full length, so a value of size or more means the text was cut.
  size_t stored = door::format(size ? buffer : scratch, size ? size : 1, f, ap);
  va_end(ap);
  return int(stored);
}

extern "C" int snprintf(char* buffer, size_t size, const char* f, ...) {
  va_list args;
  va_start(args, f);
  int n = vsnprintf(buffer, size, f, args);
  va_end(args);
  return n;
}

// ---- DOS handles and read-only streams ----------------------------------

void door::write_handle(uint16_t handle, const char* data, size_t length) {
  // DOS takes a write of zero bytes as an order to set the file's length to the current position,
  // so an empty write must not reach it.
  if (length == 0) return;
  Regs r;
  r.ax = 0x4000;
  r.bx = handle;
  r.cx = uint16_t(length);
  r.dx = uint16_t(reinterpret_cast<uintptr_t>(data));
  int21(r);
}

namespace {

// eof is set only by a read that returned nothing, so feof turns true after fgetc has failed, not
// when the last byte is handed out.
struct Stream {
  uint16_t handle;
  bool open, eof, error;
  uint32_t bufferStart;  // file position of buffer[0]
  uint16_t length, position;
  unsigned char buffer[256];
};
Stream streams[2];

// Call it only once the buffer is used up: the old length goes into bufferStart before it is
// cleared, which keeps ftell right across the refill.
bool DOOR_Refill(Stream* s) {
  s->bufferStart += s->length;
  s->position = 0;
  s->length = 0;
  door::Regs r;
  r.ax = 0x3F00;
  r.bx = s->handle;
  r.cx = sizeof s->buffer;
  r.dx = uint16_t(reinterpret_cast<uintptr_t>(s->buffer));
  door::int21(r);
  if (r.carry) {
    s->error = true;
    return false;
  }
  s->length = r.ax;
  if (s->length == 0) s->eof = true;
  return s->length != 0;
}

}  // namespace

// Reading modes only: the program writes files through the machine's services.
extern "C" Stream* fopen(const char* path, const char* mode) {
  if (mode[0] != 'r' || (mode[1] == '+' || (mode[1] && mode[2] == '+'))) return nullptr;
  Stream* s = nullptr;
  for (Stream& candidate : streams)
    if (!candidate.open) s = &candidate;
  if (!s) return nullptr;
  door::Regs r;
  r.ax = 0x3D00;
  r.dx = uint16_t(reinterpret_cast<uintptr_t>(path));
  door::int21(r);
  if (r.carry) return nullptr;
  *s = Stream{};
  s->handle = r.ax;
  s->open = true;
  return s;
}

extern "C" int fgetc(Stream* s) {
  // Once eof or error is set, no further DOS read is tried. Bytes return as 0 to 255, so 0xFF is
  // not mistaken for the -1 that marks the end.
  if (s->position == s->length && (s->eof || s->error || !DOOR_Refill(s))) return -1;
  return s->buffer[s->position++];
}

extern "C" int feof(Stream* s) { return s->eof ? 1 : 0; }

extern "C" int ferror(Stream* s) { return s->error ? 1 : 0; }

extern "C" long ftell(Stream* s) { return long(s->bufferStart + s->position); }

extern "C" int fclose(Stream* s) {
  door::Regs r;
  r.ax = 0x3E00;
  r.bx = s->handle;
  door::int21(r);
  s->open = false;
  return r.carry ? -1 : 0;
}
