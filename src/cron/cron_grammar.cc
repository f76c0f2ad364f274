/*
 * Turns cron text into CronFields by recursive descent over one CronCursor. parse_cron_expression
 * first offers the whole text to the shorthand table. Only when no shorthand stands there does it
 * read six fields, seconds to days of week, convert each with field_ordinals, then try an optional
 * years field and require the text to be used up. Each cursor rule either advances the cursor or
 * puts it back where it began, which lets a caller try the next alternative. A failure carries the
 * offset where reading stopped, and render_cron_parse_error turns text plus offset into a caret
 * display.
 */
#include "cron/cron_grammar.h"

#include <algorithm>

namespace tarnvale {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void skip_blanks(CronCursor& c) {
  while (c.pos < c.text.size() && is_blank(c.text[c.pos])) ++c.pos;
}

// Literal characters are matched where the cursor stands; no blanks first.
bool eat(CronCursor& c, char ch) {
  if (c.pos < c.text.size() && c.text[c.pos] == ch) {
    ++c.pos;
    return true;
  }
  return false;
}

struct Shorthand {
  std::string_view text;
  bool hour_zero;
  bool first_of_month;
  bool january;
  bool sunday;
};

// Seconds and minutes are always {0}; every set not pinned here is absent.
constexpr Shorthand kShorthands[] = {
    {"@yearly", true, true, true, false},   {"@monthly", true, true, false, false},
    {"@weekly", true, false, false, true},  {"@daily", true, false, false, false},
    {"@hourly", false, false, false, false},
};

CronSet single(CronUnit unit, uint32_t v) {
  CronSet s(unit);
  s.insert(v);
  return s;
}

// For example "@weekly" gives seconds {0}, minutes {0}, hours {0} and days_of_week {1}, with days
// of month, months and years left absent.
CronFields shorthand_fields(const Shorthand& sh) {
  CronFields f;
  f.seconds = single(CronUnit::Seconds, 0);
  f.minutes = single(CronUnit::Minutes, 0);
  if (sh.hour_zero) f.hours = single(CronUnit::Hours, 0);
  if (sh.first_of_month) f.days_of_month = single(CronUnit::DaysOfMonth, 1);
  if (sh.january) f.months = single(CronUnit::Months, 1);
  // Weekdays count from Sunday = 1, the numbering the occurrence search uses, so 1 here is Sunday.
  if (sh.sunday) f.days_of_week = single(CronUnit::DaysOfWeek, 1);
  return f;
}

// Blanks, a shorthand, blanks. Empty when no shorthand stands there; once
// one has, the field form is never tried.
std::optional<std::expected<CronFields, CronParseFailure>> parse_shorthand(
    std::string_view text) {
  CronCursor c{text};
  skip_blanks(c);
  for (const Shorthand& sh : kShorthands) {
    // A prefix test, so "@dailyx" matches "@daily" and then fails on the "x" below instead of
    // falling through to the field form.
    if (text.substr(c.pos).starts_with(sh.text)) {
      c.pos += sh.text.size();
      skip_blanks(c);
      if (c.pos != text.size()) return std::unexpected(CronParseFailure{c.pos, ""});
      return shorthand_fields(sh);
    }
  }
  return std::nullopt;
}

std::optional<CronSet>* field_slot(CronFields& f, CronUnit unit) {
  switch (unit) {
    case CronUnit::Seconds: return &f.seconds;
    case CronUnit::Minutes: return &f.minutes;
    case CronUnit::Hours: return &f.hours;
    case CronUnit::DaysOfMonth: return &f.days_of_month;
    case CronUnit::Months: return &f.months;
    case CronUnit::DaysOfWeek: return &f.days_of_week;
    case CronUnit::Years: return &f.years;
  }
  // Reached only for a value outside the seven listed units; the parser asks only for the units of
  // kSix.
  return nullptr;
}

}  // namespace

