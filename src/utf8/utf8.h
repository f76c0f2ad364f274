// UTF-8 validation with the texts the C boundary reports, and the Unicode
// White_Space trim used for the blank-payload test.
#ifndef TARNVALE_UTF8_UTF8_H_
#define TARNVALE_UTF8_UTF8_H_

#include <string_view>

#include "common/result.h"

namespace tarnvale::utf8 {

// "invalid utf-8 sequence of <n> bytes from index <i>" or
// "incomplete utf-8 byte sequence from index <i>".
Status validate(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tarnvale::utf8

#endif  // TARNVALE_UTF8_UTF8_H_
