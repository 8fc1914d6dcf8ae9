// SPDX-License-Identifier: MIT
// A run that may write its own executable (SETUP) runs from a private copy of
// it in memory, as a PC program runs from the memory DOS loaded it into: then
// nothing of this run executes the file on disk, so the setup block can be
// written into that very file in place (Linux refuses to open a running
// executable for writing).
//
// Principles of operation:
// - Only a run that may write its file is copied: one whose first argument is
//   the setup word (may_write_own_file). A monitor run executes its file
//   directly, which spares it a second exec and a second load of every
//   library. While such a run executes the file, a SETUP elsewhere finds the
//   file busy and writes the block by replacing the file instead (a new file
//   under the same name; pc/dos/file_patch.cpp). PC_LOAD=memory copies every
//   run, PC_LOAD=file none.
// - The process entry calls load_program() first of all. On the first pass of a
//   run to be copied it copies what is loaded of /proc/self/exe (not the
//   debugging information that follows it; a debugger wanting that runs the
//   program with PC_LOAD=file) into an executable memory file and executes that,
//   same process, same arguments (argument zero as given), same environment plus
//   PC_LOADED_FROM naming the file on disk. On the second pass (running from the
//   memory file, that variable set) it takes the variable away, gives the
//   process back the name it had, and returns the file's path.
// - Where the copy cannot be made or run (no /proc, no memory files, a policy
//   that forbids executing them, a start that gained privileges from the file),
//   the run goes on from its file as one not copied does, and a SETUP then
//   writes the block by replacing the file (pc/dos/file_patch.cpp).
#pragma once

#include <sys/types.h>

#include <string>

namespace pc {

// Whether the run may write its own file: its first argument is the word that
// asks the program for its setup dialog. This mirrors the program's own test
// (APP_IsSetupArgument: "SETUP" in any case, the whole argument), which the
// machine cannot call.
bool may_write_own_file(int argc, char** argv);

// PC_LOAD: unset or empty runs from the copy when may_write, from the file
// itself otherwise; "memory" always from the copy, "file" always from the
// file (in any case). Another value: false, error saying why. On success own_path is the
// full path of the program's file on disk (argument zero where even that
// cannot be known). Returns only when the program goes on in this image.
bool load_program(char** argv, const char* load, bool may_write, std::string& own_path, std::string& error);

// The part of an executable file of size bytes that the copy holds: up to the
// end of what its program headers cover; size when fd is not a 64-bit ELF
// file that can be read.
off_t loaded_extent(int fd, off_t size);

}  // namespace pc