std::optional<uint32_t> parse_cron_ordinal(CronCursor& c) {
  const size_t start = c.pos;
  skip_blanks(c);
  const size_t first = c.pos;
  uint64_t v = 0;
  bool too_large = false;
  while (c.pos < c.text.size() && is_digit(c.text[c.pos])) {
    // Once the limit is passed, digits are still consumed but no longer added, so "99999999999" is
    // rejected as a whole rather than wrapping; while v is at most UINT32_MAX, v * 10 + 9 cannot
    // overflow 64 bits.
    if (!too_large) {
      v = v * 10 + static_cast<uint64_t>(c.text[c.pos] - '0');
      too_large = v > UINT32_MAX;
    }
    ++c.pos;
  }
  if (c.pos == first || too_large) {
    // Resetting to `start`, not `first`, also gives back the leading blanks, so a failed ordinal
    // consumes nothing.
    c.pos = start;
    return std::nullopt;
  }
  skip_blanks(c);
  return static_cast<uint32_t>(v);
}

std::optional<std::string> parse_cron_name(CronCursor& c) {
  const size_t start = c.pos;
  skip_blanks(c);
  const size_t first = c.pos;
  while (c.pos < c.text.size() && is_letter(c.text[c.pos])) ++c.pos;
  if (c.pos == first) {
    c.pos = start;
    return std::nullopt;
  }
  std::string name(c.text.substr(first, c.pos - first));
  skip_blanks(c);
  return name;
}

std::optional<CronSpecifier> parse_cron_specifier(CronCursor& c, bool question_mark) {
  const size_t start = c.pos;
  CronSpecifier s;
  if ((question_mark && eat(c, '?')) || eat(c, '*')) return s;  // All

  // The range is tried before the point because choices are never revisited: reading "1" alone
  // first would leave "-5" unread.
  if (auto a = parse_cron_ordinal(c)) {
    if (eat(c, '-')) {
      if (auto b = parse_cron_ordinal(c)) {
        s.kind = CronSpecifier::Kind::Range;
        s.start = *a;
        s.end = *b;
        return s;
      }
    }
    // On "5-x" the range fails at "x" and the cursor returns to "5", so the point branch below
    // takes 5 and leaves "-x" to the caller.
    c.pos = start;
  }
  if (auto a = parse_cron_ordinal(c)) {
    s.kind = CronSpecifier::Kind::Point;
    s.start = *a;
    return s;
  }
  // Only a name, "-" and a second name pass here, as in "mon-fri"; a lone name is put back below
  // and read by parse_cron_item as a named point.
  if (auto x = parse_cron_name(c)) {
    if (eat(c, '-')) {
      if (auto y = parse_cron_name(c)) {
        s.kind = CronSpecifier::Kind::NamedRange;
        s.start_name = std::move(*x);
        s.end_name = std::move(*y);
        return s;
      }
    }
  }
  c.pos = start;
  return std::nullopt;
}

std::optional<CronItem> parse_cron_item(CronCursor& c, bool question_mark) {
  const size_t start = c.pos;
  CronItem item;
  if (auto base = parse_cron_specifier(c, question_mark)) {
    if (eat(c, '/')) {
      if (auto step = parse_cron_ordinal(c)) {
        item.kind = CronItem::Kind::Period;
        item.specifier = std::move(*base);
        item.step = *step;
        return item;
      }
    }
    c.pos = start;
  }
  if (auto spec = parse_cron_specifier(c, question_mark)) {
    item.specifier = std::move(*spec);
    return item;
  }
  if (auto name = parse_cron_name(c)) {
    item.kind = CronItem::Kind::NamedPoint;
    item.name = std::move(*name);
    return item;
  }
  return std::nullopt;
}

