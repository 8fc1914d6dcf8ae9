// The program runs from a private copy of its executable in memory, as a PC
// program runs from the memory DOS loaded it into: nothing executes the file
// on disk, so the setup block can be written into that very file in place
// (Linux refuses to open a running executable for writing).
//
// Principles of operation:
// - The process entry calls load_program() first of all. On the first pass it
//   copies what is loaded of /proc/self/exe (not the debugging information
//   that follows it; a debugger wanting that runs the program with
//   PC_LOAD=file) into an executable memory file and executes that,
//   same process, same arguments (argument zero as given), same environment
//   plus PC_LOADED_FROM naming the file on disk. On the second pass (running
//   from the memory file, that variable set) it takes the variable away, gives
//   the process back the name it had, and returns the file's path.
// - Where the copy cannot be made or run (no /proc, no memory files, a policy
//   that forbids executing them, a start that gained privileges from the file),
//   or PC_LOAD=file asks for it, the program runs from its file as before and
//   the setup block is written by replacing the file (pc/dos/file_patch.cpp).
#pragma once

#include <sys/types.h>

#include <string>

namespace pc {

// PC_LOAD: "memory" (or unset, or empty) runs from the copy, "file" from the
// file itself. Another value: false, error saying why. On success own_path is
// the full path of the program's file on disk (argument zero where even that
// cannot be known). Returns only when the program goes on in this image.
bool load_program(char** argv, const char* load, std::string& own_path, std::string& error);

// The part of an executable file of size bytes that the copy holds: up to the
// end of what its program headers cover; size when fd is not a 64-bit ELF
// file that can be read.
off_t loaded_extent(int fd, off_t size);

}  // namespace pc
