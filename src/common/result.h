// Errors are values: every fallible operation returns a value or a text.
#ifndef TARNVALE_COMMON_RESULT_H_
#define TARNVALE_COMMON_RESULT_H_

#include <expected>
#include <string>

namespace tarnvale {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Err(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_RESULT_H_
