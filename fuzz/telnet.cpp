// SPDX-License-Identifier: MIT
// Any byte string from an RFC 2217 server through the Telnet client, fed
// whole and in cuts the input chooses: the same data, answers, options and
// modem state both ways, and what the decoder holds stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <vector>

#include "pc/host/wires/telnet.h"

namespace {

using namespace pc::telnet;

struct Run {
  std::vector<uint8_t> data, answers;
  Client client;
  Outbox out{1 << 16};  // never full for inputs of kMaxInput: every answer is kept
};

void feed(Run& r, const uint8_t* in, size_t n) {
  std::vector<uint8_t> data(n);
  size_t got = r.client.receive({in, n}, data.data(), r.out);
  if (got > n) abort();
  r.data.insert(r.data.end(), data.begin(), data.begin() + long(got));
  if (r.client.decoder().held() > Decoder::kMaxSubnegotiation) abort();
  auto answers = r.out.pending();
  r.answers.insert(r.answers.end(), answers.begin(), answers.end());
  r.out.consume(answers.size());
}

}  // namespace

constexpr size_t kMaxInput = 16384;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  uint8_t seed = data[0];
  const uint8_t* in = data + 1;
  size_t n = size - 1;

  auto whole = std::make_unique<Run>(), cut = std::make_unique<Run>();
  feed(*whole, in, n);

  // Cuts of 0 to 15 bytes, from a little generator seeded by the first byte.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t at = 0; at < n;) {
    state = state * 1103515245u + 12345u;
    size_t len = std::min<size_t>((state >> 16) % 16, n - at);
    feed(*cut, in + at, len);
    at += len;
  }

  if (whole->data != cut->data || whole->answers != cut->answers) abort();
  if (whole->client.com_port() != cut->client.com_port()) abort();
  if (whole->client.modem_known() != cut->client.modem_known()) abort();
  if (whole->client.modem_known() && whole->client.modem_state() != cut->client.modem_state()) abort();
  for (int opt = 0; opt < 256; ++opt)
    if (whole->client.ours_on(uint8_t(opt)) != cut->client.ours_on(uint8_t(opt)) ||
        whole->client.theirs_on(uint8_t(opt)) != cut->client.theirs_on(uint8_t(opt)))
      abort();
  if (whole->data.size() > n) abort();
  return 0;
}
