// Handle numbering needs a fresh process, so it has an executable of its own.
#include <gtest/gtest.h>

#include "ffi/ffi_support.h"

TEST(Handles, NumberedFromOneAndNeverReused) {
  EXPECT_EQ(tarnvale_engine_new(), 1u);
  EXPECT_EQ(tarnvale_engine_new(), 2u);
  tarnvale_engine_free(1);
  EXPECT_EQ(tarnvale_engine_new(), 3u);
  EXPECT_EQ(tarnvale_test::control(1, "register_flow", "{}"),
            tarnvale_test::ffi_error("unknown engine handle 1"));
  tarnvale_engine_free(2);
  tarnvale_engine_free(3);
}
