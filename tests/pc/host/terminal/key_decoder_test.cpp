// SPDX-License-Identifier: MIT
// Terminal bytes to PC key bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/host/terminal/key_decoder.h"
#include "tests/support/param_names.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds each chunk as one read; expire() after the last when asked (the
// Esc wait ran out).
Bytes decode(const std::vector<std::string>& chunks, bool expire = false) {
  // One decoder takes every chunk, so a sequence begun in one can end in the next. A new one for
  // each call keeps the table rows independent.
  pc::KeyDecoder d;
  Bytes out;
  for (const std::string& chunk : chunks)
    for (char c : chunk)
      for (uint8_t b : d.feed(uint8_t(c))) out.push_back(b);
  if (expire)
    for (uint8_t b : d.expire()) out.push_back(b);
  // Checked with or without expire(), so an input that stops inside a sequence must be passed with
  // expire set, or it fails here.
  EXPECT_FALSE(d.pending()) << "a finished input leaves nothing pending";
  return out;
}

struct Row {
  const char* what;
  // Built from a plain literal in the table, so it ends at the first NUL: a row written that way
  // cannot feed a zero byte.
  std::string in;
  Bytes out;
};

const Row kKeys[] = {
    {"printable", "aZ~ 0", {'a', 'Z', '~', ' ', '0'}},
    {"Enter as CR", "\r", {13}},
    {"Control-J is line feed", "\n", {10}},
    {"DEL, the usual erase, is Backspace", "\x7f", {8}},
    {"BS, then, is Control-Backspace", "\b", {127}},
    {"Tab", "\t", {9}},
    {"Control-C is a key", "\x03", {3}},
    {"F1-F4 SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0, 59, 0, 60, 0, 61, 0, 62}},
    {"F1-F4 CSI", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {0, 59, 0, 60, 0, 61, 0, 62}},
    {"F5-F10", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {0, 63, 0, 64, 0, 65, 0, 66, 0, 67, 0, 68}},
    {"Linux console F1, F5", "\x1b[[A\x1b[[E", {0, 59, 0, 63}},
    {"arrows", "\x1b[A\x1b[B\x1b[D\x1b[C", {0xE0, 72, 0xE0, 80, 0xE0, 75, 0xE0, 77}},
    {"arrows SS3", "\x1bOA\x1bOD", {0xE0, 72, 0xE0, 75}},
    {"Home End CSI", "\x1b[H\x1b[F", {0xE0, 71, 0xE0, 79}},
    {"Home End SS3", "\x1bOH\x1bOF", {0xE0, 71, 0xE0, 79}},
    {"Home Ins Del End", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~", {0xE0, 71, 0xE0, 82, 0xE0, 83, 0xE0, 79}},
    {"PgUp PgDn", "\x1b[5~\x1b[6~", {0xE0, 73, 0xE0, 81}},
    {"Alt+letter", "\x1bq\x1bQ\x1b" "a\x1bm", {0, 16, 0, 16, 0, 30, 0, 50}},
    {"Alt+digit, Alt+punctuation", "\x1b" "1\x1b" "0\x1b]\x1b-\x1b/", {0, 120, 0, 129, 0, 27, 0, 130, 0, 53}},
    {"unknown CSI swallowed", "\x1b[99~x", {'x'}},
    {"a huge key number swallowed", "\x1b[999999999995~h", {'h'}},
    {"a number 2^32 past F5 is no F5", "\x1b[4294967311~z", {'z'}},
    {"leading zeros kept apart from length", "\x1b[0000000000000015~", {0x00, 63}},
    {"modified key swallowed", "\x1b[1;5Xy", {'y'}},
    {"control byte cuts a sequence", "\x1b[1\r", {13}},
    {"Esc Esc: the first stands alone", "\x1b\x1b[A", {27, 0xE0, 72}},
    {"Esc Esc then a letter: Esc, Alt+letter", "\x1b\x1bq", {27, 0, 16}},
    {"Alt+Tab, Alt+Enter, Alt+Backspace", "\x1b\t\x1b\r\x1b\x7f", {0, 165, 0, 28, 0, 14}},
    {"UTF-8 to code page 437", "\xc3\xa9\xe2\x94\x80\xc3\x84", {0x82, 0xC4, 0x8E}},
    {"UTF-8 the PC cannot show: dropped", "\xe2\x82\xacz", {'z'}},
    {"broken UTF-8 dropped", "\xc3(\xff", {'('}},
};

// The xterm modifier forms: 2 Shift, 3 Alt, 5 Control (and their sums).
const Row kModifiedKeys[] = {
    {"Control-Left, Control-Right", "\x1b[1;5D\x1b[1;5C", {0xE0, 115, 0xE0, 116}},
    {"Control-Up, -Down, -Home, -End", "\x1b[1;5A\x1b[1;5B\x1b[1;5H\x1b[1;5F", {0xE0, 141, 0xE0, 145, 0xE0, 119, 0xE0, 117}},
    {"Control-PgUp, -PgDn, -Ins, -Del", "\x1b[5;5~\x1b[6;5~\x1b[2;5~\x1b[3;5~", {0xE0, 132, 0xE0, 118, 0xE0, 146, 0xE0, 147}},
    {"Shift with a cursor key: the plain key", "\x1b[1;2A\x1b[1;2D\x1b[5;2~\x1b[1;2H", {0xE0, 72, 0xE0, 75, 0xE0, 73, 0xE0, 71}},
    {"Alt with a cursor key", "\x1b[1;3A\x1b[1;3C\x1b[3;3~", {0, 152, 0, 157, 0, 163}},
    {"Shift-F1, -F4 (CSI 1;2 P)", "\x1b[1;2P\x1b[1;2S", {0, 84, 0, 87}},
    {"Shift-F5, -F10", "\x1b[15;2~\x1b[21;2~", {0, 88, 0, 93}},
    {"Control-F1, -F5, -F10", "\x1b[1;5P\x1b[15;5~\x1b[21;5~", {0, 94, 0, 98, 0, 103}},
    {"Alt-F1, -F5, -F10", "\x1b[1;3P\x1b[15;3~\x1b[21;3~", {0, 104, 0, 108, 0, 113}},
    {"modified F11, F12", "\x1b[23;2~\x1b[24;5~\x1b[23;3~", {0, 135, 0, 138, 0, 139}},
    {"older xterm: SS3 with a modifier", "\x1bO2P\x1bO5A", {0, 84, 0xE0, 141}},
    {"Control-Shift is Control, Alt-Control is Alt", "\x1b[1;6C\x1b[15;7~", {0xE0, 116, 0, 108}},
    {"Meta: no PC key", "\x1b[1;9Ax", {'x'}},
    {"a modifier out of range", "\x1b[1;0A\x1b[1;17Pz", {'z'}},
    {"a modifier on a key without one", "\x1b[1;5Zy", {'y'}},
    {"an empty number", "\x1b[;5Ay", {'y'}},
};

class Keys : public ::testing::TestWithParam<Row> {};

TEST_P(Keys, Decode) { EXPECT_EQ(decode({GetParam().in}), GetParam().out) << GetParam().what; }

INSTANTIATE_TEST_SUITE_P(Table, Keys, ::testing::ValuesIn(kKeys),
                         [](const auto& i) { return param_names::word(i.param.what); });
INSTANTIATE_TEST_SUITE_P(Modified, Keys, ::testing::ValuesIn(kModifiedKeys),
                         [](const auto& i) { return param_names::word(i.param.what); });

// The terminal sends ESC ESC for Alt-Esc: the PC's 0 1, not the Esc that
// ends the program.
TEST(KeyDecoder, AltEscAfterTheWait) {
  EXPECT_EQ(decode({"\x1b\x1b"}, true), (Bytes{0, 1}));
  EXPECT_EQ(decode({"\x1b", "\x1b"}, true), (Bytes{0, 1})) << "split across reads";
  EXPECT_EQ(decode({"\x1b\x1b\x1b"}, true), (Bytes{27, 0, 1}));
}

TEST(KeyDecoder, LoneEscAfterTheWait) {
  pc::KeyDecoder d;
  // Esc may open a sequence, so it is held back and gives no key until expire() settles it.
  EXPECT_TRUE(d.feed(0x1B).empty());
  EXPECT_TRUE(d.pending());
  auto out = d.expire();
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes{27});
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(decode({"a"}), Bytes{'a'}) << "then decoding goes on as before";
}

TEST(KeyDecoder, SequenceSplitAcrossReads) {
  EXPECT_EQ(decode({"\x1b", "[", "1", "5", "~"}), (Bytes{0, 63}));
  EXPECT_EQ(decode({"\x1b", "OP"}), (Bytes{0, 59}));
}

TEST(KeyDecoder, WaitRunsOutInsideASequence) {
  EXPECT_EQ(decode({"\x1b[1"}, true), Bytes{}) << "a sequence cut short is dropped whole";
  // O is the ninth letter of its keyboard row, which starts at 16, so its code is 16 + 8 = 24.
  EXPECT_EQ(decode({"\x1bO"}, true), (Bytes{0, 24})) << "Esc then O alone was Alt+O";
  EXPECT_EQ(decode({"\xc3"}, true), Bytes{}) << "half a character is dropped";
}

TEST(KeyDecoder, LetterScanCodes) {
  const char* rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  // Codes run on by one along each keyboard row, so the first of each is enough: M, seventh in the
  // last row, is 44 + 6 = 50, the code Alt+m gives in the table above.
  const int first[] = {16, 30, 44};
  for (int r = 0; r < 3; ++r)
    for (int i = 0; rows[r][i]; ++i) EXPECT_EQ(pc::letter_scan_code(uint8_t(rows[r][i])), first[r] + i) << rows[r][i];
  // 0 means no letter. Alt+1 still gives 0, 120 in the table above, so digits get their codes
  // another way.
  EXPECT_EQ(pc::letter_scan_code('1'), 0);
}

// The terminal's VERASE is the Backspace key, whichever byte it is; the
// other of BS and DEL is Control-Backspace.
TEST(KeyDecoder, EraseFollowsTheTerminal) {
  struct Case {
    uint8_t verase;
    uint8_t del_gives, bs_gives;
  };
  // Of these values only 0x08 swaps the two keys; every other one leaves DEL as Backspace (8) and
  // BS as Control-Backspace (127).
  const Case cases[] = {
      {0x7F, 8, 127},
      {0x08, 127, 8},
      {0x00, 8, 127},  // erase disabled: DEL is Backspace, as most terminals send
      {'#', 8, 127},   // an old-style erase character: the same
  };
  for (const Case& c : cases) {
    pc::KeyDecoder d;
    d.set_erase(c.verase);
    auto del = d.feed(0x7F);
    EXPECT_EQ(Bytes(del.begin(), del.end()), Bytes{c.del_gives}) << "VERASE " << int(c.verase);
    auto bs = d.feed(0x08);
    EXPECT_EQ(Bytes(bs.begin(), bs.end()), Bytes{c.bs_gives}) << "VERASE " << int(c.verase);
  }
}

}  // namespace

namespace {

TEST(KeyDecoderCharset, SingleByteTerminal) {
  // Indexed by the byte less 0x80, for the upper half only; an entry left at 0 means the byte
  // gives no key.
  uint8_t table[128] = {};
  table[0xE9 - 0x80] = 0x82;
  pc::KeyDecoder d;
  d.set_high_bytes(table);
  std::string got;
  for (uint8_t b : std::string("\xE9x\xAEy\xC3\xA9")) {
    for (uint8_t k : d.feed(b)) got.push_back(char(k));
  }
  // 0xE9 is e acute, not the start of a UTF-8 character; 0xAE has no glyph;
  // a UTF-8 pair is two Latin-1 bytes, neither one a glyph here.
  EXPECT_EQ(got, "\x82xy");
  EXPECT_FALSE(d.pending());
}

}  // namespace
