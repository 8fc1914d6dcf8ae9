// SPDX-License-Identifier: MIT
// The serial ports this machine has (--list), as the kernel tells them:
//
// - every terminal device in /sys/class/tty that has a device behind it and
//   a node in /dev: USB serial adapters and ACM devices with the product the
//   USB device names and the driver bound to them, 8250-style ports (ttyS)
//   only where the kernel found a UART (its port type is not "unknown"),
//   other hardware ports with their driver;
// - then the stable names of /dev/serial/by-id, each with the device it
//   leads to.
//
// Everything is read under a root folder ("" for the machine itself), so a
// test can hand the lister a tree of its own.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pc {

// One line per port, sorted; empty when there is none.
std::vector<std::string> list_ports(const std::string& root);

// The list on out, or one line saying there is none.
void print_ports(FILE* out);

}  // namespace pc
