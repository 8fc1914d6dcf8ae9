// SPDX-License-Identifier: MIT
// Rewriting the setup block inside the program's own executable file.
#pragma once

#include <cstdint>

// Finds the first occurrence of the marker (the zero-terminated text at the
// start of block) in the file at path, replaces length bytes there with block
// and sets the file's modification time to timeValue + 25,200 seconds.
// Returns 1 when the block has been written (a time stamp that could not be
// set is not reported); 0 otherwise. A file that cannot be opened for update,
// or holds no marker, is left unchanged; a failed write can leave only the
// block's bytes part old, part new.
int16_t EXE_WriteSetup(const char* path, const unsigned char* block, int16_t length,
                       uint32_t timeValue);
