// SPDX-License-Identifier: MIT
// Byte ring queue: see queue.h for the one-producer one-consumer discipline.
#include "com/queue.h"

#include <cstring>

namespace {

// Indices wrap by remainder, not by mask: any size is allowed.
int16_t Q_Advance(int16_t index, int16_t size) {
  return int16_t(uint16_t(uint16_t(index) + 1u) % uint16_t(size));
}

// Free slots from the two indices as this side sees them.
int16_t Q_FreeFrom(int16_t head, int16_t tail, int16_t size) {
  if (tail < head) return int16_t(head - tail - 1);
  return int16_t(size + head - tail - 1);
}

// Producer side: store one byte, then publish the new tail.
void Q_Store(ByteQueue* q, uint8_t byte) {
  int16_t next = Q_Advance(q->tail.load(std::memory_order_relaxed), q->size);
  q->buffer[next] = byte;
  q->tail.store(next, std::memory_order_release);
}

// Consumer side: publish the new head, then take the byte and mark the slot.
// The producer never writes the slot at head, so this order is safe.
uint8_t Q_Take(ByteQueue* q) {
  int16_t next = Q_Advance(q->head.load(std::memory_order_relaxed), q->size);
  q->head.store(next, std::memory_order_release);
  uint8_t byte = q->buffer[next];
  q->buffer[next] = 0xFF;
  return byte;
}

}  // namespace

void Q_Init(ByteQueue* q, uint8_t* storage, int16_t size) {
  q->head.store(0, std::memory_order_relaxed);
  q->tail.store(0, std::memory_order_relaxed);
  q->buffer = storage;
  q->size = size;
}

int16_t Q_FreeSpace(ByteQueue* q) {
  return Q_FreeFrom(q->head.load(std::memory_order_acquire),
                    q->tail.load(std::memory_order_acquire), q->size);
}

int16_t Q_IsEmpty(ByteQueue* q) { return int16_t(q->size - Q_FreeSpace(q) - 1) == 0 ? 1 : 0; }

int16_t Q_IsFull(ByteQueue* q) { return Q_FreeSpace(q) == 0 ? 1 : 0; }

int16_t Q_Get(ByteQueue* q) {
  if (Q_IsEmpty(q)) return 0xFF;
  return Q_Take(q);
}

// More than is stored would run head past tail: refused, nothing removed.
int16_t Q_GetBlock(ByteQueue* q, uint8_t* dest, int16_t count) {
  if (Q_IsEmpty(q)) return -1;
  if (count < 0 || count > q->size - 1 - Q_FreeSpace(q)) return -2;
  for (; count != 0; --count) *dest++ = Q_Take(q);
  return 1;
}

// A record never set up (size 0) is refused rather than divided by.
int16_t Q_Put(ByteQueue* q, uint8_t byte) {
  if (q->size < 1 || Q_IsFull(q)) return -2;
  Q_Store(q, byte);
  return 1;
}

int16_t Q_PutString(ByteQueue* q, const char* text) {
  size_t length = strlen(text);
  if (length == 0) return 1;
  if (q->size < 1 || size_t(uint16_t(Q_FreeSpace(q))) < length) return -2;
  for (size_t i = 0; i < length; ++i) Q_Store(q, uint8_t(text[i]));
  return 1;
}

// A negative count is refused: it would never count down to zero.
int16_t Q_PutBlock(ByteQueue* q, const uint8_t* source, int16_t count) {
  if (count == 0) return 1;
  if (count < 0 || q->size < 1 || Q_FreeSpace(q) < count) return -2;
  for (int16_t i = 0; i < count; ++i) Q_Store(q, source[i]);
  return 1;
}
