// SPDX-License-Identifier: MIT
// Network wires on loopback, driven by the real host I/O thread: a raw TCP
// line and an RFC 2217 line against a server the test plays (it reads the
// client's stream with the same Telnet decoder), connections that drop and
// come back, hostile servers, and the refusals at start-up.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/support/host_test_util.h"
#include "pc/host/io_thread.h"
#include "pc/host/wires/network_wire.h"
#include "pc/host/wires/telnet.h"

namespace {

namespace tn = pc::telnet;
using host_test::ms;
using host_test::now_ns;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}

// A listening socket on a port the kernel picks.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(bool listening = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) listen(fd, 4);  // not listening: the port refuses, and stays ours
  }
  ~Listener() { close(fd); }
  int accept_one() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
}

// Reads from fd until done() holds or 5 s passed; false at end of file.
bool read_until(int fd, std::string& got, const std::function<bool()>& done) {
  uint64_t deadline = now_ns() + ms(5000);
  char buf[4096];
  while (!done() && now_ns() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
  }
  return done();
}

// The far end of an RFC 2217 line: the client's stream as data and a log of
// events ("WILL 44;", "SB 1=00002580;").
struct Server : tn::Decoder::Handler {
  int fd;
  tn::Decoder decoder;
  std::string raw, data, events;
  explicit Server(int fd) : fd(fd) {}
  ~Server() override { close(fd); }

  void option(uint8_t verb, uint8_t opt) override {
    static const char* names[] = {"WILL", "WONT", "DO", "DONT"};
    events += std::string(names[verb - tn::kWill]) + " " + std::to_string(opt) + ";";
  }
  void subnegotiation(uint8_t opt, std::span<const uint8_t> body) override {
    events += "SB";
    if (opt != tn::kOptComPort) events += "(" + std::to_string(opt) + ")";
    for (size_t i = 0; i < body.size(); ++i) {
      char hex[4];
      snprintf(hex, sizeof hex, i == 0 ? " %d=" : "%02x", body[i]);
      events += hex;
    }
    events += ";";
  }
  bool wait(const std::function<bool()>& done) {
    std::string got;
    size_t used = 0;
    return read_until(fd, got, [&] {
      if (got.size() > used) {
        std::string fresh = got.substr(used);
        used = got.size();
        raw += fresh;
        std::string out(fresh.size(), '\0');
        size_t n = decoder.feed({reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size()},
                                reinterpret_cast<uint8_t*>(out.data()), *this);
        data += out.substr(0, n);
      }
      return done();
    });
  }
  bool wait_events(const std::string& tail) {
    return wait([&] { return events.size() >= tail.size() && events.ends_with(tail); });
  }
  bool wait_data(const std::string& want) {
    return wait([&] { return data.size() >= want.size(); }) && data == want;
  }
};

// A network wire on the host I/O thread, the machine's part played by the test.
struct NetLine : ::testing::Test {
  Listener listener;
  std::unique_ptr<pc::NetWire> wire;
  std::unique_ptr<pc::HostIo> io;

  // line_set: the program has set the line (before that nothing it sends is taken).
  int open(pc::NetWire::Protocol protocol, bool line_set = true) {
    std::string reason;
    wire = pc::NetWire::open(protocol, "127.0.0.1", listener.port, reason);
    EXPECT_TRUE(wire) << reason;
    if (!wire) return -1;
    if (line_set) wire->set_line(pc::LineSettings{});
    int far = listener.accept_one();
    io = std::make_unique<pc::HostIo>(wire.get(), nullptr, -1);
    io->start();
    return far;
  }
  void TearDown() override { io.reset(); }

  void send(const std::string& s) {
    for (char c : s) wire->send(uint8_t(c));
    kick();
  }
  void kick() {
    if (wire->take_tx_pending()) io->kick();
  }
  // Waits as the machine would until cond holds (5 s at most).
  bool wait_for(const std::function<bool()>& cond) {
    uint64_t deadline = now_ns() + ms(5000);
    while (!cond() && now_ns() < deadline) io->wait_until(now_ns() + ms(50));
    return cond();
  }
  std::string receive(size_t count) {
    std::string out;
    wait_for([&] {
      uint8_t b;
      while (wire->receive(b)) out.push_back(char(b));
      kick();
      return out.size() >= count;
    });
    return out;
  }
};

constexpr uint8_t kDcd = pc::kMsrDcd;

