// SPDX-License-Identifier: MIT
// The TCP and RFC 2217 wires: connecting without blocking, moving bytes,
// speaking the COM port option, and connecting again after a drop.
#include "pc/host/wires/network_wire.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pc/board/clock.h"
#include "pc/board/host_link.h"
#include "pc/host/resources/restore.h"
#include "pc/host/wires/termios_map.h"

namespace pc {

namespace {

constexpr uint32_t kLineBreak = kPackedLineBreak;
constexpr uint32_t kLineFormat = kPackedLineFormat;
constexpr uint8_t kOutputsSet = 0x80;

constexpr uint8_t kUpMsr = kFixedModemInputs;  // a connection up shows as a line with carrier

// A non-blocking stream socket with its connect begun; err is 0 (connected),
// EINPROGRESS, or why it failed. Not valid when no socket could be made.
UniqueFd start_connect(const sockaddr_storage& addr, socklen_t len, int& err) {
  UniqueFd sock(socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return err = errno, UniqueFd();
  int fd = sock.get();
  int one = 1, idle = 10, interval = 5, count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a serial line: no batching delay
  // A peer that vanished without a word is noticed within half a minute.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  err = connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 ? 0 : errno;
  return sock;
}

int socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Waits (bounded) for a connect begun at the start to finish.
int wait_connected(int fd, uint64_t deadline_ns) {
  for (;;) {
    uint64_t now = monotonic_ns();
    if (now >= deadline_ns) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int ms = int((deadline_ns - now + 999'999) / 1'000'000);
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r > 0) return socket_error(fd);
  }
}

}  // namespace

std::unique_ptr<NetWire> NetWire::open(Protocol protocol, const std::string& host, uint16_t port,
                                       std::string& reason, uint64_t timeout_ns) {
  std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto fail = [&](const char* why) {
    reason = "cannot connect to " + shown + ": " + why;
    return nullptr;
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // The system's name service: its files, DNS, mDNS or directory modules.
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = "cannot resolve the host name " + host + ": ";
    return fail((why + (rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc))).c_str());
  }
  std::vector<Address> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address addr{};
    std::memcpy(&addr.addr, a->ai_addr, a->ai_addrlen);
    addr.len = a->ai_addrlen;
    addresses.push_back(addr);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return fail("no address");

  uint64_t deadline = monotonic_ns() + timeout_ns;
  int err = ETIMEDOUT;
  for (size_t i = 0; i < addresses.size() && monotonic_ns() < deadline; ++i) {
    UniqueFd sock = start_connect(addresses[i].addr, addresses[i].len, err);
    if (!sock.valid()) continue;
    if (err == EINPROGRESS) err = wait_connected(sock.get(), deadline);
    if (err != 0) continue;
    const char* scheme = protocol == Protocol::Raw ? "tcp:" : "rfc2217:";
    std::unique_ptr<NetWire> wire(new NetWire(protocol, scheme + shown, std::move(addresses)));
    wire->next_address_ = i;  // a reconnect tries the address that worked first
    wire->sock_ = std::move(sock);
    wire->came_up(monotonic_ns());
    return wire;
  }
  return fail(strerror(err));
}

NetWire::NetWire(Protocol protocol, std::string name, std::vector<Address> addresses)
    : protocol_(protocol), name_(std::move(name)), addresses_(std::move(addresses)) {}

NetWire::~NetWire() = default;

// ---- machine side ------------------------------------------------------------------

bool NetWire::send(uint8_t b) {
  if (!up_.load(std::memory_order_relaxed)) return false;  // a line gone quiet
  return HostWire::send(b);
}

void NetWire::set_line(const LineSettings& s) {
  note_line(s);
  if (!rfc2217()) return;  // a raw socket has no line settings
  line_wanted_.store(pack_line(s), std::memory_order_release);
  note_tx();
}

void NetWire::set_modem_outputs(bool dtr, bool rts) {
  if (!rfc2217()) return;
  outputs_wanted_.store(uint8_t(kOutputsSet | (dtr ? 1 : 0) | (rts ? 2 : 0)), std::memory_order_release);
  note_tx();
}

// ---- connection --------------------------------------------------------------------

void NetWire::came_up(uint64_t now) {
  state_ = State::Up;
  up_since_ns_ = now;
  line_told_ = 0;  // the server hears everything again
  outputs_told_ = 0;
  out_.clear();
  if (rfc2217()) {
    telnet_.reset();
    telnet_.start(out_);
  }
  msr_.store(kUpMsr, std::memory_order_relaxed);
  uint64_t made = connections_.fetch_add(1, std::memory_order_relaxed) + 1;
  up_.store(true, std::memory_order_release);
  if (made > 1) tell(WireEvent::Back, now);
}

// The connection is gone: quiet now, and tried again later. True: the modem
// lines changed.
bool NetWire::drop(uint64_t now) {
  // Carrier off first: whoever sees the line down sees it without DCD.
  msr_.fetch_and(uint8_t(~kMsrDcd), std::memory_order_relaxed);
  up_.store(false, std::memory_order_release);
  sock_.reset();
  out_.clear();
  tell(WireEvent::Gone, now);
  tell_dropped(drop_tx(), now);
  if (now - up_since_ns_ >= kMaxBackoffNs) backoff_ns_ = kFirstBackoffNs;  // it was a good one
  retry_later(now);
  return true;
}

void NetWire::retry_later(uint64_t now) {
  state_ = State::Waiting;
  deadline_ns_ = now + backoff_ns_;
  backoff_ns_ = std::min(backoff_ns_ * 2, kMaxBackoffNs);
}

void NetWire::try_connect(uint64_t now) {
  const Address& a = addresses_[next_address_];
  next_address_ = (next_address_ + 1) % addresses_.size();
  int err = 0;
  UniqueFd sock = start_connect(a.addr, a.len, err);
  if (sock.valid() && (err == 0 || err == EINPROGRESS)) {
    sock_ = std::move(sock);
    if (err == 0) return came_up(now);
    state_ = State::Connecting;
    deadline_ns_ = now + kConnectTimeoutNs;
    return;
  }
  retry_later(now);
}

bool NetWire::finish_connect(uint64_t now) {
  if (socket_error(sock_.get()) == 0) {
    came_up(now);
    return true;  // carrier is back
  }
  sock_.reset();
  retry_later(now);
  return false;
}

// ---- I/O thread ----------------------------------------------------------------------

short NetWire::prepare(uint64_t now, uint64_t& wake_at) {
  if (state_ != State::Up) {
    tell_dropped(drop_tx(), now);  // what came in before the line went quiet
    if (!wake_at || deadline_ns_ < wake_at) wake_at = deadline_ns_;
    return state_ == State::Connecting ? POLLOUT : 0;
  }
  // Before the line is set an rfc2217 socket is read for its negotiation
  // only, until data comes.
  bool negotiate = rfc2217() && !line_set() && !early_n_;
  short events = want_rx() || negotiate ? POLLIN : 0;
  if (rest_until_ns_ > now) {  // reading a subnegotiation cut off: once a slice
    events &= ~POLLIN;
    if (!wake_at || rest_until_ns_ < wake_at) wake_at = rest_until_ns_;
  }
  if (!out_.empty() || !tx_ring().empty() || commands_due()) events |= POLLOUT;
  return events;
}

bool NetWire::service(short revents, uint64_t now) {
  switch (state_) {
    case State::Waiting:
      if (now < deadline_ns_) return false;
      try_connect(now);
      return state_ == State::Up;
    case State::Connecting:
      if (revents & (POLLOUT | POLLERR | POLLHUP)) return finish_connect(now);
      if (now >= deadline_ns_) {
        sock_.reset();
        retry_later(now);
      }
      return false;
    case State::Up:
      break;
  }
  bool got = false;
  if (early_n_ && line_set()) {
    size_t pushed = 0;
    got = release_early(pushed) && pushed > 0;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    // A hung-up socket with a full receive ring is not waited on: it would
    // be reported on every turn.
    if (rx_ring().space() == 0 && (revents & (POLLHUP | POLLERR))) return drop(now);
    uint8_t msr_before = msr_.load(std::memory_order_relaxed);
    size_t pushed = 0;
    if (!read_in(pushed, now)) return drop(now);
    got |= pushed > 0 || msr_.load(std::memory_order_relaxed) != msr_before;
  }
  if (rfc2217()) queue_commands();
  queue_data();
  if (!out_.empty() && !write_out()) return drop(now);
  return got;
}

// Reads what the socket holds, as far as the rx ring has room. False when
// the connection has ended.
bool NetWire::read_in(size_t& pushed, uint64_t now) {
  bool early = !line_set();
  if (early && (!rfc2217() || early_n_)) return true;  // left in the socket until the line is set
  if (!release_early(pushed)) return true;  // the ring is full: the rest later
  for (int part = 0; part < 4; ++part) {
    size_t room = early ? kReadChunk : std::min(kReadChunk, rx_ring().space());
    if (room == 0) return true;
    ssize_t n = recv(sock_.get(), in_buf_, room, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    size_t data = size_t(n);
    const uint8_t* bytes = in_buf_;
    if (rfc2217()) {
      data = telnet_.receive({in_buf_, size_t(n)}, data_buf_, out_);
      bytes = data_buf_;
      if (telnet_.modem_known()) msr_.store(telnet_.modem_state() & 0xF0, std::memory_order_relaxed);
    }
    bool rest = rfc2217() && rest_after_skipped(now);
    if (early) {  // negotiation only: the first data is held, and reading stops
      std::memcpy(early_, bytes, data);
      early_n_ = data;
      if (data || rest) return true;
      if (size_t(n) < room) return true;
      continue;
    }
    pushed += rx_ring().push({bytes, data});  // fits: never more data than bytes read
    if (size_t(n) < room || rest) return true;
  }
  return true;
}

// After a read: when it held bytes of a subnegotiation cut off, the socket
// rests for a slice (true), and the first cut is told.
bool NetWire::rest_after_skipped(uint64_t now) {
  uint64_t skipped = telnet_.decoder().skipped();
  if (skipped == skipped_seen_) return false;
  skipped_seen_ = skipped;
  rest_until_ns_ = now + kSliceNs;
  if (!told_cut_off_) {
    told_cut_off_ = true;
    note_host_problem("a subnegotiation longer than the option allows cut off from", name_.c_str(), 0,
                      "its bytes dropped, the connection kept");
  }
  return true;
}

// The data held back before the line was set, into the rx ring, as far as
// it has room. True when none is left.
bool NetWire::release_early(size_t& pushed) {
  if (!early_n_) return true;
  size_t n = rx_ring().push({early_, early_n_});
  std::memmove(early_, early_ + n, early_n_ - n);
  early_n_ -= n;
  pushed += n;
  return early_n_ == 0;
}

// Up, with bytes or line commands not yet written (or the server still to
// agree to the COM-PORT option, after which the commands follow).
bool NetWire::has_output() const {
  if (state_ != State::Up) return false;
  return !out_.empty() || !tx_.empty() || commands_due() || (rfc2217() && !telnet_.com_port());
}

bool NetWire::commands_due() const {
  if (!rfc2217() || !telnet_.com_port()) return false;
  uint32_t line = line_wanted_.load(std::memory_order_acquire);
  uint8_t outputs = outputs_wanted_.load(std::memory_order_acquire);
  return (line && line != line_told_) || ((outputs & kOutputsSet) && outputs != outputs_told_);
}

// SET-* for whatever the program set that the server has not heard yet.
void NetWire::queue_commands() {
  using namespace telnet;
  if (!telnet_.com_port()) return;  // not before the server took the option
  uint8_t b[7 * kMaxCommand];
  if (out_.free() < sizeof b) return;  // later, when the socket took some
  size_t n = 0;
  uint32_t line = line_wanted_.load(std::memory_order_acquire);
  if (line && line != line_told_) {
    LineSettings s = unpack_line(line);
    if ((line ^ line_told_) & kLineFormat) {
      ComPortLine c = com_port_line(s);
      n += set_baudrate(c.baud, b + n);
      n += com_port(kSetDatasize, c.datasize, b + n);
      n += com_port(kSetParity, c.parity, b + n);
      n += com_port(kSetStopsize, c.stopsize, b + n);
    }
    if (s.break_on != bool(line_told_ & kLineBreak)) n += com_port(kSetControl, s.break_on ? kBreakOn : kBreakOff, b + n);
    line_told_ = line;
  }
  uint8_t outputs = outputs_wanted_.load(std::memory_order_acquire);
  if ((outputs & kOutputsSet) && outputs != outputs_told_) {
    bool fresh = !(outputs_told_ & kOutputsSet);
    uint8_t changed = outputs ^ outputs_told_;
    if (fresh || (changed & 1)) n += com_port(kSetControl, (outputs & 1) ? kDtrOn : kDtrOff, b + n);
    if (fresh || (changed & 2)) n += com_port(kSetControl, (outputs & 2) ? kRtsOn : kRtsOff, b + n);
    outputs_told_ = outputs;
  }
  out_.put(b, n);
}

// The UART's bytes into the Outbox, as far as it has room.
void NetWire::queue_data() {
  for (int part = 0; part < 2; ++part) {  // the bytes may wrap around the ring
    auto bytes = tx_ring().read_span();
    if (bytes.empty()) return;
    auto room = out_.room();
    size_t taken = 0, n = 0;
    if (rfc2217()) {
      n = telnet::escape(bytes, room, taken);
    } else {
      taken = n = std::min(bytes.size(), room.size());
      std::memcpy(room.data(), bytes.data(), n);
    }
    out_.commit(n);
    tx_ring().consume(taken);
    if (taken < bytes.size()) return;
  }
}

// Sends what the Outbox holds, as far as the socket takes it. False when the
// connection has failed.
bool NetWire::write_out() {
  while (!out_.empty()) {
    auto bytes = out_.pending();
    ssize_t n = ::send(sock_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.consume(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace pc
