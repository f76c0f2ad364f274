/*
 * Builds one JSON object in a malloc'ed buffer: the constructor writes the opening brace, and each
 * member call goes through key(), which adds the comma before every member after the first, then
 * writes its value. release() writes the closing brace and the NUL and gives the buffer up. Every
 * write goes through append, which grows the buffer in reserve.
 */
#include "ffi/reply_writer.h"

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnvale {
namespace {

// Large enough for every transition reply, so it is never grown.
constexpr size_t kInitialCapacity = 128;
const char kHex[] = "0123456789abcdef";

}  // namespace

ReplyWriter::ReplyWriter() : cap_(kInitialCapacity) {
  buf_ = static_cast<char*>(std::malloc(cap_));
  if (!buf_) throw std::bad_alloc();
  // size_ counts the bytes written, so size_ == 1 means no member has been written yet.
  buf_[size_++] = '{';
}

ReplyWriter::~ReplyWriter() { std::free(buf_); }

void ReplyWriter::reserve(size_t more) {
  if (size_ + more <= cap_) return;
  // Doubles until the request fits: with a capacity of 128, 120 bytes used and 20 more wanted, the
  // new capacity is 256.
  size_t cap = cap_ * 2;
  while (cap < size_ + more) cap *= 2;
  char* grown = static_cast<char*>(std::realloc(buf_, cap));
  if (!grown) throw std::bad_alloc();
  buf_ = grown;
  cap_ = cap;
}

void ReplyWriter::append(const char* bytes, size_t n) {
  reserve(n);
  std::memcpy(buf_ + size_, bytes, n);
  size_ += n;
}

void ReplyWriter::key(std::string_view name) {
#ifndef NDEBUG
  assert(size_ == 1 || last_key_ < name);
  last_key_ = name;
#endif
  if (size_ > 1) append(',');
  append('"');
  append(name.data(), name.size());
  append("\":", 2);
}

ReplyWriter& ReplyWriter::text(std::string_view name, std::string_view value) {
  key(name);
  append('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // Plain bytes are copied in whole runs; only a quote, a backslash or a byte below 0x20 breaks
    // a run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': append("\\\"", 2); break;
      case '\\': append("\\\\", 2); break;
      case '\b': append("\\b", 2); break;
      case '\f': append("\\f", 2); break;
      case '\n': append("\\n", 2); break;
      case '\r': append("\\r", 2); break;
      case '\t': append("\\t", 2); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        append(escape, sizeof escape);
      }
    }
  }
  append(value.data() + run, value.size() - run);
  append('"');
  return *this;
}

ReplyWriter& ReplyWriter::boolean(std::string_view name, bool value) {
  key(name);
  if (value) {
    append("true", 4);
  } else {
    append("false", 5);
  }
  return *this;
}

ReplyWriter& ReplyWriter::number(std::string_view name, uint64_t value) {
  key(name);
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(digits, static_cast<size_t>(end - digits));
  return *this;
}

char* ReplyWriter::release() {
  // Room for the brace and the NUL; once buf_ is null the destructor frees nothing, so the caller
  // owns the buffer.
  reserve(2);
  buf_[size_++] = '}';
  buf_[size_] = '\0';
  char* out = buf_;
  buf_ = nullptr;
  return out;
}

}  // namespace tarnvale
