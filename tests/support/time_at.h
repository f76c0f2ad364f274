// The instant a test names by its RFC 3339 text. Header-only: it needs the
// library's time module, which only the unit tests link.
#ifndef TARNVALE_TESTS_SUPPORT_TIME_AT_H_
#define TARNVALE_TESTS_SUPPORT_TIME_AT_H_

#include <gtest/gtest.h>

#include <string_view>

#include "time/time.h"

namespace tarnvale {

inline UtcTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) ADD_FAILURE() << "bad test time " << text << ": " << t.error();
  return t.value_or(UtcTime{});
}

}  // namespace tarnvale

#endif  // TARNVALE_TESTS_SUPPORT_TIME_AT_H_
