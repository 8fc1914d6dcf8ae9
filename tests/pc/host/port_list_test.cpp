// SPDX-License-Identifier: MIT
// The port list on a /sys and /dev tree of the test's own: which terminal
// devices are serial ports, and what is said of each.
#include "pc/host/port_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class PortList : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("crosstap-ports-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/class/tty");
    fs::create_directories(root_ / "dev");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const std::string& p) {
    fs::create_directories(root_ / p);
    return root_ / p;
  }
  void file(const std::string& p, const std::string& text) {
    fs::create_directories((root_ / p).parent_path());
    std::ofstream(root_ / p) << text << "\n";
  }
  void link(const std::string& p, const fs::path& to) {
    fs::create_directories((root_ / p).parent_path());
    fs::create_symlink(to, root_ / p);
  }
  // A terminal device: its class entry, its device folder bound to driver, its node.
  void tty(const std::string& name, const std::string& device, const std::string& driver, bool node = true) {
    dir("sys/class/tty/" + name);
    if (!device.empty()) {
      link("sys/class/tty/" + name + "/device", dir("sys/devices/" + device));
      if (!driver.empty()) link("sys/devices/" + device + "/driver", dir("sys/bus/any/drivers/" + driver));
    }
    if (node) file("dev/" + name, "");
  }

  fs::path root_;
};

TEST_F(PortList, SerialPortsOnlyWithWhatTheKernelSays) {
  file("sys/devices/usb1/1-1/product", "FT232R USB UART");
  tty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio");
  file("sys/devices/usb1/1-2/product", "Pico");
  tty("ttyACM0", "usb1/1-2/1-2:1.0", "cdc_acm");
  tty("ttyS0", "pnp0/00:01/00:01:0/00:01:0.0", "port");  // the serial core's own device first
  link("sys/devices/pnp0/00:01/driver", dir("sys/bus/pnp/drivers/serial"));
  file("sys/class/tty/ttyS0/type", "4");
  tty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", "port");
  file("sys/class/tty/ttyS1/type", "0");  // no UART found behind it
  tty("ttyAMA0", "platform/fe201000.serial", "uart-pl011");
  tty("tty0", "", "");                                 // a virtual console: no device
  tty("ttyUSB1", "usb1/1-3/1-3:1.0/ttyUSB1", "pl2303", false);  // no node in /dev
  link("dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0", "../../ttyUSB0");
  link("dev/serial/by-id/usb-gone-if00", "../../ttyUSB7");  // leads nowhere
  EXPECT_EQ(pc::list_ports(root_.string()), (std::vector<std::string>{
                                                "/dev/ttyACM0  Pico  (cdc_acm)",
                                                "/dev/ttyAMA0  (uart-pl011)",
                                                "/dev/ttyS0  16550A  (serial)",
                                                "/dev/ttyUSB0  FT232R USB UART  (ftdi_sio)",
                                                "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 -> /dev/ttyUSB0",
                                            }));
}

TEST_F(PortList, NoneIsAnEmptyList) {
  tty("tty0", "", "");
  tty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", "port");
  file("sys/class/tty/ttyS1/type", "0");
  EXPECT_EQ(pc::list_ports(root_.string()), std::vector<std::string>{});
  EXPECT_EQ(pc::list_ports((root_ / "nothing-here").string()), std::vector<std::string>{});
}

}  // namespace
