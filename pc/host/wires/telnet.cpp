// SPDX-License-Identifier: MIT
// Telnet with the COM-PORT-OPTION, client side: negotiation, the commands for
// the line and the modem, and the data stream with its IAC escapes.
#include "pc/host/wires/telnet.h"

#include <cmath>
#include <cstring>

namespace pc::telnet {

// ---- encoding ------------------------------------------------------------------

size_t negotiation(uint8_t verb, uint8_t option, uint8_t* out) {
  out[0] = kIac, out[1] = verb, out[2] = option;
  return 3;
}

size_t com_port(uint8_t code, std::span<const uint8_t> value, uint8_t* out) {
  size_t n = 0;
  out[n++] = kIac, out[n++] = kSb, out[n++] = kOptComPort;
  out[n++] = code;  // codes are small: never an IAC
  for (uint8_t b : value) {
    if (b == kIac) out[n++] = kIac;
    out[n++] = b;
  }
  out[n++] = kIac, out[n++] = kSe;
  return n;
}

size_t com_port(uint8_t code, uint8_t value, uint8_t* out) { return com_port(code, {&value, 1}, out); }

size_t set_baudrate(uint32_t baud, uint8_t* out) {
  const uint8_t v[4] = {uint8_t(baud >> 24), uint8_t(baud >> 16), uint8_t(baud >> 8), uint8_t(baud)};
  return com_port(kSetBaudrate, v, out);
}

size_t escape(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& taken) {
  size_t i = 0, n = 0;
  for (; i < in.size(); ++i) {
    size_t need = in[i] == kIac ? 2 : 1;
    if (n + need > out.size()) break;
    if (in[i] == kIac) out[n++] = kIac;
    out[n++] = in[i];
  }
  taken = i;
  return n;
}

ComPortLine com_port_line(const LineSettings& s) {
  static constexpr uint8_t kParity[] = {kParityNone, kParityOdd, kParityEven, kParityMark, kParitySpace};
  ComPortLine l;
  l.baud = uint32_t(std::lround(s.baud()));
  l.datasize = uint8_t(s.data_bits);
  l.parity = kParity[size_t(s.parity)];
  // The UART's "2 stop bits" is 1.5 with 5 data bits.
  l.stopsize = s.stop_bits == 1 ? kStop1 : (s.data_bits == 5 ? kStop15 : kStop2);
  return l;
}

// ---- Outbox --------------------------------------------------------------------

bool Outbox::put(const uint8_t* p, size_t n) {
  if (n > free()) return false;
  if (buf_.size() - end_ < n) compact();
  std::memcpy(buf_.data() + end_, p, n);
  end_ += n;
  return true;
}

std::span<uint8_t> Outbox::room() {
  if (begin_ > 0) compact();
  return {buf_.data() + end_, buf_.size() - end_};
}

// Slides what is pending to the front, so all free room is at the end.
void Outbox::compact() {
  std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

void Outbox::consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

// ---- Decoder -------------------------------------------------------------------

size_t Decoder::feed(std::span<const uint8_t> in, uint8_t* out, Handler& h) {
  uint8_t* const start = out;
  for (uint8_t b : in) {
    switch (state_) {
      case State::Data:
        if (b == kIac) state_ = State::Iac;
        else *out++ = b;
        break;
      case State::Iac:
        after_iac(b, out);
        break;
      case State::Verb:
        state_ = State::Data;
        h.option(verb_, b);
        break;
      case State::SbOption:
        sb_opt_ = b, sb_len_ = 0, sb_over_ = false;
        state_ = State::SbData;
        break;
      case State::SbData:
      case State::SbIac:
        if (state_ == State::SbData && b == kIac) {
          state_ = State::SbIac;
          break;
        }
        if (state_ == State::SbIac && b == kSe) {
          state_ = State::Data;
          if (sb_over_) ++dropped_;
          else h.subnegotiation(sb_opt_, {sb_, sb_len_});
          sb_len_ = 0;
          break;
        }
        if (state_ == State::SbIac && b != kIac) {  // IAC x inside: the body is broken off
          ++dropped_;
          sb_len_ = 0;
          after_iac(b, out);
          break;
        }
        state_ = State::SbData;
        if (sb_len_ < kMaxSubnegotiation) {
          sb_[sb_len_++] = b;
          break;
        }
        if (!sb_over_) sb_over_ = true, ++cut_off_;
        ++skipped_;
        break;
    }
  }
  return size_t(out - start);
}

// The byte after an IAC, outside a subnegotiation.
void Decoder::after_iac(uint8_t b, uint8_t*& out) {
  state_ = State::Data;
  if (b == kIac) *out++ = kIac;
  else if (b >= kWill) verb_ = b, state_ = State::Verb;
  else if (b == kSb) state_ = State::SbOption;
  // Any other command (NOP, GA, DM, BRK, a stray SE or a non-command) means
  // nothing to a serial line.
}

// ---- Client --------------------------------------------------------------------

namespace {

// What this side agrees to: its own options, and the server's.
bool want_ours(uint8_t opt) { return opt == kOptComPort || opt == kOptBinary || opt == kOptSga; }
bool want_theirs(uint8_t opt) { return opt == kOptBinary || opt == kOptSga; }

}  // namespace

bool Client::start(Outbox& out) {
  uint8_t b[9];
  negotiation(kWill, kOptComPort, b);
  negotiation(kWill, kOptBinary, b + 3);
  negotiation(kDo, kOptBinary, b + 6);
  if (!out.put(b, sizeof b)) return false;
  us_[kOptComPort] = us_[kOptBinary] = him_[kOptBinary] = kWantYes;
  return true;
}

void Client::reset() {
  decoder_.reset();
  std::memset(us_, 0, sizeof us_);
  std::memset(him_, 0, sizeof him_);
  modem_known_ = false;
  modem_ = 0;
}

size_t Client::receive(std::span<const uint8_t> in, uint8_t* data_out, Outbox& out) {
  out_ = &out;
  size_t n = decoder_.feed(in, data_out, *this);
  out_ = nullptr;
  return n;
}

void Client::reply(uint8_t verb, uint8_t opt) {
  uint8_t b[3];
  out_->put(b, negotiation(verb, opt, b));
}

void Client::option(uint8_t verb, uint8_t opt) {
  bool theirs = verb == kWill || verb == kWont;
  bool on = verb == kWill || verb == kDo;
  uint8_t& st = theirs ? him_[opt] : us_[opt];
  if (on) {
    if (st == kYes) return;  // already so: no answer
    if (st == kWantYes) {    // the answer to our request
      st = kYes;
      return;
    }
    if (theirs ? want_theirs(opt) : want_ours(opt)) {
      st = kYes;
      reply(theirs ? kDo : kWill, opt);
    } else {
      reply(theirs ? kDont : kWont, opt);
    }
    return;
  }
  // WONT or DONT: agreed to at once; only a change of state is answered.
  uint8_t was = st;
  st = kNo;
  if (was == kYes) reply(theirs ? kDont : kWont, opt);
}

void Client::subnegotiation(uint8_t opt, std::span<const uint8_t> body) {
  if (opt != kOptComPort || body.size() < 2) return;
  if (body[0] == kServerCode + kNotifyModemstate) {
    modem_ = body[1];
    modem_known_ = true;
  }
  // Replies to SET-* and the other notifications change nothing here.
}

}  // namespace pc::telnet
