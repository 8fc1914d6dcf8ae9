// SPDX-License-Identifier: MIT
// Finding the serial ports in /sys and /dev.
#include "pc/host/port_list.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace pc {

namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A one-line file's text, its line end taken off ("" when unreadable).
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The name of the driver bound to a device folder, or to the nearest folder
// above it with one: the serial core's own port and controller devices
// ("port", "ctrl") stand between an 8250 port and the driver that found it.
std::string driver(const std::string& device, const std::string& sys) {
  for (std::string dir = resolved(device); dir.size() > sys.size() && dir != "/"; dir = parent(dir)) {
    std::string d = base_name(resolved(dir + "/driver"));
    if (!d.empty() && d != "port" && d != "ctrl") return d;
  }
  return "";
}

// The kernel's name for an 8250-style port type (include/uapi/linux/serial_core.h numbers).
std::string uart_type(const std::string& type) {
  static const char* const kNames[] = {"", "8250", "16450", "16550", "16550A", "Cirrus", "16650", "16650V2", "16750"};
  int n = atoi(type.c_str());
  if (n > 0 && n < int(sizeof kNames / sizeof *kNames)) return kNames[n];
  return "UART type " + type;
}

// The product a USB device names, from the nearest folder above the
// interface that has one.
std::string usb_product(const std::string& device, const std::string& sys) {
  for (std::string dir = resolved(device); dir.size() > sys.size() && dir != "/"; dir = parent(dir))
    if (std::string p = first_line(dir + "/product"); !p.empty()) return p;
  return "";
}

// One line for /sys/class/tty/NAME, or "" when it is no serial port here.
std::string describe_tty(const std::string& root, const std::string& name) {
  const std::string sys = root + "/sys", entry = sys + "/class/tty/" + name, device = entry + "/device";
  if (!exists(device) || !exists(root + "/dev/" + name)) return "";  // virtual, or no node
  std::string line = "/dev/" + name;
  if (name.starts_with("ttyS")) {
    std::string type = first_line(entry + "/type");
    if (type.empty() || type == "0") return "";  // the kernel found no UART there
    line += "  " + uart_type(type);
  }
  std::string product = (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) ? usb_product(device, sys) : "";
  if (!product.empty()) line += "  " + product;
  std::string drv = driver(device, sys);
  if (!drv.empty()) line += "  (" + drv + ")";
  return line;
}

}  // namespace

std::vector<std::string> list_ports(const std::string& root) {
  std::vector<std::string> lines;
  for (const std::string& name : entries(root + "/sys/class/tty"))
    if (std::string line = describe_tty(root, name); !line.empty()) lines.push_back(line);
  const std::string by_id = root + "/dev/serial/by-id";
  for (const std::string& name : entries(by_id)) {
    std::string target = resolved(by_id + "/" + name);
    if (target.empty()) continue;  // leads nowhere
    std::string real_root = root.empty() ? "" : resolved(root);
    if (!real_root.empty() && target.starts_with(real_root)) target = target.substr(real_root.size());
    lines.push_back("/dev/serial/by-id/" + name + " -> " + target);
  }
  return lines;
}

void print_ports(FILE* out) {
  std::vector<std::string> lines = list_ports("");
  if (lines.empty()) fputs("crosstap: no serial ports found on this machine\n", out);
  for (const std::string& line : lines) fprintf(out, "%s\n", line.c_str());
}

}  // namespace pc
