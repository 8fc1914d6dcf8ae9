// SPDX-License-Identifier: MIT
// Choosing a wire from PC_COM1 / PC_COM2: what is accepted, what ends the
// start (one line, status 2), and the wires that need no peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/host_test_util.h"
#include "pc/host/resources/restore.h"
#include "pc/host/wires/device_wire.h"
#include "pc/host/wires/loop_wire.h"
#include "pc/host/wires/pty_wire.h"
#include "pc/host/wiring.h"
#include "pc/host/wires/capture_file.h"
#include "tests/support/param_names.h"

namespace {

namespace fs = std::filesystem;
using Kind = pc::WireChoice::Kind;

// One row of the accepted table. Fields that a kind does not use are expected empty, or 0 for the
// port, so a row also checks that parsing leaves nothing stray in them.
struct Accepted {
  const char* value;
  Kind kind;
  const char* path;
  const char* host;
  uint16_t port;
};

const Accepted kAccepted[] = {
    {"pty", Kind::Pty, "", "", 0},
    {"pty:/tmp/x/com1", Kind::Pty, "/tmp/x/com1", "", 0},
    {"/dev/ttyUSB0", Kind::Device, "/dev/ttyUSB0", "", 0},
    {"/dev/serial/by-id/usb-FTDI-if00", Kind::Device, "/dev/serial/by-id/usb-FTDI-if00", "", 0},
    {"loop", Kind::Loop, "", "", 0},
    {"none", Kind::None, "", "", 0},
    {"tcp:localhost:2000", Kind::Tcp, "", "localhost", 2000},
    {"rfc2217:10.0.0.7:65535", Kind::Rfc2217, "", "10.0.0.7", 65535},
    {"tcp:[::1]:23", Kind::Tcp, "", "::1", 23},
    {"replay:/tmp/run.cap", Kind::Replay, "/tmp/run.cap", "", 0},
    {"replay:/tmp/run.cap:COM2", Kind::Replay, "/tmp/run.cap", "", 0},
    {"replay:a:b", Kind::Replay, "a:b", "", 0},
    // Keywords in any case; what follows them as given.
    {"PTY", Kind::Pty, "", "", 0},
    {"Pty:/tmp/X/Com1", Kind::Pty, "/tmp/X/Com1", "", 0},
    {"Loop", Kind::Loop, "", "", 0},
    {"NONE", Kind::None, "", "", 0},
    {"TCP:LocalHost:2000", Kind::Tcp, "", "LocalHost", 2000},
    {"RFC2217:Box:7000", Kind::Rfc2217, "", "Box", 7000},
    {"Replay:/tmp/Run.cap", Kind::Replay, "/tmp/Run.cap", "", 0},
    {"./ttyLocal", Kind::Device, "./ttyLocal", "", 0},
};

// The rows run as suite Table/WireParse, from the instantiation's prefix, so the plain TESTs also
// named WireParse form a separate suite and need not share this fixture.
class WireParse : public ::testing::TestWithParam<Accepted> {};

TEST_P(WireParse, Accepted) {
  const Accepted& a = GetParam();
  pc::Parsed<pc::WireChoice> parsed = pc::parse_wire(a.value);
  // A failed parse stops the row here, before any field of the value is looked at.
  ASSERT_TRUE(parsed.ok()) << a.value << ": " << parsed.error;
  const pc::WireChoice& choice = parsed.value;
  EXPECT_EQ(choice.kind, a.kind);
  EXPECT_EQ(choice.path, a.path);
  EXPECT_EQ(choice.host, a.host);
  EXPECT_EQ(choice.port, a.port);
}

INSTANTIATE_TEST_SUITE_P(Table, WireParse, ::testing::ValuesIn(kAccepted),
                         [](const auto& i) { return param_names::word(i.param.value); });

TEST(WireParse, ReplayPortFromTheSuffixOrTheWiresOwn) {
  // A port of -1 means the value has no suffix and the wire's own port applies; 0 is COM1 and 1 is
  // COM2. Each std::pair deduces const char* and int, so literals of different lengths still fit
  // one list.
  for (auto [value, port] : {std::pair{"replay:c", -1}, std::pair{"replay:c:COM1", 0}, std::pair{"replay:c:COM2", 1}}) {
    pc::Parsed<pc::WireChoice> parsed = pc::parse_wire(value);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.value.replay_port, port) << value;
    EXPECT_EQ(parsed.value.path, "c");
  }
}

