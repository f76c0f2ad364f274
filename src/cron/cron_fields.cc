/*
 * Turns the items of each cron field into a CronSet bitmap, and supplies the unit bounds, name
 * tables and messages used along the way. field_ordinals unions the sets of a field's items.
 * item_ordinals handles one item, sending plain specifiers to the specifier overload and expanding
 * periods over a base set. Units are looked up by the enum's value, so kUnits and the enum must
 * list units in the same order. The full sets are built once on first use, and cron_field_set
 * returns them in place of absent fields.
 */
#include "cron/cron_fields.h"

#include <bit>

namespace tarnvale {

namespace {

// Indexed by CronUnit's value; Years spans 131 values, which is why a set holds three 64-bit
// words.
constexpr CronUnitInfo kUnits[] = {
    {"Seconds", 0, 59, false},      {"Minutes", 0, 59, false},
    {"Hours", 0, 23, false},        {"Days of Month", 1, 31, false},
    {"Months", 1, 12, true},        {"Days of Week", 1, 7, true},
    {"Years", 1970, 2100, false},
};

constexpr CronUnit kAllUnits[] = {CronUnit::Seconds,     CronUnit::Minutes, CronUnit::Hours,
                                  CronUnit::DaysOfMonth, CronUnit::Months,  CronUnit::DaysOfWeek,
                                  CronUnit::Years};

std::string num(uint32_t v) { return std::to_string(v); }

std::unexpected<CronError> names_unsupported(const CronUnitInfo& u, std::string_view name) {
  return cron_fail(std::string("The '") + u.name + "' field does not support using names. '" +
                   std::string(name) + "' specified.");
}

// Only ASCII letters are folded; other bytes are left as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct NameEntry {
  const char* name;
  uint32_t number;
};

constexpr NameEntry kMonthNames[] = {
    {"jan", 1},  {"january", 1},  {"feb", 2},       {"february", 2}, {"mar", 3},
    {"march", 3}, {"apr", 4},     {"april", 4},     {"may", 5},      {"jun", 6},
    {"june", 6},  {"jul", 7},     {"july", 7},      {"aug", 8},      {"august", 8},
    {"sep", 9},   {"september", 9}, {"oct", 10},    {"october", 10}, {"nov", 11},
    {"november", 11}, {"dec", 12}, {"december", 12},
};

constexpr NameEntry kWeekdayNames[] = {
    {"sun", 1},     {"sunday", 1},   {"mon", 2},   {"monday", 2},    {"tue", 3},
    {"tues", 3},    {"tuesday", 3},  {"wed", 4},   {"wednesday", 4}, {"thu", 5},
    {"thurs", 5},   {"thursday", 5}, {"fri", 6},   {"friday", 6},    {"sat", 7},
    {"saturday", 7},
};

// Names must match an entry whole after folding, so "Janu" matches nothing.
template <size_t N>
std::optional<uint32_t> lookup(const NameEntry (&table)[N], std::string_view name) {
  const std::string key = lower(name);
  for (const auto& e : table) {
    if (key == e.name) return e.number;
  }
  return std::nullopt;
}

// Only Months reads month names; every other unit falls to weekdays, so callers check has_names
// first.
CronResult<uint32_t> name_number(CronUnit unit, std::string_view name) {
  return unit == CronUnit::Months ? month_from_name(name) : weekday_from_name(name);
}

}  // namespace

const CronUnitInfo& cron_unit_info(CronUnit unit) { return kUnits[static_cast<int>(unit)]; }

// base_ is the unit's smallest value, so bit 0 stands for it: bit 0 is day 1 of a month, or the
// year 1970.
CronSet::CronSet(CronUnit unit) : unit_(unit), base_(cron_unit_info(unit).smallest) {}

bool CronSet::empty() const { return (bits_[0] | bits_[1] | bits_[2]) == 0; }

// Values below the base or past the 192 bits count as absent rather than indexing out of the
// array.
bool CronSet::contains(uint32_t v) const {
  if (v < base_) return false;
  const uint32_t i = v - base_;
  if (i >= 192) return false;
  return (bits_[i / 64] >> (i % 64)) & 1;
}

