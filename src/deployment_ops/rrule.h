// Recurrence rules: the small FREQ / INTERVAL / UNTIL subset of the
// iCalendar RRULE property that a deployment schedule may hold.
#ifndef TARNVALE_DEPLOYMENT_OPS_RRULE_H_
#define TARNVALE_DEPLOYMENT_OPS_RRULE_H_

#include <string_view>

#include "common/result.h"
#include "time/time.h"

namespace tarnvale {

// after + INTERVAL × the frequency's seconds, or the rule's error text.
// The rule has no start date: every next time counts from `after`.
Result<UtcTime> rrule_next(std::string_view rule, UtcTime after);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_RRULE_H_