TEST(ClockParse, WholeMultiplesFromOneTo64) {
  // A null value stands for an unset variable and gives the default of 1, while a variable set to
  // an empty string is refused. Zero can mark refusal because it is no valid multiple. Digits
  // alone are not enough: "07" is refused for its leading zero, and spaces on either side are not
  // trimmed.
  struct Case {
    const char* value;
    int want;  // 0: refused
  } cases[] = {{nullptr, 1}, {"1", 1}, {"3", 3}, {"24", 24}, {"64", 64}, {"0", 0}, {"65", 0},
               {"100", 0}, {"07", 0}, {"-1", 0}, {" 3", 0}, {"3 ", 0}, {"", 0}, {"x", 0}};
  for (const Case& c : cases) {
    pc::Parsed<int> p = pc::parse_clock(c.value);
    EXPECT_EQ(p.ok(), c.want != 0) << (c.value ? c.value : "unset");
    if (c.want) {
      EXPECT_EQ(p.value, c.want) << c.value;
    }
  }
}

// The suffix is looked for after the last colon, so "replay:a:b:COM2" gives path "a:b" and port 1.
// COM with no digit, or with more letters, belongs to the file name; COM3 and com0 are refused
// instead, as the table of refused starts shows.
TEST(WireParse, ReplayPortInAnyCaseAndColonsInTheName) {
  struct Case {
    const char* value;
    const char* path;
    int port;
  } cases[] = {
      {"replay:c:com2", "c", 1},
      {"replay:c:Com1", "c", 0},
      {"replay:a:b:COM2", "a:b", 1},
      {"replay:c:COMMON", "c:COMMON", -1},  // not a port: part of the name
      {"replay:c:COM", "c:COM", -1},
  };
  for (const Case& c : cases) {
    pc::Parsed<pc::WireChoice> parsed = pc::parse_wire(c.value);
    ASSERT_TRUE(parsed.ok()) << c.value << ": " << parsed.error;
    EXPECT_EQ(parsed.value.path, c.path) << c.value;
    EXPECT_EQ(parsed.value.replay_port, c.port) << c.value;
  }
}

TEST(Pacing, CaseIgnored) {
  for (const char* on : {"on", "ON", "On", "1"}) {
    pc::Parsed<bool> p = pc::parse_pacing(on);
    EXPECT_TRUE(p.ok() && p.value) << on;
  }
  for (const char* off : {"off", "OFF", "Off", "0"}) {
    pc::Parsed<bool> p = pc::parse_pacing(off);
    EXPECT_TRUE(p.ok() && !p.value) << off;
  }
  // A mere beginning of "off" is refused: the whole word has to match.
  EXPECT_FALSE(pc::parse_pacing("of").ok());
}

// ---- the built program refuses to start ---------------------------------------

struct Refused {
  // NAME=VALUE settings for the program's environment.
  std::vector<std::string> env;
  std::string line;  // exactly what stands on standard error
};

class StartRefused : public ::testing::TestWithParam<Refused> {};

// Must stay above kRefused, whose rows append it while they are built: objects like these in one
// source file are initialised in the order they are defined.
const std::string kNotAWiring = " is not a wiring (pty, pty:PATH, /dev/..., tcp:HOST:PORT, rfc2217:HOST:PORT, loop, none, replay:FILE)";

