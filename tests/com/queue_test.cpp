// SPDX-License-Identifier: MIT
// Byte queue: its semantics as one table of scripted steps, and two threads
// hammering one queue as producer and consumer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "com/queue.h"
#include "tests/support/param_names.h"

namespace {

// One step of a script: an operation, its input and the result it must give.
struct Step {
  char op;           // p Put, s PutString, b PutBlock, g Get, G GetBlock,
                     // f FreeSpace, e IsEmpty, F IsFull, m storage slot
  std::string data;  // bytes to put; for G the bytes that must come out
  int arg;           // count for b and G, slot index for m
  int expect;        // the result (for m: the slot's byte)
};

Step Put(char c, int r) { return {'p', std::string(1, c), 0, r}; }
Step PutStr(std::string s, int r) { return {'s', s, 0, r}; }
Step PutBlk(std::string s, int n, int r) { return {'b', s, n, r}; }
Step Get(int r) { return {'g', "", 0, r}; }
Step GetBlk(int n, std::string out, int r) { return {'G', out, n, r}; }
Step Free(int r) { return {'f', "", 0, r}; }
Step Empty(int r) { return {'e', "", 0, r}; }
Step Full(int r) { return {'F', "", 0, r}; }
Step Slot(int i, int r) { return {'m', "", i, r}; }

struct Script {
  const char* name;
  int size;  // 0: the all-zero record, never initialised
  std::vector<Step> steps;
};

const uint8_t kFill = 0xA5;  // what the storage held before Q_Init

std::vector<Script> Scripts() {
  return {
      {"size1_empty_and_full_at_once", 1,
       {Empty(1), Full(1), Free(0), Put('x', -2), Get(0xFF), Slot(0, kFill)}},
      {"size2_one_byte", 2,
       {Free(1), Empty(1), Full(0), Put('a', 1), Full(1), Free(0), Put('b', -2), Get('a'),
        Slot(1, 0xFF), Slot(0, kFill), Empty(1), Get(0xFF)}},
      {"sizeN_fill_refuse_wrap_in_order", 5,
       {Free(4), Empty(1), Full(0), Put('1', 1), Put('2', 1), Put('3', 1), Put('4', 1), Full(1),
        Free(0), Put('5', -2), Get('1'), Get('2'), Slot(1, 0xFF), Slot(2, 0xFF), Put('5', 1),
        Put('6', 1), Slot(0, '5'), Slot(1, '6'), Full(1), Get('3'), Get('4'), Get('5'),
        Get('6'), Empty(1), Free(4), Slot(0, 0xFF), Slot(4, 0xFF)}},
      {"stored_0xFF_comes_back", 3, {Put('\xFF', 1), Empty(0), Get(0xFF), Empty(1)}},
      {"put_string_all_or_nothing", 6,
       {Put('a', 1), Free(4), PutStr("WXYZV", -2), Free(4), Slot(2, kFill), PutStr("WXYZ", 1),
        Full(1), PutStr("", 1), PutBlk("", 0, 1), Get('a'), GetBlk(4, "WXYZ", 1), Empty(1)}},
      {"put_block_all_or_nothing_with_zero_bytes", 4,
       {PutBlk(std::string("\0\1\0\2", 4), 4, -2), Empty(1), PutBlk(std::string("\0\1\0", 3), 3, 1),
        Full(1), PutBlk("q", 1, -2), GetBlk(3, std::string("\0\1\0", 3), 1), Slot(1, 0xFF),
        Slot(3, 0xFF)}},
      {"get_block_limits", 8,
       {GetBlk(0, "", -1), GetBlk(3, "", -1), Put('a', 1), GetBlk(0, "", 1), Free(6),
        GetBlk(2, "", -2), PutBlk("bcd", -1, -2), Free(6), GetBlk(1, "a", 1), Empty(1)}},
      {"all_zero_record_reads_empty", 0,
       {Free(-1), Empty(1), Full(0), Get(0xFF), GetBlk(1, "", -1), Put('a', -2), PutStr("a", -2),
        PutStr("", 1), PutBlk("", 0, 1)}},
  };
}

struct Snapshot {
  int16_t head, tail;
  std::vector<uint8_t> storage;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(ByteQueue* q, const std::vector<uint8_t>& storage) {
  return {q->head.load(), q->tail.load(), storage};
}

// Runs one step; returns its result and what came out of a block read.
int RunStep(ByteQueue* q, const std::vector<uint8_t>& storage, const Step& s, std::string* out) {
  std::vector<uint8_t> dest(size_t(std::max(s.arg, 0)) + 1, 0);
  int r = 0;
  switch (s.op) {
    case 'p': return Q_Put(q, uint8_t(s.data[0]));
    case 's': return Q_PutString(q, s.data.c_str());
    case 'b': return Q_PutBlock(q, reinterpret_cast<const uint8_t*>(s.data.data()), int16_t(s.arg));
    case 'g': return Q_Get(q);
    case 'G':
      r = Q_GetBlock(q, dest.data(), int16_t(s.arg));
      if (r == 1) out->assign(reinterpret_cast<char*>(dest.data()), size_t(s.arg));
      return r;
    case 'f': return Q_FreeSpace(q);
    case 'e': return Q_IsEmpty(q);
    case 'F': return Q_IsFull(q);
    case 'm': return storage[size_t(s.arg)];
  }
  ADD_FAILURE() << "unknown step " << s.op;
  return 0;
}

TEST(Queue, ScriptedSemantics) {
  for (const Script& script : Scripts()) {
    SCOPED_TRACE(script.name);
    std::vector<uint8_t> storage(size_t(std::max(script.size, 1)), kFill);
    ByteQueue q{};
    if (script.size > 0) Q_Init(&q, storage.data(), int16_t(script.size));
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const Step& s = script.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " op " + s.op);
      bool wasEmpty = Q_IsEmpty(&q);
      Snapshot before = Take(&q, storage);
      std::string out;
      int r = RunStep(&q, storage, s, &out);
      EXPECT_EQ(r, s.expect);
      if (s.op == 'G' && r == 1) {
        EXPECT_EQ(out, s.data);
      }
      // A refused or empty-handed call leaves indices and contents alone.
      if (r < 0 || (s.op == 'g' && wasEmpty)) {
        EXPECT_TRUE(Take(&q, storage) == before);
      }
    }
  }
}

