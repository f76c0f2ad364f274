// The one error of the cron subsystem: a text meant for the user who wrote
// the expression.
#ifndef TARNVALE_CRON_CRON_ERROR_H_
#define TARNVALE_CRON_CRON_ERROR_H_

#include <expected>
#include <string>

namespace tarnvale {

struct CronError {
  enum class Kind { Expression };
  Kind kind = Kind::Expression;
  std::string message;
};

template <class T>
using CronResult = std::expected<T, CronError>;

inline std::unexpected<CronError> cron_fail(std::string message) {
  return std::unexpected<CronError>(CronError{CronError::Kind::Expression, std::move(message)});
}

}  // namespace tarnvale

#endif  // TARNVALE_CRON_CRON_ERROR_H_