const Refused kRefused[] = {
    {{"PC_COM1=/proc"}, "PC_COM1: cannot open /proc: Is a directory"},  // there, and no device: at once
    {{"PC_COM2=/dev/null"}, "PC_COM2: /dev/null is not a terminal device"},
    {{"PC_COM2=bogus"}, "PC_COM2: \"bogus\"" + kNotAWiring},
    {{"PC_COM1="}, "PC_COM1: \"\"" + kNotAWiring},
    {{"PC_COM1=Loops"}, "PC_COM1: \"Loops\"" + kNotAWiring},
    // PC_LOAD's words in any case: the start goes on to the wiring.
    {{"PC_LOAD=File", "PC_COM1=Loops"}, "PC_COM1: \"Loops\"" + kNotAWiring},
    {{"PC_LOAD=MEMORY", "PC_COM1=Loops"}, "PC_COM1: \"Loops\"" + kNotAWiring},
    {{"PC_COM1=pty:"}, "PC_COM1: \"pty:\" names no link"},
    {{"PC_COM1=tcp:localhost"}, "PC_COM1: \"tcp:localhost\" needs HOST:PORT with a port from 1 to 65535"},
    {{"PC_COM1=rfc2217:h:0"}, "PC_COM1: \"rfc2217:h:0\" needs HOST:PORT with a port from 1 to 65535"},
    {{"PC_COM1=tcp:h:70000"}, "PC_COM1: \"tcp:h:70000\" needs HOST:PORT with a port from 1 to 65535"},
    {{"PC_PACING=fast"}, "PC_PACING: \"fast\" is not a pacing (off or 0 turns it off, on or 1 keeps it)"},
    {{"PC_COM1_CLOCK=0"}, "PC_COM1_CLOCK: \"0\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"PC_COM2_CLOCK=65"}, "PC_COM2_CLOCK: \"65\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"PC_COM1_CLOCK=03"}, "PC_COM1_CLOCK: \"03\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"PC_COM1_CLOCK=+3"}, "PC_COM1_CLOCK: \"+3\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"PC_COM2_CLOCK="}, "PC_COM2_CLOCK: \"\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"PC_COM1_CLOCK=2x"}, "PC_COM1_CLOCK: \"2x\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"PC_COM1_CLOCK=99999999999"}, "PC_COM1_CLOCK: \"99999999999\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"PC_COM2_CLOCK=1.5"}, "PC_COM2_CLOCK: \"1.5\" is not a clock multiple (a whole number from 1 to 64)"},
    {{"PC_COM1=pty:/tmp/x", "PC_COM2=pty:/tmp/x"}, "PC_COM2: pty:/tmp/x is COM1's wire already"},
    {{"PC_COM1=pty:/nonexistent-dir/com1"}, "PC_COM1: cannot link /nonexistent-dir/com1: No such file or directory"},
    {{"PC_COM1=replay:"}, "PC_COM1: \"replay:\" names no capture file"},
    {{"PC_COM2=replay:/nonexistent-dir/c:COM1"}, "PC_COM2: cannot open /nonexistent-dir/c: No such file or directory"},
    {{"PC_COM1=replay:/dev/null"}, "PC_COM1: /dev/null is not a capture of format 1"},
    {{"PC_CAPTURE=/nonexistent-dir/c"}, "PC_CAPTURE: cannot open /nonexistent-dir/c: No such file or directory"},
    {{"PC_CAPTURE="}, "PC_CAPTURE: \"\" names no file"},
    {{"PC_COM1=replay:/tmp/c:COM3"}, "PC_COM1: \"replay:/tmp/c:COM3\" names a port a capture does not have (COM1 or COM2)"},
    {{"PC_COM2=replay:/tmp/c:com0"}, "PC_COM2: \"replay:/tmp/c:com0\" names a port a capture does not have (COM1 or COM2)"},
    // Control bytes in a value are written out: still one line, no terminal control.
    {{"PC_COM1=bo\ngus"}, "PC_COM1: \"bo\\ngus\"" + kNotAWiring},
    {{"PC_PACING=\x1b[2J\x7f"}, "PC_PACING: \"\\x1b[2J\\x7f\" is not a pacing (off or 0 turns it off, on or 1 keeps it)"},
    {{"PC_COM1=pty:/tmp/a\tb", "PC_COM2=pty:/tmp/a\tb"}, "PC_COM2: pty:/tmp/a\\tb is COM1's wire already"},
};

TEST_P(StartRefused, OneLineStatusTwo) {
  host_test::Run r = host_test::run({CROSSTAP_EXE}, GetParam().env);
  EXPECT_EQ(r.status, 2);
  // The whole of standard error is compared, so an extra line fails the test as surely as a wrong
  // one.
  EXPECT_EQ(r.err, GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, StartRefused, ::testing::ValuesIn(kRefused), [](const auto& i) {
  std::string all;
  for (const std::string& e : i.param.env) all += e + " ";
  return param_names::word(all);
});

TEST(StartRefused, BothPortsOnOneDevice) {
  // A real terminal device is needed here: anything else would be turned away as no terminal
  // before the two ports could be compared.
  host_test::PtyPair pty;
  ASSERT_GE(pty.slave, 0);
  fs::path link = fs::temp_directory_path() / ("crosstap-same-" + std::to_string(getpid()));
  // A link left by a run with the same process id would make create_symlink throw.
  fs::remove(link);
  fs::create_symlink(pty.slave_path, link);
  // The second pass names the same device through a symbolic link, so comparing the two strings
  // would not find the clash. The message still shows the name as it was given.
  for (const std::string& second : {pty.slave_path, link.string()}) {
    host_test::Run r = host_test::run({CROSSTAP_EXE}, {"PC_COM1=" + pty.slave_path, "PC_COM2=" + second});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "PC_COM2: " + second + " is COM1's wire already\n");
  }
  fs::remove(link);
}