// One producer thread and one consumer thread on one queue: every byte
// arrives once, in order. Runs clean under ThreadSanitizer.
class QueueStress : public ::testing::TestWithParam<int> {};

uint8_t Pattern(uint32_t i) { return uint8_t((i * 7u + (i >> 8)) % 251u); }

TEST_P(QueueStress, OneProducerOneConsumer) {
  const uint32_t total = 2'000'000;
  std::vector<uint8_t> storage(static_cast<size_t>(GetParam()));
  ByteQueue q{};
  Q_Init(&q, storage.data(), int16_t(GetParam()));

  std::thread producer([&] {
    uint8_t chunk[5];
    for (uint32_t i = 0; i < total;) {
      if (i % 3 == 0 && total - i >= 5) {  // mix single puts and blocks
        for (uint32_t k = 0; k < 5; ++k) chunk[k] = Pattern(i + k);
        if (Q_PutBlock(&q, chunk, 5) == 1) i += 5; else std::this_thread::yield();
      } else if (Q_Put(&q, Pattern(i)) == 1) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });

  uint32_t received = 0, wrong = 0;
  uint8_t block[3];
  while (received < total) {
    int16_t stored = int16_t(q.size - 1 - Q_FreeSpace(&q));
    if (stored >= 3 && received % 2 == 0) {
      ASSERT_EQ(Q_GetBlock(&q, block, 3), 1);
      for (uint8_t b : block) wrong += b != Pattern(received++);
    } else if (!Q_IsEmpty(&q)) {
      wrong += uint8_t(Q_Get(&q)) != Pattern(received++);
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(received, total);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(Q_IsEmpty(&q), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, QueueStress, ::testing::Values(7, 1000, 4096),
                         [](const auto& i) { return param_names::name("capacity", i.param); });

}  // namespace
