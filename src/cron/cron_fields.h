// What the fields of a cron expression mean: the items as written, the set
// of values each field allows, and the messages for values a unit refuses.
#ifndef TARNVALE_CRON_CRON_FIELDS_H_
#define TARNVALE_CRON_CRON_FIELDS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cron/cron_error.h"

namespace tarnvale {

// In the order of the fields.
enum class CronUnit { Seconds, Minutes, Hours, DaysOfMonth, Months, DaysOfWeek, Years };

struct CronUnitInfo {
  const char* name;  // as it appears in messages
  uint32_t smallest;
  uint32_t largest;
  bool has_names;
};

const CronUnitInfo& cron_unit_info(CronUnit unit);

// A set of values of one unit, one bit per value. No unit spans more than
// 131 values, so finding the next member is a scan of at most three words.
class CronSet {
 public:
  explicit CronSet(CronUnit unit);

  CronUnit unit() const { return unit_; }
  bool empty() const;
  bool contains(uint32_t v) const;
  // The smallest member in [from, to], if any.
  std::optional<uint32_t> next_in(uint32_t from, uint32_t to) const;
  std::vector<uint32_t> values() const;

  // v must be a value of the unit.
  void insert(uint32_t v);
  void insert_range(uint32_t lo, uint32_t hi);
  void insert_all(const CronSet& other);

  friend bool operator==(const CronSet&, const CronSet&) = default;

 private:
  CronUnit unit_;
  uint32_t base_;
  std::array<uint64_t, 3> bits_{};
};

// Every value of the unit; built once per process and shared read-only.
const CronSet& full_cron_set(CronUnit unit);

// The sets of a schedule. An absent set means every value of its unit.
struct CronFields {
  std::optional<CronSet> seconds;
  std::optional<CronSet> minutes;
  std::optional<CronSet> hours;
  std::optional<CronSet> days_of_month;
  std::optional<CronSet> months;
  std::optional<CronSet> days_of_week;  // Sunday = 1 .. Saturday = 7
  std::optional<CronSet> years;
};

// The field's set when present, else the unit's full set.
const CronSet& cron_field_set(const CronFields& fields, CronUnit unit);
inline const CronSet& seconds_of(const CronFields& f) { return cron_field_set(f, CronUnit::Seconds); }
inline const CronSet& minutes_of(const CronFields& f) { return cron_field_set(f, CronUnit::Minutes); }
inline const CronSet& hours_of(const CronFields& f) { return cron_field_set(f, CronUnit::Hours); }
inline const CronSet& days_of_month_of(const CronFields& f) {
  return cron_field_set(f, CronUnit::DaysOfMonth);
}
inline const CronSet& months_of(const CronFields& f) { return cron_field_set(f, CronUnit::Months); }
inline const CronSet& days_of_week_of(const CronFields& f) {
  return cron_field_set(f, CronUnit::DaysOfWeek);
}
inline const CronSet& years_of(const CronFields& f) { return cron_field_set(f, CronUnit::Years); }

// A field as written. Ends and names are kept exactly as read; nothing is
// validated until the field's set is computed.
struct CronSpecifier {
  enum class Kind { All, Point, Range, NamedRange };
  Kind kind = Kind::All;
  uint32_t start = 0;  // the point, or the range's start
  uint32_t end = 0;
  std::string start_name;
  std::string end_name;
};

struct CronItem {
  enum class Kind { Specifier, Period, NamedPoint };
  Kind kind = Kind::Specifier;
  CronSpecifier specifier;  // the base of a period
  uint32_t step = 0;
  std::string name;
};

struct CronField {
  std::vector<CronItem> items;  // never empty
};

// The field's set, absent for a lone "*" or "?". The first faulty item,
// in the order written, decides the error.
CronResult<std::optional<CronSet>> field_ordinals(CronUnit unit, const CronField& field);

// The set of one item or specifier. Ends, bases and steps are checked
// before anything is expanded, so huge numbers cost nothing.
CronResult<CronSet> item_ordinals(CronUnit unit, const CronItem& item);
CronResult<CronSet> item_ordinals(CronUnit unit, const CronSpecifier& specifier);

CronResult<uint32_t> validate_cron_ordinal(CronUnit unit, uint32_t value);

// Names in any letter case; 1..12 and Sunday = 1 .. Saturday = 7.
CronResult<uint32_t> month_from_name(std::string_view name);
CronResult<uint32_t> weekday_from_name(std::string_view name);

}  // namespace tarnvale

#endif  // TARNVALE_CRON_CRON_FIELDS_H_