TEST_F(NetLine, RawBytesBothWaysUntouched) {
  int far = open(pc::NetWire::Protocol::Raw);
  ASSERT_GE(far, 0);
  EXPECT_EQ(wire->describe(), "tcp:127.0.0.1:" + std::to_string(listener.port));
  // Telnet-looking bytes mean nothing on a raw line, either way.
  const std::string in = bytes({'a', 255, 251, 1, 255, 255, 0, 'z'});
  write_all(far, in);
  EXPECT_EQ(receive(in.size()), in);

  pc::LineSettings s;
  wire->set_line(s);  // no line settings on a raw line: nothing goes out for it
  const std::string out = bytes({0, 255, 'q', 255, 250, 13});
  send(out);
  std::string got;
  EXPECT_TRUE(read_until(far, got, [&] { return got.size() >= out.size(); }));
  EXPECT_EQ(got, out);
  EXPECT_EQ(wire->modem_inputs(), pc::kMsrCts | pc::kMsrDsr | kDcd);
  close(far);
}

// The far end goes away: the line goes quiet with DCD off, sends are lost;
// the wire connects again by itself and bytes flow as before.
TEST_F(NetLine, RawDroppedPeerReconnected) {
  int far = open(pc::NetWire::Protocol::Raw);
  ASSERT_GE(far, 0);
  close(far);
  ASSERT_TRUE(wait_for([&] { return !wire->up(); }));
  EXPECT_FALSE(wire->modem_inputs() & kDcd);
  EXPECT_FALSE(wire->send('x'));  // dropped, not queued for later

  far = listener.accept_one();  // the back-off's first retry
  ASSERT_GE(far, 0);
  ASSERT_TRUE(wait_for([&] { return wire->up(); }));
  EXPECT_TRUE(wire->modem_inputs() & kDcd);
  EXPECT_EQ(wire->connections(), 2u);
  write_all(far, "again");
  EXPECT_EQ(receive(5), "again");
  send("back");
  std::string got;
  EXPECT_TRUE(read_until(far, got, [&] { return got.size() >= 4; }));
  EXPECT_EQ(got, "back");  // nothing of what was sent while down
  close(far);
}

const std::string kGreeting =
    bytes({255, 251, 3, 255, 253, 3, 255, 251, 1, 255, 254, 1, 255, 253, 0, 255, 251, 0, 255, 253, 44});

TEST_F(NetLine, Rfc2217SettingsModemLinesAndData) {
  Server server(open(pc::NetWire::Protocol::Rfc2217));
  ASSERT_GE(server.fd, 0);
  ASSERT_TRUE(server.wait_events("WILL 44;WILL 0;DO 0;")) << server.events;

  // Set before the server took the option: held until it does.
  pc::LineSettings s;
  s.divisor = 12, s.data_bits = 7, s.parity = pc::Parity::Even, s.stop_bits = 2;
  wire->set_line(s);
  wire->set_modem_outputs(true, false);
  kick();
  server.events.clear();
  write_all(server.fd, kGreeting);
  ASSERT_TRUE(server.wait_events("SB 5=08;SB 5=0c;")) << server.events;
  EXPECT_EQ(server.events, "DO 3;WILL 3;DONT 1;SB 1=00002580;SB 2=07;SB 3=03;SB 4=02;SB 5=08;SB 5=0c;");

  // Only what changed goes out.
  server.events.clear();
  wire->set_modem_outputs(false, false);
  kick();
  ASSERT_TRUE(server.wait_events("SB 5=09;")) << server.events;
  s.parity = pc::Parity::Mark, s.divisor = 3, s.data_bits = 5, s.break_on = true;
  wire->set_line(s);
  kick();
  ASSERT_TRUE(server.wait_events("SB 5=05;")) << server.events;
  EXPECT_EQ(server.events, "SB 5=09;SB 1=00009600;SB 2=05;SB 3=04;SB 4=03;SB 5=05;");

  // Replies to SET-* are ignored; the modem lines follow NOTIFY-MODEMSTATE.
  write_all(server.fd, bytes({255, 250, 44, 101, 0, 0, 0x96, 0, 255, 240, 255, 250, 44, 107, 0x3B, 255, 240}));
  EXPECT_TRUE(wait_for([&] { return wire->modem_inputs() == 0x30; }));

  // 0xFF crosses as IAC IAC both ways.
  send(bytes({'a', 255, 'b'}));
  EXPECT_TRUE(server.wait_data(bytes({'a', 255, 'b'})));
  EXPECT_NE(server.raw.find(bytes({'a', 255, 255, 'b'})), std::string::npos);
  write_all(server.fd, bytes({'x', 255, 255, 'y'}));
  EXPECT_EQ(receive(3), bytes({'x', 255, 'y'}));
}

