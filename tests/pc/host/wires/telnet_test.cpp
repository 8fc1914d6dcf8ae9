// SPDX-License-Identifier: MIT
// The Telnet / COM-PORT-OPTION codec on its own: what each command looks like
// on the wire, how the decoder splits a stream (malformed ones included), the
// answers the client gives to the server's option requests, and random input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pc/host/wires/telnet.h"
#include "tests/support/param_names.h"

namespace {

namespace tn = pc::telnet;

// Takes ints so that a table can list wire values up to 255 without a cast for each; push_back
// keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}
// The length is explicit, so encoded zero bytes stay in the string and count in the comparison.
std::string str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
// The span only points into s, so s must outlive every use of it; a temporary is good only to the
// end of the full expression.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- encoding -----------------------------------------------------------------------

struct Encoded {
  const char* what;
  std::string got, want;
};

// Fits the encoders that take two byte arguments. The encoder returns how many bytes it wrote, and
// only those are compared, so the rest of the uninitialised buffer does not matter.
std::string enc(size_t (*f)(uint8_t, uint8_t, uint8_t*), uint8_t a, uint8_t b) {
  uint8_t out[tn::kMaxCommand];
  return str(out, f(a, b, out));
}
std::string com(uint8_t code, uint8_t v) {
  uint8_t out[tn::kMaxCommand];
  return str(out, tn::com_port(code, v, out));
}
// The rate goes out as four bytes, highest first: 9600 is 0x2580, so 0, 0, 0x25, 0x80. Each of
// them that equals 255 is doubled, which makes the command's length depend on the value.
std::string baud(uint32_t v) {
  uint8_t out[tn::kMaxCommand];
  return str(out, tn::set_baudrate(v, out));
}

TEST(TelnetEncode, CommandsOnTheWire) {
  // IAC (255) inside a value has to be doubled, or the receiver would take it for the start of a
  // command. For 0xFF00FFFF three of the four value bytes are doubled, so 4 bytes of head, 7 of
  // value and 2 of end make 13; a rate of four 255s would need 14, and kMaxCommand has to cover
  // that.
  const Encoded table[] = {
      {"WILL COM-PORT", enc(tn::negotiation, tn::kWill, 44), bytes({255, 251, 44})},
      {"DONT ECHO", enc(tn::negotiation, tn::kDont, 1), bytes({255, 254, 1})},
      {"SET-BAUDRATE 9600", baud(9600), bytes({255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240})},
      {"SET-BAUDRATE 115200", baud(115200), bytes({255, 250, 44, 1, 0, 1, 0xC2, 0x00, 255, 240})},
      {"SET-BAUDRATE with IAC bytes", baud(0xFF00FFFF),
       bytes({255, 250, 44, 1, 255, 255, 0, 255, 255, 255, 255, 255, 240})},
      {"SET-DATASIZE 7", com(tn::kSetDatasize, 7), bytes({255, 250, 44, 2, 7, 255, 240})},
      {"SET-PARITY space", com(tn::kSetParity, tn::kParitySpace), bytes({255, 250, 44, 3, 5, 255, 240})},
      {"SET-STOPSIZE 1.5", com(tn::kSetStopsize, tn::kStop15), bytes({255, 250, 44, 4, 3, 255, 240})},
      {"SET-CONTROL DTR on", com(tn::kSetControl, tn::kDtrOn), bytes({255, 250, 44, 5, 8, 255, 240})},
      {"SET-CONTROL DTR off", com(tn::kSetControl, tn::kDtrOff), bytes({255, 250, 44, 5, 9, 255, 240})},
      {"SET-CONTROL RTS on", com(tn::kSetControl, tn::kRtsOn), bytes({255, 250, 44, 5, 11, 255, 240})},
      {"SET-CONTROL RTS off", com(tn::kSetControl, tn::kRtsOff), bytes({255, 250, 44, 5, 12, 255, 240})},
      {"SET-CONTROL break on", com(tn::kSetControl, tn::kBreakOn), bytes({255, 250, 44, 5, 5, 255, 240})},
      {"a value that is IAC", com(tn::kSetDatasize, 255), bytes({255, 250, 44, 2, 255, 255, 255, 240})},
  };
  for (const auto& e : table) EXPECT_EQ(e.got, e.want) << e.what;
}

TEST(TelnetEncode, DataHasEachIacDoubledAndNeverSplit) {
  struct Case {
    std::string in;
    // Bytes of output space offered to escape().
    size_t room;
    std::string out;
    // Input bytes used up, not output bytes written. The two differ as soon as an IAC is doubled,
    // and a caller needs this one to know where to go on.
    size_t taken;
  } table[] = {
      {"ab", 8, "ab", 2},
      {bytes({'a', 255, 'b'}), 8, bytes({'a', 255, 255, 'b'}), 3},
      {bytes({255, 255}), 8, bytes({255, 255, 255, 255}), 2},
      {bytes({255, 255}), 3, bytes({255, 255}), 1},  // the second pair does not fit whole
      {bytes({255}), 1, "", 0},
      {bytes({'x', 255}), 2, "x", 1},
      {"", 4, "", 0},
  };
  for (const auto& c : table) {
    std::vector<uint8_t> out(c.room);
    // 99 matches no row, so escape() has to set taken itself, also when the input is empty or
    // nothing fits.
    size_t taken = 99;
    size_t n = tn::escape(span_of(c.in), out, taken);
    EXPECT_EQ(str(out.data(), n), c.out) << testing::PrintToString(c.in) << " room " << c.room;
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(TelnetEncode, LineSettingsAsComPortValues) {
  using pc::Parity;
  struct Case {
    // The wanted rate is 115200 * clock / divisor, rounded to the nearest whole baud: 115200 * 5 /
    // 12 = 48000, and divisor 0 gives 115200 / 65536 = 1.76, hence 2.
    uint16_t divisor;
    int data, stop;
    Parity parity;
    tn::ComPortLine want;
    // Last in the struct so that rows for the plain clock can leave it out and get 1.
    int clock = 1;  // the UART's clock multiple: the server is asked for the line's rate
  } table[] = {
      {12, 8, 1, Parity::None, {9600, 8, tn::kParityNone, tn::kStop1}},
      {1, 7, 2, Parity::Even, {115200, 7, tn::kParityEven, tn::kStop2}},
      {384, 5, 2, Parity::Odd, {300, 5, tn::kParityOdd, tn::kStop15}},  // 5 data bits: 1.5 stop bits
      {384, 5, 1, Parity::Mark, {300, 5, tn::kParityMark, tn::kStop1}},
      {48, 6, 2, Parity::Space, {2400, 6, tn::kParitySpace, tn::kStop2}},
      {7, 8, 1, Parity::None, {16457, 8, tn::kParityNone, tn::kStop1}},  // 16457.14 bauds
      {0, 8, 1, Parity::None, {2, 8, tn::kParityNone, tn::kStop1}},      // divisor 0 is 65536
      {3, 8, 1, Parity::None, {115200, 8, tn::kParityNone, tn::kStop1}, 3},
      {3, 8, 1, Parity::None, {921600, 8, tn::kParityNone, tn::kStop1}, 24},
      {12, 7, 1, Parity::Even, {48000, 7, tn::kParityEven, tn::kStop1}, 5},
  };
  for (const auto& c : table) {
    pc::LineSettings s;
    s.divisor = c.divisor, s.data_bits = c.data, s.stop_bits = c.stop, s.parity = c.parity;
    s.clock = uint8_t(c.clock);
    tn::ComPortLine got = tn::com_port_line(s);
    EXPECT_EQ(got, c.want) << "divisor " << c.divisor << " got " << got.baud << "," << int(got.datasize) << ","
                           << int(got.parity) << "," << int(got.stopsize);
  }
}

TEST(TelnetOutbox, WholePiecesOnlyAndRoomReused) {
  // Eight bytes of capacity make the sums tight: 5 held and 4 more would be 9, so that put is
  // refused and must leave the 5 untouched.
  tn::Outbox box(8);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(box.put(five, 5));
  EXPECT_FALSE(box.put(five, 4));  // all or nothing
  EXPECT_EQ(box.size(), 5u);
  box.consume(3);
  // Two bytes are left after the consume, so 5 more fit in total, though only 3 places lie free
  // behind them. The put succeeds only if the space freed at the front counts, and pending() must
  // still show all 7 in order as one run.
  EXPECT_TRUE(box.put(five, 5));  // room at the front is used again
  EXPECT_EQ(str(box.pending().data(), box.size()), bytes({4, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(box.room().size(), 1u);
  box.consume(7);
  EXPECT_TRUE(box.empty());
  // Once empty, the whole capacity is on offer again as a single run.
  EXPECT_EQ(box.room().size(), 8u);
}

// ---- decoding -----------------------------------------------------------------------

// Writes what the decoder reports as text: "WILL 3;" "SB 44 6b00;".
struct Log : tn::Decoder::Handler {
  std::string events;
  // The index relies on WILL, WONT, DO and DONT having consecutive codes from kWill on; any other
  // verb would read outside the array.
  void option(uint8_t verb, uint8_t opt) override {
    static const char* names[] = {"WILL", "WONT", "DO", "DONT"};
    events += std::string(names[verb - tn::kWill]) + " " + std::to_string(opt) + ";";
  }
  // The option number is not part of body. An empty body still leaves the space before the
  // semicolon, hence "SB 44 ;" in the table.
  void subnegotiation(uint8_t opt, std::span<const uint8_t> body) override {
    events += "SB " + std::to_string(opt) + " ";
    for (uint8_t b : body) {
      // Two hex digits and the terminating zero.
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", b);
      events += hex;
    }
    events += ";";
  }
};

struct Decoded {
  const char* what;
  std::string in, data, events;
  // Subnegotiations the decoder gave up, counted once each however long they were; most rows
  // expect none and leave it out.
  uint64_t dropped = 0;
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  while (n--) out += s;
  return out;
}
// Builds a COM-PORT subnegotiation with n bytes after the option number. The filler 'z' is 0x7a
// and never IAC, so n bytes on the wire are also n bytes of body.
std::string big_sb(size_t n) { return bytes({255, 250, 44}) + std::string(n, 'z') + bytes({255, 240}); }

// A body of 256 bytes is still reported, while an oversized one gives no event, not even a
// shortened one, and the data after its end comes through. A verb that breaks off a subnegotiation
// is itself obeyed, and the broken one counts as dropped. A stream that merely stops halfway
// counts nothing, since the rest could still arrive.
const Decoded kDecoded[] = {
    {"plain data", "hello", "hello", ""},
    {"a doubled IAC is one data byte", bytes({'a', 255, 255, 'b'}), bytes({'a', 255, 'b'}), ""},
    {"option verbs among data", bytes({'a', 255, 251, 3, 'b', 255, 254, 1}), "ab", "WILL 3;DONT 1;"},
    {"NOP, GA, DM and BRK mean nothing", bytes({255, 241, 'x', 255, 249, 255, 242, 255, 243, 'y'}), "xy", ""},
    {"IAC before a plain byte: both dropped", bytes({'a', 255, 'A', 'b'}), "ab", ""},
    {"a stray SE", bytes({255, 240, 'k'}), "k", ""},
    {"NOTIFY-MODEMSTATE", bytes({255, 250, 44, 107, 0xB0, 255, 240, 'd'}), "d", "SB 44 6bb0;"},
    {"a doubled IAC inside a subnegotiation", bytes({255, 250, 44, 107, 255, 255, 255, 240}), "", "SB 44 6bff;"},
    {"an empty subnegotiation", bytes({255, 250, 44, 255, 240}), "", "SB 44 ;"},
    {"data bytes inside a subnegotiation stay there", bytes({255, 250, 5, 'a', 'b', 255, 240, 'c'}), "c", "SB 5 6162;"},
    {"a subnegotiation broken off by a verb", bytes({255, 250, 44, 107, 255, 251, 1, 'x'}), "x", "WILL 1;", 1},
    {"a subnegotiation broken off by a new one", bytes({255, 250, 44, 1, 255, 250, 44, 2, 255, 240}), "", "SB 44 02;", 1},
    {"a subnegotiation of the largest size kept", big_sb(256) + "ok", "ok", "SB 44 " + repeat("7a", 256) + ";"},
    {"a huge subnegotiation is dropped whole", big_sb(100000) + "ok", "ok", "", 1},
    {"cut off after IAC", bytes({'a', 255}), "a", ""},
    {"cut off after a verb", bytes({'a', 255, 253}), "a", ""},
    {"cut off inside a subnegotiation", bytes({255, 250, 44, 1, 0, 0}), "", ""},
    {"a subnegotiation never ended swallows the rest", bytes({255, 250, 44}) + "all of this", "", ""},
};

class TelnetDecode : public ::testing::TestWithParam<Decoded> {};

// The same result whether the stream comes whole, cut in two anywhere, or byte by byte.
TEST_P(TelnetDecode, SameResultHoweverItIsCut) {
  const Decoded& c = GetParam();
  std::vector<size_t> chunkings = {c.in.size() ? c.in.size() : 1, 1};
  // Each entry is a piece length used for the whole stream: 4 splits 6 bytes into 4 and 2, while 2
  // makes three pieces. The limit of 20 keeps the 100000-byte row from being run once for every
  // possible length.
  for (size_t cut = 1; cut < c.in.size() && cut < 20; ++cut) chunkings.push_back(cut);
  for (size_t chunk : chunkings) {
    // A new decoder for each length, because it carries a half-read command from one feed to the
    // next and a row may end in the middle of one.
    tn::Decoder d;
    Log log;
    std::string data;
    // As large as a piece is enough: decoding drops or merges bytes but never adds any.
    std::vector<uint8_t> out(chunk);
    for (size_t at = 0; at < c.in.size(); at += chunk) {
      std::string part = c.in.substr(at, chunk);
      data += str(out.data(), d.feed(span_of(part), out.data(), log));
    }
    EXPECT_EQ(data, c.data) << "chunk " << chunk;
    EXPECT_EQ(log.events, c.events) << "chunk " << chunk;
    EXPECT_EQ(d.dropped(), c.dropped) << "chunk " << chunk;
    EXPECT_LE(d.held(), tn::Decoder::kMaxSubnegotiation);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TelnetDecode, ::testing::ValuesIn(kDecoded),
                         [](const auto& i) { return param_names::word(i.param.what); });

// What a subnegotiation cut off at the bound brings after the bound is
// counted, so the wire can read it no faster than a busy line.
TEST(TelnetDecoder, BytesPastTheBoundAreCounted) {
  struct Case {
    std::string in;
    uint64_t skipped, cut_off;
  } cases[] = {
      {big_sb(256), 0, 0},
      {big_sb(257), 1, 1},
      {big_sb(100000) + "ok", 100000 - 256, 1},
      {big_sb(300) + big_sb(300), 88, 2},
      {bytes({255, 250, 44, 107}) + std::string(1000, '0'), 1001 - 256, 1},  // no end yet
  };
  for (const Case& c : cases) {
    tn::Decoder d;
    Log log;
    std::vector<uint8_t> out(c.in.size());
    d.feed(span_of(c.in), out.data(), log);
    EXPECT_EQ(d.skipped(), c.skipped) << c.in.size();
    EXPECT_EQ(d.cut_off(), c.cut_off) << c.in.size();
  }
}

// ---- the client's answers -----------------------------------------------------------

struct Answered {
  const char* what;
  // replies holds only what follows the client's opening offers, which the test checks and clears
  // first.
  std::string in, replies;
  bool com_port;
};

const std::string kSer2netGreeting =
    bytes({255, 251, 3, 255, 253, 3, 255, 251, 1, 255, 254, 1, 255, 253, 0, 255, 251, 0, 255, 253, 44});

// An answer goes out only when a request changes something or has to be refused. DO 44 accepts our
// own offer and gets silence, but a later DONT 44 turns the option off and is confirmed with WONT
// 44. A refused option never turns on, so a repeated DO 24 is refused again.
const Answered kAnswered[] = {
    // SGA taken both ways, ECHO refused, BINARY and COM-PORT were our own offers.
    {"a real server's greeting", kSer2netGreeting, bytes({255, 253, 3, 255, 251, 3, 255, 254, 1}), true},
    {"COM-PORT refused", bytes({255, 254, 44}), "", false},
    {"COM-PORT taken, then withdrawn", bytes({255, 253, 44, 255, 254, 44}), bytes({255, 252, 44}), false},
    {"an unknown option asked of us is refused each time", bytes({255, 253, 24, 255, 253, 24}),
     bytes({255, 252, 24, 255, 252, 24}), false},
    {"an unknown option offered is refused", bytes({255, 251, 31}), bytes({255, 254, 31}), false},
    {"the server performing COM-PORT is refused", bytes({255, 251, 44}), bytes({255, 254, 44}), false},
    {"off when already off: no answer", bytes({255, 252, 24, 255, 254, 24, 255, 254, 1}), "", false},
    {"a request for what is already on: no answer", bytes({255, 251, 3, 255, 251, 3}), bytes({255, 253, 3}), false},
    {"BINARY on, then off", bytes({255, 251, 0, 255, 252, 0}), bytes({255, 254, 0}), false},
    {"ECHO asked of us", bytes({255, 253, 1}), bytes({255, 252, 1}), false},
};

class TelnetClient : public ::testing::TestWithParam<Answered> {};

TEST_P(TelnetClient, Answers) {
  const Answered& c = GetParam();
  tn::Client client;
  tn::Outbox out(1024);
  // start() has to come before the input: whether DO 44 is an acceptance or a fresh request
  // depends on the offer being out.
  ASSERT_TRUE(client.start(out));
  EXPECT_EQ(str(out.pending().data(), out.size()), bytes({255, 251, 44, 255, 251, 0, 255, 253, 0}));
  out.clear();
  std::vector<uint8_t> data(c.in.size());
  // Zero because no row carries data bytes; everything in them is negotiation.
  EXPECT_EQ(client.receive(span_of(c.in), data.data(), out), 0u);
  EXPECT_EQ(str(out.pending().data(), out.size()), c.replies);
  EXPECT_EQ(client.com_port(), c.com_port);
}

INSTANTIATE_TEST_SUITE_P(Table, TelnetClient, ::testing::ValuesIn(kAnswered),
                         [](const auto& i) { return param_names::word(i.param.what); });

TEST(TelnetClientState, ModemStateKeptAndRepliesIgnored) {
  struct Case {
    std::string in;
    // Kept apart from the value, since a modem state of 0 could also be a real report.
    bool known;
    uint8_t modem;
  } table[] = {
      {bytes({255, 250, 44, 107, 0x30, 255, 240}), true, 0x30},
      {bytes({255, 250, 44, 107, 255, 255, 255, 240}), true, 0xFF},
      {bytes({255, 250, 44, 107, 255, 240}), false, 0},                     // no value
      {bytes({255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240}), false, 0},  // SET-BAUDRATE reply
      {bytes({255, 250, 44, 106, 0x60, 255, 240}), false, 0},              // NOTIFY-LINESTATE
      {bytes({255, 250, 24, 107, 0x30, 255, 240}), false, 0},              // not COM-PORT
  };
  for (const auto& c : table) {
    // The client is not started here, so the Outbox begins empty and any byte found in it would be
    // an answer to the notification.
    tn::Client client;
    tn::Outbox out(64);
    uint8_t data[64];
    client.receive(span_of(c.in), data, out);
    EXPECT_EQ(client.modem_known(), c.known) << testing::PrintToString(c.in);
    EXPECT_EQ(client.modem_state(), c.modem) << testing::PrintToString(c.in);
    EXPECT_TRUE(out.empty());
  }
}

// Two clients wired to each other settle in a few rounds: nothing is ever
// answered that would be answered back forever.
TEST(TelnetClientState, NegotiationBetweenTwoClientsEnds) {
  tn::Client a, b;
  // Each Outbox is named after its reader: a writes to to_b and reads what b put into to_a.
  tn::Outbox to_b(1024), to_a(1024);
  a.start(to_b);
  b.start(to_a);
  uint8_t data[1024];
  int rounds = 0;
  for (; rounds < 10 && !(to_a.empty() && to_b.empty()); ++rounds) {
    // Both directions are copied out and cleared before either client runs, because receive()
    // writes into the same Outboxes. Otherwise clearing would lose fresh answers. In round one
    // each side sees WILL 44, WILL 0, DO 0 and answers only DONT 44; in round two that gets no
    // answer, and the loop ends.
    std::string for_a = str(to_a.pending().data(), to_a.size()), for_b = str(to_b.pending().data(), to_b.size());
    to_a.clear(), to_b.clear();
    EXPECT_EQ(a.receive(span_of(for_a), data, to_b), 0u);
    EXPECT_EQ(b.receive(span_of(for_b), data, to_a), 0u);
  }
  EXPECT_LT(rounds, 10);
  EXPECT_TRUE(a.ours_on(tn::kOptBinary) && a.theirs_on(tn::kOptBinary));
  EXPECT_FALSE(a.com_port());  // a client does not serve COM-PORT
}

// ---- random input -------------------------------------------------------------------

// Random streams, rich in IAC and command bytes, cut at random: the client
// never writes more data than it read, never holds more than its bound and
// never overfills its Outbox (answers beyond it are dropped).
TEST(TelnetFuzz, RandomBytesStayBounded) {
  // A fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<int> kind(0, 9), any(0, 255), cmd(240, 255), len(1, 700);
  for (int run = 0; run < 300; ++run) {
    tn::Client client;
    // Small on purpose: the opening offers already take 9 of the 64 bytes, so refusals soon fill
    // it and the full case is reached.
    tn::Outbox out(64);
    client.start(out);
    uint64_t in_total = 0, data_total = 0;
    // data must hold the longest chunk len can give, 700 bytes, since the client may pass every
    // byte through.
    std::vector<uint8_t> chunk, data(700);
    for (int feed = 0; feed < 40; ++feed) {
      chunk.resize(size_t(len(rng)));
      for (auto& b : chunk) {
        int k = kind(rng);
        // Of ten draws three give IAC, two a byte from 240 to 255, one the COM-PORT option number
        // and four any byte. Evenly spread bytes would seldom form a whole command.
        b = uint8_t(k < 3 ? 255 : k < 5 ? cmd(rng) : k < 6 ? 44 : any(rng));
      }
      // The same client takes all 40 chunks, so commands cut at a chunk's end are carried into the
      // next one.
      size_t n = client.receive(chunk, data.data(), out);
      ASSERT_LE(n, chunk.size());
      in_total += chunk.size(), data_total += n;
      ASSERT_LE(out.size(), out.capacity());
      ASSERT_LE(client.decoder().held(), tn::Decoder::kMaxSubnegotiation);
      // Taking only half leaves bytes pending, so later answers meet a partly used Outbox and not
      // just an empty or a full one.
      if (rng() % 4 == 0) out.consume(out.size() / 2);  // the peer reads now and then
    }
    ASSERT_LE(data_total, in_total);
  }
}

}  // namespace
