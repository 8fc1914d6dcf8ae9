// SPDX-License-Identifier: MIT
// Telnet (RFC 854/855) with the COM-PORT-OPTION of RFC 2217, client side, as
// pure byte work: no descriptors, no clocks, no allocation after
// construction. The network wire (pc/host/wires/network_wire.h) feeds it what the socket
// gives and sends what it puts into an Outbox.
//
// Principles of operation:
// - Decoder: a byte-at-a-time state machine that splits the stream into data
//   bytes, option verbs (WILL/WONT/DO/DONT x), other commands (ignored) and
//   subnegotiations. It keeps state across feeds, so a sequence cut between
//   two reads is fine. A subnegotiation body is kept up to
//   kMaxSubnegotiation bytes, more than any COM-PORT-OPTION command holds
//   (a signature text aside, none holds more than 5); a longer one is cut
//   off there and dropped whole, and what comes of it until its end is
//   counted (skipped()), so the wire can read it no faster than a busy
//   line's bytes. An IAC inside a
//   subnegotiation that is neither IAC nor SE ends it (dropped) and is read
//   as the command it starts, so a broken peer cannot trap the stream.
//   Data bytes out never outnumber bytes in.
// - Client: the option negotiation (RFC 1143's rules, without the queue
//   bits, since this side never changes its mind): it offers COM-PORT-OPTION
//   and BINARY both ways, accepts SUPPRESS-GO-AHEAD both ways and refuses
//   everything else (DONT for a WILL, WONT for a DO). A verb that asks for
//   the state already in force gets no answer, so negotiation cannot loop.
//   From the server it keeps NOTIFY-MODEMSTATE; replies to SET-* commands
//   (code + 100) and other notifications are accepted and ignored.
// - Encoding: data has each IAC doubled; commands are whole sequences. An
//   Outbox takes whole pieces or nothing, so a full one never holds half a
//   command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pc/chips/wire.h"

namespace pc::telnet {

enum : uint8_t {
  kSe = 240, kNop = 241, kGa = 249, kSb = 250,
  kWill = 251, kWont = 252, kDo = 253, kDont = 254, kIac = 255,
};
enum : uint8_t { kOptBinary = 0, kOptEcho = 1, kOptSga = 3, kOptComPort = 44 };

// COM-PORT-OPTION commands, client to server; the server answers code + 100.
enum : uint8_t {
  kSignature = 0, kSetBaudrate = 1, kSetDatasize = 2, kSetParity = 3, kSetStopsize = 4,
  kSetControl = 5, kNotifyLinestate = 6, kNotifyModemstate = 7, kSetModemstateMask = 11,
  kServerCode = 100,
};
// SET-CONTROL values.
enum : uint8_t { kBreakOn = 5, kBreakOff = 6, kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12 };
// SET-PARITY values.
enum : uint8_t { kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5 };
// SET-STOPSIZE values.
enum : uint8_t { kStop1 = 1, kStop2 = 2, kStop15 = 3 };

// The longest command sequence encoded here: a 4-byte value, every byte an IAC.
constexpr size_t kMaxCommand = 3 + 1 + 2 * 4 + 2;

// ---- encoding ------------------------------------------------------------------

// IAC verb option.
size_t negotiation(uint8_t verb, uint8_t option, uint8_t* out);
// IAC SB COM-PORT-OPTION code value IAC SE, each IAC in the value doubled.
size_t com_port(uint8_t code, std::span<const uint8_t> value, uint8_t* out);
size_t com_port(uint8_t code, uint8_t value, uint8_t* out);
// SET-BAUDRATE with the rate in network byte order.
size_t set_baudrate(uint32_t baud, uint8_t* out);
// Data with each IAC doubled, as much as fits in out (a doubled IAC is never
// split). taken: how many bytes of in it covers. Returns the bytes written.
size_t escape(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& taken);

// A programmed line in COM-PORT-OPTION values.
struct ComPortLine {
  uint32_t baud;
  uint8_t datasize, parity, stopsize;
  bool operator==(const ComPortLine&) const = default;
};
ComPortLine com_port_line(const LineSettings& s);

// A bounded buffer of bytes on their way to the socket.
class Outbox {
 public:
  explicit Outbox(size_t capacity) : buf_(capacity) {}
  // All of it or nothing.
  bool put(const uint8_t* p, size_t n);
  // Free room at the end, made contiguous.
  std::span<uint8_t> room();
  void commit(size_t n) { end_ += n; }
  std::span<const uint8_t> pending() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(size_t n);
  bool empty() const { return begin_ == end_; }
  size_t size() const { return end_ - begin_; }
  size_t free() const { return buf_.size() - size(); }
  size_t capacity() const { return buf_.size(); }
  void clear() { begin_ = end_ = 0; }

