// SPDX-License-Identifier: MIT
// UUCP lock files: a serial line taken is also locked the way programs that
// do not flock a line lock it, with a file LCK..NAME in /var/lock holding
// the taker's pid (ten digits and a newline).
//
// Principles of operation:
// - NAME is the base name of the device the path leads to (a link in
//   /dev/serial/by-id and the ttyUSB0 it names lock alike).
// - The file is made whole under a name of its own and then linked into
//   place, so nobody ever reads half a lock. One already there names its
//   holder: a live one keeps the line (the start is refused, the pid told);
//   one whose process is gone left it behind, and it is removed.
// - Where the folder cannot be written (no such folder, no permission) the
//   line is locked by flock alone.
// - Locks taken are kept in a fixed table, so remove_device_locks() is
//   async-signal-safe: every way out, a signal's too, removes them, each
//   only while it still holds this process's pid.
#pragma once

#include <string>

namespace pc {

struct DeviceLock {
  enum Result { Taken, Held, Unused } result = Unused;
  int slot = -1;   // Taken: what release_device_lock() is given
  int holder = 0;  // Held: the holder's pid
  std::string file;
};

// Locks the device at path.
DeviceLock take_device_lock(const char* path);
// Removes a lock taken (the device went, or the wire ends) and forgets it.
void release_device_lock(int slot);
// Removes every lock taken. Async-signal-safe.
void remove_device_locks();
// The folder lock files go in (/var/lock); tests give one of their own.
void set_device_lock_folder(const char* folder);

}  // namespace pc