TEST(StartRefused, AFileInTheWayOfTheLinkStays) {
  fs::path file = fs::temp_directory_path() / ("crosstap-file-" + std::to_string(getpid()));
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // program starts.
  std::ofstream(file) << "keep me";
  host_test::Run r = host_test::run({CROSSTAP_EXE}, {"PC_COM1=pty:" + file.string(), "PC_COM2=none"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "PC_COM1: cannot link " + file.string() + ": a file that is not a link is in the way\n");
  EXPECT_FALSE(fs::is_symlink(file));
  fs::remove(file);
}

// A capture that would go into the file a port replays ends the start, and
// the file is as it was: the same file by any name (itself, a link, a hard
// link), for either port or both.
TEST(StartRefused, ACaptureIntoTheReplayedFile) {
  fs::path dir = fs::temp_directory_path() / ("crosstap-same-cap-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directory(dir);
  fs::path cap = dir / "run.cap", link = dir / "link.cap", hard = dir / "hard.cap";
  // A well-formed capture, header first, so that the start is refused for the shared file and not
  // for a bad format.
  const std::string content = std::string(pc::kCaptureHeader) +
                              "\n2026-12-23T19:45:01.000000Z\tCOM1\tline\t9600 8N1\n"
                              "2026-12-23T19:45:01.100000Z\tCOM1\trx\t41 42\tAB\n";
  std::ofstream(cap) << content;
  fs::create_symlink(cap, link);
  // A hard link has a path of its own that resolves to nothing else; only the file's identity
  // (device and inode) shows that it is the same file.
  fs::create_hard_link(cap, hard);
  // The ports field is the wording expected in the message: the ports that replay, not the port
  // picked from the capture. In the third row COM2 replays the capture's COM1, and the message
  // says COM2.
  struct Row {
    std::string capture, com1, com2, ports;
  } rows[] = {
      {cap, "replay:" + cap.string(), "none", "COM1"},
      {link, "replay:" + cap.string(), "none", "COM1"},
      {cap, "none", "replay:" + link.string() + ":COM1", "COM2"},
      {hard, "loop", "replay:" + cap.string(), "COM2"},
      {cap, "replay:" + cap.string(), "replay:" + hard.string(), "COM1 and COM2"},
  };
  for (const Row& row : rows) {
    host_test::Run r = host_test::run({CROSSTAP_EXE}, {"PC_CAPTURE=" + row.capture, "PC_COM1=" + row.com1, "PC_COM2=" + row.com2});
    EXPECT_EQ(r.status, 2) << row.capture << " " << row.com1 << " " << row.com2;
    EXPECT_EQ(r.err, "PC_CAPTURE: cannot write into " + row.capture + ": it is the capture " + row.ports + " replays\n");
    std::ifstream in(cap);
    // Read back after every row, because merely opening the file for writing with truncation would
    // empty it, and the next row needs it whole.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << "the file is untouched";
  }
  fs::remove_all(dir);
}

// The pty multiplexer and the system console are terminal devices but no
// serial line: refused by name or through a link, each with one line.
TEST(StartRefused, PtmxAndTheConsole) {
  fs::path link = fs::temp_directory_path() / ("crosstap-ptmx-" + std::to_string(getpid()));
  fs::remove(link);
  fs::create_symlink("/dev/ptmx", link);
  const std::string kPtmx = " makes a new pseudo-terminal nobody else can reach (pty gives one with a path)";
  struct Row {
    std::string setting, line;
  } rows[] = {
      {"PC_COM1=/dev/ptmx", "PC_COM1: /dev/ptmx" + kPtmx},
      {"PC_COM2=/dev/pts/ptmx", "PC_COM2: /dev/pts/ptmx" + kPtmx},
      {"PC_COM1=" + link.string(), "PC_COM1: " + link.string() + kPtmx},
      {"PC_COM2=/dev/console", "PC_COM2: /dev/console is the system console, not a serial line"},
  };
  for (const Row& row : rows) {
    if (!fs::exists(row.setting.substr(8))) continue;  // a host without one
    host_test::Run r = host_test::run({CROSSTAP_EXE}, {row.setting});
    EXPECT_EQ(r.status, 2) << row.setting;
    EXPECT_EQ(r.err, row.line + "\n");
  }
  fs::remove(link);
}

// Without a controlling terminal the start ends before the program runs, and
// the pty link it had made is gone again.
TEST(StartRefused, NoControllingTerminal) {
  fs::path link = fs::temp_directory_path() / ("crosstap-tty-" + std::to_string(getpid()));
  // The last argument asks for a run without a controlling terminal.
  host_test::Run r = host_test::run({CROSSTAP_EXE}, {"PC_COM1=pty:" + link.string(), "PC_COM2=loop"}, true);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "crosstap: no controlling terminal\n");
  // symlink_status looks at the link itself. A plain exists would follow it, and would call a
  // leftover link absent once its pty had gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// ---- wires without a peer --------------------------------------------------------

TEST(LoopWire, WhatIsSentComesBackWithModemLinesCrossed) {
  pc::LoopWire w;
  EXPECT_TRUE(w.send('a'));
  // 0xFF checks that all eight bits pass and that the value is not mistaken for an end or error
  // mark of -1.
  EXPECT_TRUE(w.send(0xFF));
  uint8_t b;
  ASSERT_TRUE(w.receive(b));
  EXPECT_EQ(b, 'a');
  ASSERT_TRUE(w.receive(b));
  EXPECT_EQ(b, 0xFF);
  EXPECT_FALSE(w.receive(b));
  EXPECT_EQ(w.fd(), -1) << "nothing for the I/O thread";

  // The lines cross as in a null modem: RTS comes back as CTS, and DTR as both DSR and DCD. DTR
  // alone therefore gives kMsrDsr | kMsrDcd. All four combinations run on one wire, so a line that
  // stayed set from an earlier row would show.
  struct { bool dtr, rts; uint8_t msr; } rows[] = {
      {false, false, 0},
      {false, true, pc::kMsrCts},
      {true, false, pc::kMsrDsr | pc::kMsrDcd},
      {true, true, pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd},
  };
  for (auto r : rows) {
    w.set_modem_outputs(r.dtr, r.rts);
    EXPECT_EQ(w.modem_inputs(), r.msr) << "dtr " << r.dtr << " rts " << r.rts;
  }
}

TEST(PtyWire, LinkMadeRawAndRemoved) {
  fs::path link = fs::temp_directory_path() / ("crosstap-link-" + std::to_string(getpid()));
  fs::remove(link);
  fs::create_symlink("/nowhere", link);  // a stale link from an earlier run is replaced
  std::string reason;
  {
    // The wire lives only to the end of this block; its destruction is what removes the link
    // checked below.
    auto w = pc::open_pty(link.string(), reason);
    ASSERT_TRUE(w) << reason;
    EXPECT_EQ(fs::read_symlink(link), w->pty_path());
    EXPECT_EQ(w->modem_inputs(), pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd) << "a pty shows the fixed default";
    EXPECT_FALSE(w->modem_pollable());
    termios t;
    ASSERT_EQ(tcgetattr(w->line_fd(), &t), 0);
    // With ECHO on, the terminal would send the program's own bytes back to it, and with ICANON on
    // a reader would get nothing until a line ended.
    EXPECT_FALSE(t.c_lflag & (ECHO | ICANON)) << "the slave is raw from the start";
    // Output processing could turn a newline into carriage return and newline, changing the bytes
    // on the line.
    EXPECT_FALSE(t.c_oflag & OPOST);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link goes with the wire";
}

TEST(DeviceWire, SettingsPutBackWhenReleased) {
  host_test::PtyPair pty;
  ASSERT_GE(pty.slave, 0);
  termios before;
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // Echo has to be on at first, or finding it off later would not prove that opening the device
  // changed anything.
  ASSERT_TRUE(before.c_lflag & ECHO);
  std::string reason;
  {
    auto w = pc::open_device(pty.slave_path, reason);
    ASSERT_TRUE(w) << reason;
    termios raw;
    // Settings belong to the terminal, not to a descriptor, so the test's own slave descriptor
    // sees what the wire changed through its own.
    tcgetattr(pty.slave, &raw);
    EXPECT_FALSE(raw.c_lflag & ECHO);
  }
  termios after;
  tcgetattr(pty.slave, &after);
  // The wire was released at the end of the block above, so these flags must equal those read
  // before it was opened.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

}  // namespace
