// SPDX-License-Identifier: MIT
// Stable names for the default pty wiring: a link per port, COM1 and COM2,
// in a folder of the user's own, so a peer can be pointed at the same path
// every run.
//
// Principles of operation:
// - The folder is $XDG_RUNTIME_DIR/crosstap, or /tmp/crosstap-UID without a
//   runtime folder. A run holds it by an exclusive lock on a file in it,
//   kept for the whole run; a folder whose lock is held belongs to another
//   run, and the next name is tried (crosstap-2, crosstap-3, ...). A folder
//   left by a run that was killed is taken over: its lock is free.
// - A folder is used only when it is a real directory (not a link), owned by
//   this user and writable by nobody else; otherwise the next name is tried.
// - An XDG_RUNTIME_DIR that cannot hold the folder (missing, not writable) is
//   passed over for /tmp/crosstap-UID; a line says why (as it does when no
//   folder at all can be had).
// - The links, the lock file and the folder are registered with the way out
//   (pc/host/resources/restore.h) and removed on every way out, signals included.
#pragma once

#include <string>

namespace pc {

class HostWire;

struct RuntimeLinks {
  std::string folder;  // empty: none could be made
  std::string link[2];  // per port; empty: no stable link for that port
  std::string tap;      // the tap's pty for the host program: FOLDER/tap; empty: none
  std::string note;     // a line for standard error: why the first choice of folder was not used
};

// For each default pty wire (a pty with no link of its own), a link in the
// run's folder. Never fails the start: without a usable folder there are no
// links, and the pty paths are still printed.
// tap_pty: the pty a tap gives the host program (null: none), linked as
// FOLDER/tap.
RuntimeLinks make_runtime_links(HostWire* const com[2], const HostWire* tap_pty = nullptr);

// The folder a run would try first: $XDG_RUNTIME_DIR/crosstap, else
// /tmp/crosstap-UID.
std::string runtime_base();
// The folder without XDG_RUNTIME_DIR: /tmp/crosstap-UID.
std::string fallback_base();

}  // namespace pc