 private:
  void compact();
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

// ---- decoding ------------------------------------------------------------------

class Decoder {
 public:
  static constexpr size_t kMaxSubnegotiation = 256;

  struct Handler {
    virtual ~Handler() = default;
    virtual void option(uint8_t verb, uint8_t opt) = 0;
    // A complete subnegotiation (IAC-doubling undone), within the bound.
    virtual void subnegotiation(uint8_t opt, std::span<const uint8_t> body) = 0;
  };

  // Decodes in; the data bytes go to out, which must hold in.size() bytes.
  // Returns the count of data bytes.
  size_t feed(std::span<const uint8_t> in, uint8_t* out, Handler& h);
  void reset() { state_ = State::Data, sb_len_ = 0, sb_over_ = false; }

  // For tests: what is held now, and how many subnegotiations were dropped.
  size_t held() const { return sb_len_; }
  uint64_t dropped() const { return dropped_; }
  // Bytes of subnegotiations cut off at the bound, so far (reset() keeps
  // counting), and how many were cut off.
  uint64_t skipped() const { return skipped_; }
  uint64_t cut_off() const { return cut_off_; }

 private:
  enum class State : uint8_t { Data, Iac, Verb, SbOption, SbData, SbIac };
  void after_iac(uint8_t b, uint8_t*& out);

  State state_ = State::Data;
  uint8_t verb_ = 0, sb_opt_ = 0;
  bool sb_over_ = false;
  size_t sb_len_ = 0;
  uint8_t sb_[kMaxSubnegotiation];
  uint64_t dropped_ = 0;
  uint64_t skipped_ = 0, cut_off_ = 0;
};

class Client final : private Decoder::Handler {
 public:
  // The offers a new connection starts with: WILL COM-PORT-OPTION, WILL
  // BINARY, DO BINARY. False when out had no room.
  bool start(Outbox& out);
  // Decodes bytes from the server: data to data_out (room for in.size()),
  // answers to out (dropped if it is full: a peer that never reads gets no
  // answers). Returns the count of data bytes.
  size_t receive(std::span<const uint8_t> in, uint8_t* data_out, Outbox& out);
  // A new connection: everything forgotten.
  void reset();

  // The server took COM-PORT-OPTION: SET-* commands may go.
  bool com_port() const { return us_[kOptComPort] == kYes; }
  // The last NOTIFY-MODEMSTATE (MSR layout), once one came.
  bool modem_known() const { return modem_known_; }
  uint8_t modem_state() const { return modem_; }
  // For tests: the state of an option on either side.
  bool ours_on(uint8_t opt) const { return us_[opt] == kYes; }
  bool theirs_on(uint8_t opt) const { return him_[opt] == kYes; }
  const Decoder& decoder() const { return decoder_; }

 private:
  enum : uint8_t { kNo = 0, kYes = 1, kWantYes = 2 };
  void option(uint8_t verb, uint8_t opt) override;
  void subnegotiation(uint8_t opt, std::span<const uint8_t> body) override;
  void reply(uint8_t verb, uint8_t opt);

  Decoder decoder_;
  Outbox* out_ = nullptr;
  uint8_t us_[256] = {};   // options this side performs (WILL/WONT)
  uint8_t him_[256] = {};  // options the server performs (DO/DONT)
  bool modem_known_ = false;
  uint8_t modem_ = 0;
};

}  // namespace pc::telnet
