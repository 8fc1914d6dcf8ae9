// SPDX-License-Identifier: MIT
// Byte ring queue behind every receive and transmit buffer of the serial
// driver. One producer and one consumer, possibly in different flows of
// control (main loop and interrupt handler, or two threads), share it
// without a lock: the producer moves only `tail`, the consumer only `head`.
// Each index is one atomic 16-bit word, published with a release store and
// read with an acquire load, so a slot is always written before the index
// that hands it over. The queue works over storage its user supplies.
#pragma once

#include <atomic>
#include <cstdint>

struct ByteQueue {
  std::atomic<int16_t> head;  // slot from which the last byte was removed
  std::atomic<int16_t> tail;  // slot into which the last byte was stored
  uint8_t* buffer;            // `size` bytes, owned by the caller
  int16_t size;               // number of slots; holds size - 1 bytes
};

// A zero-initialised record (static storage) reads as empty.
static_assert(std::atomic<int16_t>::is_always_lock_free, "indices must be single stores");

void Q_Init(ByteQueue* q, uint8_t* storage, int16_t size);
int16_t Q_Get(ByteQueue* q);                                   // byte, or 0xFF when empty
int16_t Q_GetBlock(ByteQueue* q, uint8_t* dest, int16_t count);  // 1, -1 empty, -2 count too large
int16_t Q_Put(ByteQueue* q, uint8_t byte);                     // 1, or -2 when full
int16_t Q_PutString(ByteQueue* q, const char* text);           // 1, or -2 (nothing stored)
int16_t Q_PutBlock(ByteQueue* q, const uint8_t* source, int16_t count);  // 1, or -2
int16_t Q_FreeSpace(ByteQueue* q);
int16_t Q_IsEmpty(ByteQueue* q);
int16_t Q_IsFull(ByteQueue* q);
