// SPDX-License-Identifier: MIT
// A host for machine tests that only counts its kicks: no keys, no waits,
// no termination. Derive to add what a test needs.
#pragma once

#include <cstdint>

#include "pc/board/host_link.h"
#include "pc/chips/ring.h"

namespace pc {

struct QuietHost : HostLink {
  int kicks = 0;
  ByteRing ring{16};
  void kick() override { ++kicks; }
  void wait_until(uint64_t) override {}
  void start_keyboard() override {}
  ByteRing& keys() override { return ring; }
  bool termination_requested() const override { return false; }
};

}  // namespace pc
