// Recognising text that is already in the writer's form, so that stored
// JSON can be copied into a reply instead of being parsed and written anew.
#ifndef TARNVALE_JSON_COMPACT_H_
#define TARNVALE_JSON_COMPACT_H_

#include <string_view>

namespace tarnvale::json {

// True only when parse(text) succeeds and write() of the parsed value gives
// back exactly `text`: no white space, object keys strictly in byte order
// (so none repeated), the writer's string escapes and number forms, at most
// the reader's nesting depth. One pass, no allocation in the usual case.
// A false answer means nothing more than "not proven": the caller parses
// and writes.
bool is_written_form(std::string_view text);

}  // namespace tarnvale::json

#endif  // TARNVALE_JSON_COMPACT_H_
