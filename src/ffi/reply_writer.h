// One compact JSON object written straight into the buffer that goes to the
// host: the writer of every reply that the direct path answers, so those
// replies cost one allocation and no intermediate value or copy.
#ifndef TARNVALE_FFI_REPLY_WRITER_H_
#define TARNVALE_FFI_REPLY_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnvale {

// Members must come in the byte order of their keys, the order in which
// every object of the library is written. Strings are escaped as the JSON
// writer escapes them. The buffer is NUL-terminated, malloc'ed and released
// by the host with tarnvale_free_string; allocation failure throws
// std::bad_alloc, as building any other reply does.
class ReplyWriter {
 public:
  ReplyWriter();
  ~ReplyWriter();
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  ReplyWriter& text(std::string_view key, std::string_view value);
  ReplyWriter& boolean(std::string_view key, bool value);
  ReplyWriter& number(std::string_view key, uint64_t value);

  // Closes the object and hands the buffer over.
  char* release();

 private:
  void key(std::string_view name);
  void reserve(size_t more);
  void append(const char* bytes, size_t n);
  void append(char c) { append(&c, 1); }

  char* buf_;
  size_t size_ = 0;
  size_t cap_;
#ifndef NDEBUG
  std::string_view last_key_;
#endif
};

}  // namespace tarnvale

#endif  // TARNVALE_FFI_REPLY_WRITER_H_
