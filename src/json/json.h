// The JSON value, reader and writer. Our own, because the reader's error
// texts and the number model (u64 / i64 / double) are part of the replies.
#ifndef TARNVALE_JSON_JSON_H_
#define TARNVALE_JSON_JSON_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace tarnvale::json {

class Value;
using Array = std::vector<Value>;
// std::string compares as unsigned bytes, so a std::map keeps keys in byte
// order, which is the order every object is written in.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { kNull, kBool, kU64, kI64, kDouble, kString, kArray, kObject };

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(uint64_t n) : v_(n) {}
  // A non-negative signed integer is held as unsigned, as the reader does.
  Value(int64_t n) {
    if (n >= 0) v_ = static_cast<uint64_t>(n); else v_ = n;
  }
  Value(int n) : Value(static_cast<int64_t>(n)) {}
  Value(unsigned n) : Value(static_cast<uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_u64() const { return kind() == Kind::kU64; }
  bool is_i64() const { return kind() == Kind::kI64; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_number() const { return is_u64() || is_i64() || is_double(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Pointers to the held value, null when the kind differs.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const uint64_t* as_u64() const { return std::get_if<uint64_t>(&v_); }
  const int64_t* as_i64() const { return std::get_if<int64_t>(&v_); }
  const double* as_double() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // Member lookup; null when this is no object or the key is absent.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string,
               Array, Object>
      v_;
};

// Flags, in the high bit of each byte, the bytes of `w` that are a quote, a
// backslash or below 0x20: the bytes a string scan must stop at. A borrow can
// also flag a byte above a flagged one, never below, so the lowest flag marks
// the first such byte exactly.
inline uint64_t string_stops(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t q = w ^ (kOnes * '"');
  uint64_t b = w ^ (kOnes * '\\');
  uint64_t quote = (q - kOnes) & ~q;
  uint64_t backslash = (b - kOnes) & ~b;
  uint64_t control = (w - kOnes * 0x20) & ~w;
  return (quote | backslash | control) & kHigh;
}

inline bool has_string_special(uint64_t w) { return string_stops(w) != 0; }

// Reads exactly one JSON value with JSON white space around it. Errors are
// "<description> at line <l> column <c>".
Result<Value> parse(std::string_view text);

// Compact text, object keys in byte order.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// Appends the body of a JSON string (without the surrounding quotes).
void escape_string_body(std::string& out, std::string_view text);
std::string escape_json_message(std::string_view text);

// A double as the writer writes it: shortest round trip, "1.0" for integral
// values, exponent form without "+" for very large or small magnitudes,
// "null" when not finite.
std::string format_double(double d);

// The description of a found value in record-reading errors: "null",
// "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"x\"", "sequence", "map".
std::string describe_found(const Value& value);

}  // namespace tarnvale::json

#endif  // TARNVALE_JSON_JSON_H_
