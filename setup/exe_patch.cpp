// SPDX-License-Identifier: MIT
// The setup block is found by a byte-by-byte scan for its marker on a read
// stream; the machine then writes the block over those bytes in place (open
// for update, write, close), so the file stays the file it was.
#include "setup/exe_patch.h"

#include <cstdio>
#include <cstring>

#include "pc/pc.h"

namespace {

const uint32_t kStampOffsetSeconds = 25200;  // 7 hours

// Offset of the marker's first byte, or -1 when the file ends (or fails)
// before a whole match. A byte that breaks a partial match is dropped, not
// tried again as a first byte, so a marker right after its own first
// character, "~", is not seen at that place.
long EXE_FindMarker(FILE* file, const unsigned char* marker) {
  const size_t markerLength = strlen(reinterpret_cast<const char*>(marker));
  for (;;) {
    int current = fgetc(file);
    if (feof(file) || ferror(file)) return -1;
    if (current != marker[0]) continue;
    size_t i = 0;
    while (i < markerLength && current == marker[i]) {
      current = fgetc(file);
      ++i;
    }
    if (ferror(file)) return -1;
    if (i < markerLength) continue;
    long position = ftell(file);
    if (position < 0) return -1;
    // The match read one byte past the marker, unless the file ended there.
    long readBeyond = current == EOF ? 0 : 1;
    return position - static_cast<long>(markerLength) - readBeyond;
  }
}

}  // namespace

int16_t EXE_WriteSetup(const char* path, const unsigned char* block, int16_t length,
                       uint32_t timeValue) {
  if (length < 0) return 0;
  FILE* file = fopen(path, "rb");
  if (!file) return 0;
  long offset = EXE_FindMarker(file, block);
  fclose(file);  // only read from: nothing to lose
  if (offset < 0) return 0;
  if (!dos_patch_file(path, offset, block, static_cast<size_t>(length))) return 0;
  // The result says whether the block was written; a stamp that cannot be
  // set leaves the file dated by the write, and is not reported.
  dos_set_file_time(path, timeValue + kStampOffsetSeconds);
  return 1;
}