// Masks off the bits below from in its word, then takes the lowest set bit of the first non-zero
// word. For seconds with from = 70, the scan starts in word 1 with its low 6 bits cleared. A from
// past all three words returns empty, and so does a first member above to.
std::optional<uint32_t> CronSet::next_in(uint32_t from, uint32_t to) const {
  uint32_t i = from < base_ ? 0 : from - base_;
  for (uint32_t w = i / 64; w < bits_.size(); ++w) {
    const uint64_t word = (w == i / 64) ? bits_[w] & (~uint64_t{0} << (i % 64)) : bits_[w];
    if (word != 0) {
      const uint32_t v = base_ + w * 64 + static_cast<uint32_t>(std::countr_zero(word));
      if (v > to) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::vector<uint32_t> CronSet::values() const {
  std::vector<uint32_t> out;
  const uint32_t last = cron_unit_info(unit_).largest;
  // Walks the members from base_ upward, asking next_in each time for the member after the last
  // one found.
  for (auto v = next_in(base_, last); v; v = next_in(*v + 1, last)) out.push_back(*v);
  return out;
}

void CronSet::insert(uint32_t v) {
  const uint32_t i = v - base_;
  bits_[i / 64] |= uint64_t{1} << (i % 64);
}

// Inclusive at both ends; lo above hi inserts nothing.
void CronSet::insert_range(uint32_t lo, uint32_t hi) {
  for (uint32_t v = lo; v <= hi; ++v) insert(v);
}

void CronSet::insert_all(const CronSet& other) {
  for (size_t w = 0; w < bits_.size(); ++w) bits_[w] |= other.bits_[w];
}

const CronSet& full_cron_set(CronUnit unit) {
  // A function-local static, built on the first call; C++ runs that initialisation once even when
  // threads reach it together.
  static const std::array<CronSet, 7> kFull = [] {
    std::array<CronSet, 7> sets{CronSet(CronUnit::Seconds),     CronSet(CronUnit::Minutes),
                                CronSet(CronUnit::Hours),       CronSet(CronUnit::DaysOfMonth),
                                CronSet(CronUnit::Months),      CronSet(CronUnit::DaysOfWeek),
                                CronSet(CronUnit::Years)};
    for (CronUnit u : kAllUnits) {
      const auto& info = cron_unit_info(u);
      sets[static_cast<int>(u)].insert_range(info.smallest, info.largest);
    }
    return sets;
  }();
  return kFull[static_cast<int>(unit)];
}

const CronSet& cron_field_set(const CronFields& f, CronUnit unit) {
  const std::optional<CronSet>* set = nullptr;
  switch (unit) {
    case CronUnit::Seconds: set = &f.seconds; break;
    case CronUnit::Minutes: set = &f.minutes; break;
    case CronUnit::Hours: set = &f.hours; break;
    case CronUnit::DaysOfMonth: set = &f.days_of_month; break;
    case CronUnit::Months: set = &f.months; break;
    case CronUnit::DaysOfWeek: set = &f.days_of_week; break;
    case CronUnit::Years: set = &f.years; break;
  }
  // For an absent field the reference is to the shared full set; for a present one it points into
  // fields.
  return (set && *set) ? **set : full_cron_set(unit);
}

// A value below the unit is refused with the smallest bound in the message, and one above it with
// the largest.
CronResult<uint32_t> validate_cron_ordinal(CronUnit unit, uint32_t v) {
  const auto& u = cron_unit_info(unit);
  if (v < u.smallest) {
    return cron_fail(std::string(u.name) + " must be greater than or equal to " +
                     num(u.smallest) + ". ('" + num(v) + "' specified.)");
  }
  if (v > u.largest) {
    return cron_fail(std::string(u.name) + " must be less than " + num(u.largest) + ". ('" +
                     num(v) + "' specified.)");
  }
  return v;
}

CronResult<uint32_t> month_from_name(std::string_view name) {
  if (auto n = lookup(kMonthNames, name)) return *n;
  return cron_fail("'" + std::string(name) + "' is not a valid month name.");
}

CronResult<uint32_t> weekday_from_name(std::string_view name) {
  if (auto n = lookup(kWeekdayNames, name)) return *n;
  return cron_fail("'" + std::string(name) + "' is not a valid day of the week.");
}

CronResult<CronSet> item_ordinals(CronUnit unit, const CronSpecifier& spec) {
  const auto& u = cron_unit_info(unit);
  CronSet set(unit);
  switch (spec.kind) {
    case CronSpecifier::Kind::All:
      // A bare "*" inside a list with other items comes here and adds the whole unit.
      return full_cron_set(unit);
    case CronSpecifier::Kind::Point: {
      // The set {n}; a point outside the unit fails here with the message
      // that validating its one member gives.
      auto v = validate_cron_ordinal(unit, spec.start);
      if (!v) return std::unexpected(v.error());
      set.insert(*v);
      return set;
    }
    case CronSpecifier::Kind::Range: {
      const uint32_t a = spec.start, b = spec.end;
      // Both ends are checked against the unit before insert_range, so a range like 5-4000 fails
      // without a loop.
      if (a < u.smallest || a > u.largest || b < u.smallest || b > u.largest || b < a) {
        return cron_fail(std::string("Invalid range for ") + u.name + ": " + num(a) + "-" +
                         num(b));
      }
      set.insert_range(a, b);
      return set;
    }
    case CronSpecifier::Kind::NamedRange: {
      if (!u.has_names) return names_unsupported(u, spec.start_name);
      auto x = name_number(unit, spec.start_name);
      if (!x) return std::unexpected(x.error());
      auto y = name_number(unit, spec.end_name);
      if (!y) return std::unexpected(y.error());
      if (*x < u.smallest || *y > u.largest || *y < *x) {
        return cron_fail(std::string("Invalid named range for ") + u.name + ": " +
                         spec.start_name + "-" + spec.end_name);
      }
      set.insert_range(*x, *y);
      return set;
    }
  }
  return set;
}

CronResult<CronSet> item_ordinals(CronUnit unit, const CronItem& item) {
  const auto& u = cron_unit_info(unit);
  switch (item.kind) {
    case CronItem::Kind::Specifier:
      return item_ordinals(unit, item.specifier);
    case CronItem::Kind::NamedPoint: {
      if (!u.has_names) return names_unsupported(u, item.name);
      auto n = name_number(unit, item.name);
      if (!n) return std::unexpected(n.error());
      CronSet set(unit);
      set.insert(*n);
      return set;
    }
    case CronItem::Kind::Period:
      break;
  }

  // The step is checked before any expansion; a step above the unit's largest value fails, while
  // one equal to it is allowed.
  if (item.step == 0) return cron_fail("range step cannot be zero");
  if (item.step > u.largest) {
    return cron_fail(std::string(u.name) + " must be between 1 and " + num(u.largest) + ". ('" +
                     num(item.step) + "' specified.)");
  }
  CronSet base(unit);
  if (item.specifier.kind == CronSpecifier::Kind::Point) {
    // "n/step" runs from n to the end of the unit.
    auto n = validate_cron_ordinal(unit, item.specifier.start);
    if (!n) return std::unexpected(n.error());
    base.insert_range(*n, u.largest);
  } else {
    auto s = item_ordinals(unit, item.specifier);
    if (!s) return s;
    base = *s;
  }
  CronSet set(unit);
  uint32_t index = 0;
  // The step counts members of the base, not values. For 10-20/5 the members at indexes 0, 5 and
  // 10 are 10, 15 and 20; for minutes 5/20 the base 5..59 yields 5, 25 and 45.
  for (auto v = base.next_in(u.smallest, u.largest); v; v = base.next_in(*v + 1, u.largest)) {
    if (index % item.step == 0) set.insert(*v);
    ++index;
  }
  return set;
}

CronResult<std::optional<CronSet>> field_ordinals(CronUnit unit, const CronField& field) {
  // Only a field that is exactly one bare All item yields an absent set; "*" combined with other
  // items gives an explicit full set instead.
  if (field.items.size() == 1 && field.items[0].kind == CronItem::Kind::Specifier &&
      field.items[0].specifier.kind == CronSpecifier::Kind::All) {
    return std::optional<CronSet>();
  }
  // Every member an item rule yields already lies inside the unit, so the
  // union needs no further check.
  CronSet set(unit);
  for (const CronItem& item : field.items) {
    auto s = item_ordinals(unit, item);
    if (!s) return std::unexpected(s.error());
    set.insert_all(*s);
  }
  return std::optional<CronSet>(set);
}

}  // namespace tarnvale
