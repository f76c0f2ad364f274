/*
 * Works out the next time of a recurrence rule by splitting it on semicolons into KEY=VALUE
 * components, trimming Unicode whitespace and upper-casing each key. FREQ, INTERVAL and UNTIL are
 * kept, and COUNT or any other key fails at once. The next time is always `after` plus INTERVAL
 * times the frequency's length in seconds, rejected if it would fall after UNTIL.
 */
#include "deployment_ops/rrule.h"

#include <cstdint>
#include <optional>
#include <string>

#include "utf8/utf8.h"

namespace tarnvale {
namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A signed 64-bit decimal: optional sign, then ASCII digits. Scanned left to
// right so that the first fault found, overflow or stray character, is the
// one reported.
Result<int64_t> parse_decimal_i64(std::string_view text) {
  // A lone sign with no digits after it counts as a stray character, not as an empty string.
  if (text.empty()) return Err("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return Err("invalid digit found in string");
  }
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err("invalid digit found in string");
    int64_t digit = c - '0';
    // Negative values are built by subtracting each digit, so "-9223372036854775808" fits even
    // though its positive form does not. For example, "-12" runs 0*10-1 = -1, then -1*10-2 = -12.
    if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return Err(negative ? "number too small to fit in target type"
                          : "number too large to fit in target type");
    }
  }
  return value;
}

// Matches exact upper-case names only; rrule_next upper-cases FREQ first, so "daily" also works.
std::optional<int64_t> unit_seconds(std::string_view freq) {
  if (freq == "MINUTELY") return 60;
  if (freq == "HOURLY") return 3600;
  if (freq == "DAILY") return 86400;
  if (freq == "WEEKLY") return 604800;
  return std::nullopt;
}

// RFC 3339 is tried first. Failing that, every trailing 'Z' is stripped and the compact form is
// tried. Only the compact attempt's error is reported.
Result<UtcTime> parse_until(std::string_view value) {
  if (auto t = parse_rfc3339(value)) return *t;
  std::string_view rest = value;
  while (!rest.empty() && rest.back() == 'Z') rest.remove_suffix(1);
  auto t = parse_compact_utc(rest);
  if (!t) return Err("invalid RRule UNTIL: " + t.error());
  return *t;
}

}  // namespace

Result<UtcTime> rrule_next(std::string_view rule, UtcTime after) {
  std::optional<int64_t> unit;
  int64_t interval = 1;
  std::optional<UtcTime> until;

  size_t start = 0;
  // Using <= lets the part after the last semicolon, or the whole rule when there is none, be
  // read. Then start becomes size + 1 and the loop ends. An empty rule leaves FREQ unset.
  while (start <= rule.size()) {
    size_t semi = rule.find(';', start);
    if (semi == std::string_view::npos) semi = rule.size();
    std::string_view component = utf8::trim_unicode_whitespace(rule.substr(start, semi - start));
    start = semi + 1;
    // Empty parts, as in "FREQ=DAILY;;" or a trailing ';', are skipped.
    if (component.empty()) continue;

    size_t eq = component.find('=');
    if (eq == std::string_view::npos) {
      return Err("invalid RRule component: " + std::string(component));
    }
    std::string key = ascii_upper(utf8::trim_unicode_whitespace(component.substr(0, eq)));
    std::string_view value = utf8::trim_unicode_whitespace(component.substr(eq + 1));

    // A repeated key overwrites the earlier one: "FREQ=DAILY;FREQ=HOURLY" runs hourly.
    if (key == "FREQ") {
      std::string freq = ascii_upper(value);
      unit = unit_seconds(freq);
      if (!unit) return Err("unsupported RRule FREQ: " + freq);
    } else if (key == "INTERVAL") {
      auto n = parse_decimal_i64(value);
      if (!n) return Err("invalid RRule INTERVAL: " + n.error());
      // "0" and negative numbers parse but are refused here. An INTERVAL without FREQ still fails
      // later because FREQ is required.
      if (*n <= 0) return Err("RRule INTERVAL must be positive");
      interval = *n;
    } else if (key == "UNTIL") {
      auto t = parse_until(value);
      if (!t) return std::unexpected(std::move(t.error()));
      until = *t;
    } else if (key == "COUNT") {
      return Err("RRule COUNT is not supported; use UNTIL or trigger fixed runs manually");
    } else {
      return Err("unsupported RRule component: " + key);
    }
  }
  if (!unit) return Err("RRule FREQ is required");

  int64_t step = 0;
  std::optional<UtcTime> next;
  // For example, FREQ=HOURLY;INTERVAL=2 gives step 2 × 3600 = 7200, so next is after + 7200 s. If
  // the multiplication overflows, next stays empty and the out-of-range error follows.
  if (!__builtin_mul_overflow(interval, *unit, &step)) next = add_seconds(after, step);
  if (!next) return Err("RRule next occurrence is out of range");
  // The comparison is strict, so a next time exactly equal to UNTIL is still accepted.
  if (until && *next > *until) return Err("RRule has no upcoming occurrence before UNTIL");
  return *next;
}

}  // namespace tarnvale