std::optional<CronField> parse_cron_field(CronCursor& c, bool question_mark) {
  const size_t start = c.pos;
  skip_blanks(c);
  auto first = parse_cron_item(c, question_mark);
  if (!first) {
    c.pos = start;
    return std::nullopt;
  }
  CronField field;
  field.items.push_back(std::move(*first));
  // No blanks are skipped before the comma, but an ordinal or name before it has already eaten its
  // own trailing blanks, so "1 ,2" still lists two items.
  while (c.pos < c.text.size() && c.text[c.pos] == ',') {
    const size_t comma = c.pos;
    ++c.pos;
    auto next = parse_cron_item(c, question_mark);
    if (!next) {
      c.pos = comma;  // the "," is left to the next field
      break;
    }
    field.items.push_back(std::move(*next));
  }
  skip_blanks(c);
  return field;
}

std::optional<CronSet> parse_cron_years(CronCursor& c) {
  const size_t start = c.pos;
  if (auto field = parse_cron_field(c, false)) {
    auto set = field_ordinals(CronUnit::Years, *field);
    // A refused years set also restores the cursor, so parse_cron_expression then fails at its
    // end-of-text check with the years field's offset and an empty message, not the set's message.
    if (set) return *set;
  }
  c.pos = start;
  return std::nullopt;
}

std::expected<CronFields, CronParseFailure> parse_cron_expression(std::string_view text) {
  if (auto shorthand = parse_shorthand(text)) return std::move(*shorthand);

  static constexpr CronUnit kSix[] = {CronUnit::Seconds,     CronUnit::Minutes,
                                      CronUnit::Hours,       CronUnit::DaysOfMonth,
                                      CronUnit::Months,      CronUnit::DaysOfWeek};
  CronCursor c{text};
  CronFields fields;
  for (CronUnit unit : kSix) {
    const size_t field_start = c.pos;
    const bool question_mark = unit == CronUnit::DaysOfMonth || unit == CronUnit::DaysOfWeek;
    auto field = parse_cron_field(c, question_mark);
    if (!field) {
      skip_blanks(c);  // the caret goes where the field's first item should be
      return std::unexpected(CronParseFailure{c.pos, ""});
    }
    auto set = field_ordinals(unit, *field);
    // The offset is where this field's reading began; the message comes from the set conversion.
    if (!set) return std::unexpected(CronParseFailure{field_start, set.error().message});
    *field_slot(fields, unit) = std::move(*set);
  }
  fields.years = parse_cron_years(c);
  if (c.pos != text.size()) return std::unexpected(CronParseFailure{c.pos, ""});
  return fields;
}

std::string render_cron_parse_error(std::string_view text, size_t offset,
                                    std::string_view message) {
  std::string out;
  if (text.find('\n') == std::string_view::npos) {
    // Text, line feed, offset spaces, "^", line feed, message: the 3 counts the caret and the two
    // line feeds.
    out.reserve(text.size() + offset + message.size() + 3);
    out.append(text);
    out += '\n';
    out.append(offset, ' ');
    out += "^\n";
    out.append(message);
    return out;
  }

  const size_t n = text.size();
  // Clamping to the last index puts an offset at the very end of the text on the last line; n is
  // at least 1 because the text holds a line feed.
  const size_t p = std::min(offset, n - 1);
  // The line holding p: it starts after the last line feed before p.
  size_t line_start = 0;
  size_t line = 1;
  for (size_t i = 0; i < p; ++i) {
    if (text[i] == '\n') {
      line_start = i + 1;
      ++line;
    }
  }
  // Uses offset, not p, so an offset past the end puts its caret one column beyond the last
  // character.
  const size_t column = offset - line_start + 1;
  const size_t line_end = std::min(text.find('\n', line_start), n);
  const std::string line_no = std::to_string(line);
  const std::string gutter(line_no.size(), ' ');

  out = "parse error at line " + line_no + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += line_no + " | ";
  out.append(text.substr(line_start, line_end - line_start));
  out += "\n";
  out += gutter + " | ";
  out.append(column - 1, ' ');
  out += "^\n";
  out.append(message);
  return out;
}

}  // namespace tarnvale