// After a reconnect the server hears the whole line state again unasked.
TEST_F(NetLine, Rfc2217ReconnectTellsTheLineAgain) {
  auto first = std::make_unique<Server>(open(pc::NetWire::Protocol::Rfc2217));
  ASSERT_GE(first->fd, 0);
  write_all(first->fd, bytes({255, 253, 44}));
  pc::LineSettings s;
  s.divisor = 6;
  wire->set_line(s);
  wire->set_modem_outputs(true, true);
  kick();
  ASSERT_TRUE(first->wait_events("SB 5=0b;")) << first->events;
  first.reset();  // the server goes away

  Server second(listener.accept_one());
  ASSERT_GE(second.fd, 0);
  ASSERT_TRUE(second.wait_events("WILL 44;WILL 0;DO 0;")) << second.events;
  write_all(second.fd, bytes({255, 253, 44}));
  ASSERT_TRUE(second.wait_events("SB 5=0b;")) << second.events;
  EXPECT_EQ(second.events, "WILL 44;WILL 0;DO 0;SB 1=00004b00;SB 2=08;SB 3=01;SB 4=01;SB 5=08;SB 5=0b;");
}

// Garbage, a never-ending subnegotiation cut off by a new command, a huge
// one: the line stays up and the data after them arrives.
TEST_F(NetLine, Rfc2217HostileServer) {
  Server server(open(pc::NetWire::Protocol::Rfc2217));
  ASSERT_GE(server.fd, 0);
  std::string junk = bytes({255, 250, 44, 107}) + std::string(200000, '\x30') + bytes({255, 240});
  junk += bytes({255, 7, 255, 'Z', 255, 250, 1, 2, 3, 255, 253, 99, 255, 240});
  write_all(server.fd, junk + bytes({'o', 'k', 255, 255}));
  EXPECT_EQ(receive(3), bytes({'o', 'k', 255}));
  EXPECT_TRUE(wire->up());
  ASSERT_TRUE(server.wait_events("WONT 99;")) << server.events;
}

