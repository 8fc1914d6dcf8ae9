// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>

#include "app/app.h"

TEST(SetupArgument, OnlyTheWordInAnyCase) {
  struct Case {
    const char* argument;
    int setup;
  } cases[] = {
      {"SETUP", 1}, {"setup", 1}, {"SeTuP", 1}, {"SETUPX", 0}, {"SETU", 0},
      {"", 0},      {"SETUP ", 0}, {" SETUP", 0}, {"5ETUP", 0}, {"setuq", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(APP_IsSetupArgument(c.argument), c.setup) << c.argument;
}

TEST(SetupBlock, ShippedValuesAsOneObject) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&SetupBlock);
  // The marker and its zero byte, then eight little-endian words.
  EXPECT_EQ(std::strlen(SetupBlock.marker), 17u);
  EXPECT_EQ(bytes[17], 0);
  const unsigned char words[16] = {0x60, 0x09, 0x60, 0x09, 0, 0, 0, 0, 8, 0, 8, 0, 1, 0, 1, 0};
  // Comparing from byte 18 also shows that no padding separates the marker's zero from the words.
  EXPECT_EQ(std::memcmp(bytes + 18, words, 16), 0);
}