// A subnegotiation without end (IAC SB 44 107, then data for as long as the
// server sends): cut off at the bound, its bytes dropped, and read no more
// often than a busy line's bytes are (once a slice), not as fast as the
// server can send them. The line stays up.
TEST_F(NetLine, Rfc2217EndlessSubnegotiationCostsNoMoreThanABusyLine) {
  Server server(open(pc::NetWire::Protocol::Rfc2217));
  ASSERT_GE(server.fd, 0);
  write_all(server.fd, bytes({255, 250, 44, 107}));
  fcntl(server.fd, F_SETFL, fcntl(server.fd, F_GETFL) | O_NONBLOCK);
  const std::string endless(65536, '\x30');
  uint64_t turns = io->poll_turns(), start = now_ns(), span = ms(500);
  while (now_ns() - start < span) {
    if (write(server.fd, endless.data(), endless.size()) > 0) continue;
    pollfd p{server.fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  uint64_t spent = io->poll_turns() - turns;
  uint64_t slices = span / pc::kSliceNs;
  EXPECT_LE(spent, 2 * slices + 20) << "turns of the I/O thread in " << slices << " slices";
  EXPECT_TRUE(wire->up());
}

// A far end that never reads: bytes pile up only as far as the bounded
// buffers reach, then the UART's bytes are dropped; the wire keeps working
// the other way.
TEST_F(NetLine, PeerThatNeverReads) {
  int far = open(pc::NetWire::Protocol::Raw);
  ASSERT_GE(far, 0);
  int small = 4096;
  setsockopt(far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  uint64_t taken = 0, refused = 0;
  for (int round = 0; round < 400 && refused < 1'000'000; ++round) {
    for (int i = 0; i < 65536; ++i) (wire->send(uint8_t(i)) ? taken : refused)++;
    kick();
    io->wait_until(now_ns() + ms(2));
  }
  EXPECT_GE(refused, 1'000'000u);
  EXPECT_LT(taken, 64u << 20);
  write_all(far, "still here");
  EXPECT_EQ(receive(10), "still here");
  close(far);
}

// Nothing wakes the I/O thread on a quiet line, up or down (then only the
// back-off's retries do).
TEST_F(NetLine, QuietLineSleeps) {
  Server server(open(pc::NetWire::Protocol::Rfc2217));
  ASSERT_GE(server.fd, 0);
  write_all(server.fd, kGreeting);
  wire->set_line(pc::LineSettings{});
  kick();
  ASSERT_TRUE(server.wait_events("SB 4=01;")) << server.events;
  io->wait_until(now_ns() + ms(50));
  uint64_t turns = io->poll_turns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(io->poll_turns() - turns, 1u);

  close(listener.fd);  // nobody to reconnect to
  listener.fd = -1;
  close(server.fd);
  server.fd = -1;
  ASSERT_TRUE(wait_for([&] { return !wire->up(); }));
  turns = io->poll_turns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(io->poll_turns() - turns, 4u);  // a refused retry or two
}

// Before the program has set the line nothing the peer sends is taken: on a
// raw line it waits in the socket (far more than the wire's ring holds),
// then comes in whole.
TEST_F(NetLine, RawNothingTakenBeforeTheLineIsSet) {
  int far = open(pc::NetWire::Protocol::Raw, false);
  ASSERT_GE(far, 0);
  std::string in;
  for (int i = 0; i < 20000; ++i) in += char(i % 253);
  write_all(far, in);
  io->wait_until(now_ns() + ms(300));
  EXPECT_TRUE(wire->rx_ring().empty());
  wire->set_line(pc::LineSettings{});
  EXPECT_EQ(receive(in.size()), in);
  close(far);
}

// An RFC 2217 line negotiates meanwhile (the wire answers the server's
// options), but its data waits for the line too.
TEST_F(NetLine, Rfc2217NegotiatesButTakesNoDataBeforeTheLineIsSet) {
  Server server(open(pc::NetWire::Protocol::Rfc2217, false));
  ASSERT_GE(server.fd, 0);
  ASSERT_TRUE(server.wait_events("WILL 44;WILL 0;DO 0;")) << server.events;
  std::string banner = "BOOT BANNER v1.2\r\n";
  for (int i = 0; i < 3; ++i) banner += banner;
  write_all(server.fd, kGreeting + banner);
  ASSERT_TRUE(server.wait_events("DO 3;WILL 3;DONT 1;")) << server.events;
  io->wait_until(now_ns() + ms(200));
  EXPECT_TRUE(wire->rx_ring().empty());
  write_all(server.fd, "after");
  io->wait_until(now_ns() + ms(100));
  EXPECT_TRUE(wire->rx_ring().empty());
  wire->set_line(pc::LineSettings{});
  EXPECT_EQ(receive(banner.size() + 5), banner + "after");
  ASSERT_TRUE(server.wait_events("SB 4=01;")) << server.events;  // the line goes out once set
}

// ---- the start -------------------------------------------------------------------------

TEST(NetStart, RefusedConnectionEndsTheStart) {
  Listener closed(false);
  ASSERT_NE(closed.port, 0);
  std::string at = "127.0.0.1:" + std::to_string(closed.port);
  for (const std::string setting : {"PC_COM1=tcp:", "PC_COM2=rfc2217:"}) {
    host_test::Run r = host_test::run({CROSSTAP_EXE}, {setting + at});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, setting.substr(0, 7) + ": cannot connect to " + at + ": Connection refused\n");
  }
}

// The line names the name and gives the name service's own reason (no such
// name, or no answer where no name server can be reached).
TEST(NetStart, UnknownHostEndsTheStart) {
  host_test::Run r = host_test::run({CROSSTAP_EXE}, {"PC_COM1=tcp:no-such-host.invalid:23"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("PC_COM1: cannot connect to no-such-host.invalid:23: ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo("no-such-host.invalid", "23", &hints, &found);
  if (rc == 0) freeaddrinfo(found);
  ASSERT_NE(rc, 0) << "this system resolves no-such-host.invalid";
  ASSERT_NE(rc, EAI_SYSTEM);
  EXPECT_EQ(r.err, std::string("PC_COM1: cannot connect to no-such-host.invalid:23: cannot resolve the host name "
                               "no-such-host.invalid: ") + gai_strerror(rc) + "\n");
}

TEST(NetStart, ConnectTimeIsBounded) {
  // A listener whose queue is full leaves a new connect hanging: the wire
  // gives up when its time is out.
  Listener busy(false);
  listen(busy.fd, 0);
  std::string reason;
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET, a.sin_port = htons(busy.port), a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  auto wire = pc::NetWire::open(pc::NetWire::Protocol::Raw, "127.0.0.1", busy.port, reason, ms(300));
  for (int f : fillers) close(f);
  if (wire) GTEST_SKIP() << "this kernel accepted the connect anyway";
  EXPECT_EQ(reason, "cannot connect to 127.0.0.1:" + std::to_string(busy.port) + ": Connection timed out");
}

}  // namespace
