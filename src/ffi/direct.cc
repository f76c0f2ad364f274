/*
 * Serves the four hot run operations without building a JSON value. FlatReader splits the payload
 * into at most nine key/scalar members, and read_direct matches them against a per-record field
 * table whose setters fill the record. with_engine then takes the engine lock and runs the
 * transition or upsert, and the reply is written by ReplyWriter or, for a refusal, by the general
 * builder. Every check that can decline runs before the engine is looked up, so a null return
 * changes nothing and tarnvale_control falls back to control_text. Members are views into the
 * host's payload text, which lives for the whole call.
 */
#include "ffi/direct.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>

#include "engine/records.h"
#include "engine/run_engine.h"
#include "ffi/helpers.h"
#include "ffi/mod.h"
#include "ffi/registry.h"
#include "ffi/reply_writer.h"
#include "json/json.h"
#include "utf8/utf8.h"

namespace tarnvale {
namespace {

// ------------------------------------------------------------ flat reader

// One member value: a string without escapes (its bytes are then its
// text), an integer without sign, fraction or exponent, or null. Left
// uninitialised until read, so the member array costs nothing to set up.
struct Scalar {
  // Kind says which of text or number was written. The other field stays uninitialised, so each
  // setter reads only the field that matches the kind it checks.
  enum class Kind : uint8_t { kString, kUnsigned, kNull };
  Kind kind;
  std::string_view text;
  uint64_t number;
};

struct Member {
  // A view of the key's bytes between its quotes. string_body has already declined any escape, so
  // these bytes are the key's text.
  std::string_view key;
  Scalar value;
};

// More members than the largest record has fields means repeated or
// unknown keys, which the general path answers.
constexpr size_t kMaxMembers = 9;

// Reads one JSON object of plain members with JSON white space between
// tokens. Anything else (escapes, other numbers, booleans, arrays, nested
// objects, any syntax fault) is not read: false, and the general reader
// takes the payload with its exact texts.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // count ends as the number of slots touched, even when this returns false. For example,
  // `{"a":1}` gives count 1, and `{}` gives count 0, which read_direct then refuses for lack of
  // required fields.
  bool read(std::span<Member, kMaxMembers> out, size_t& count) {
    count = 0;
    skip_ws();
    if (!consume('{')) return false;
    skip_ws();
    if (!consume('}')) {
      for (;;) {
        // The check comes before a slot is taken, so a tenth member declines instead of writing
        // past the array.
        if (count == out.size()) return false;
        Member& m = out[count++];
        if (!consume('"') || !string_body(m.key)) return false;
        skip_ws();
        if (!consume(':')) return false;
        skip_ws();
        if (!value(m.value)) return false;
        skip_ws();
        if (consume('}')) break;
        if (!consume(',')) return false;
        skip_ws();
      }
    }
    skip_ws();
    // Anything after the closing brace other than white space, such as a second object, declines.
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The cursor is past the opening quote.
  bool string_body(std::string_view& out) {
    const char* start = p_;
    uint64_t word;
    // Skips eight bytes at a time while json::has_string_special finds nothing in the word. The
    // byte loop below then finds the exact quote, escape or control byte, and it also covers the
    // last fewer-than-eight bytes.
    while (end_ - p_ >= 8) {
      std::memcpy(&word, p_, 8);
      if (json::has_string_special(word)) break;
      p_ += 8;
    }
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      // A backslash starts an escape, whose text differs from its bytes. A raw byte below 0x20 is
      // not valid JSON. Both cases decline.
      if (c == '\\' || c < 0x20) return false;
      ++p_;
    }
    return false;
  }

  bool value(Scalar& out) {
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      out.kind = Scalar::Kind::kString;
      return string_body(out.text);
    }
    if (*p_ == 'n') {
      // Only the literal null is taken here. true and false fall through to unsigned_number, which
      // finds no digits and declines.
      if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
      p_ += 4;
      out.kind = Scalar::Kind::kNull;
      return true;
    }
    return unsigned_number(out);
  }

  bool unsigned_number(Scalar& out) {
    const char* start = p_;
    uint64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      uint64_t digit = static_cast<uint64_t>(*p_ - '0');
      // Rejects before multiplying if n*10+digit would pass the uint64 maximum,
      // 18446744073709551615. At n=1844674407370955161, digit 5 gives the maximum itself, while
      // digit 6 exceeds (max-6)/10 = 1844674407370955160 and declines.
      if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      n = n * 10 + digit;
      ++p_;
    }
    size_t digits = static_cast<size_t>(p_ - start);
    // No digits (a minus sign, or true/false) declines, and so does a leading zero such as 01. A
    // lone 0 is accepted.
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    // A fraction or exponent makes the number a non-integer form, which is left to the general
    // reader.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out.kind = Scalar::Kind::kUnsigned;
    out.number = n;
    return true;
  }

  const char* p_;
  const char* end_;
};

// ------------------------------------------------------------ records

// Each setter accepts only what the record reader would read without
// fault, with the same result.
bool set_uuid(Uuid& field, const Scalar& v) {
  if (v.kind != Scalar::Kind::kString) return false;
  auto u = parse_uuid(v.text);
  if (!u) return false;
  field = *u;
  return true;
}

bool set_opt_uuid(std::optional<Uuid>& field, const Scalar& v) {
  // Null leaves the field as the freshly constructed record set it, so the optional stays empty.
  if (v.kind == Scalar::Kind::kNull) return true;
  Uuid u;
  if (!set_uuid(u, v)) return false;
  field = u;
  return true;
}

bool set_text(std::string& field, const Scalar& v) {
  if (v.kind != Scalar::Kind::kString) return false;
  field.assign(v.text);
  return true;
}

bool set_opt_text(std::optional<std::string>& field, const Scalar& v) {
  if (v.kind == Scalar::Kind::kNull) return true;
  if (v.kind != Scalar::Kind::kString) return false;
  field.emplace(v.text);
  return true;
}

bool set_u64(uint64_t& field, const Scalar& v) {
  if (v.kind != Scalar::Kind::kUnsigned) return false;
  field = v.number;
  return true;
}

bool set_opt_u64(std::optional<uint64_t>& field, const Scalar& v) {
  if (v.kind == Scalar::Kind::kNull) return true;
  if (v.kind != Scalar::Kind::kUnsigned) return false;
  field = v.number;
  return true;
}

bool set_u32(uint32_t& field, const Scalar& v) {
  // Values above 4294967295 decline rather than being truncated into the 32-bit field.
  if (v.kind != Scalar::Kind::kUnsigned || v.number > 0xFFFFFFFFu) return false;
  field = static_cast<uint32_t>(v.number);
  return true;
}

bool set_state(RunState& field, const Scalar& v) {
  if (v.kind != Scalar::Kind::kString) return false;
  auto state = run_state_from_name(v.text);
  if (!state) return false;
  field = *state;
  return true;
}

// One entry per record field. name is the JSON key, required feeds read_direct's final check, and
// set stores a scalar into the record's member.
template <class R>
struct DirectField {
  std::string_view name;
  bool required;
  bool (*set)(R&, const Scalar&);
};

// Stringizes the member, so the JSON key is exactly the member name. The setter is wrapped in a
// captureless lambda so it converts to the plain function pointer.
#define TV_DIRECT(R, member, setter, required) \
  DirectField<R> {                             \
    #member, required, [](R& r, const Scalar& v) { return setter(r.member, v); } \
  }

// A field's position in its table is its bit in read_direct's seen mask. This table has exactly
// kMaxMembers entries, of which id, name, state and version are required.
const DirectField<FlowRun> kFlowRunFields[] = {
    TV_DIRECT(FlowRun, id, set_uuid, true),
    TV_DIRECT(FlowRun, name, set_text, true),
    TV_DIRECT(FlowRun, state, set_state, true),
    TV_DIRECT(FlowRun, version, set_u64, true),
    TV_DIRECT(FlowRun, parent_flow_run_id, set_opt_uuid, false),
    TV_DIRECT(FlowRun, parent_task_run_id, set_opt_uuid, false),
    TV_DIRECT(FlowRun, root_flow_run_id, set_opt_uuid, false),
    TV_DIRECT(FlowRun, execution_mode, set_opt_text, false),
    TV_DIRECT(FlowRun, depth, set_u32, false),
};

const DirectField<TaskRun> kTaskRunFields[] = {
    TV_DIRECT(TaskRun, id, set_uuid, true),
    TV_DIRECT(TaskRun, flow_run_id, set_uuid, true),
    TV_DIRECT(TaskRun, task_key, set_text, true),
    TV_DIRECT(TaskRun, state, set_state, true),
    TV_DIRECT(TaskRun, version, set_u64, true),
};

const DirectField<SetStateRequest> kSetStateFields[] = {
    TV_DIRECT(SetStateRequest, run_id, set_uuid, true),
    TV_DIRECT(SetStateRequest, to_state, set_state, true),
    TV_DIRECT(SetStateRequest, expected_version, set_opt_u64, false),
    TV_DIRECT(SetStateRequest, transition_token, set_uuid, true),
    TV_DIRECT(SetStateRequest, transition_kind, set_text, true),
};

const DirectField<SetTaskStateRequest> kSetTaskStateFields[] = {
    TV_DIRECT(SetTaskStateRequest, task_run_id, set_uuid, true),
    TV_DIRECT(SetTaskStateRequest, to_state, set_state, true),
    TV_DIRECT(SetTaskStateRequest, expected_version, set_opt_u64, false),
    TV_DIRECT(SetTaskStateRequest, transition_token, set_uuid, true),
    TV_DIRECT(SetTaskStateRequest, transition_kind, set_text, true),
};

#undef TV_DIRECT

// Every member names a field once, every value reads, every required
// field is present; otherwise false.
template <class R, size_t N>
bool read_direct(R& record, const DirectField<R> (&fields)[N],
                 std::span<const Member> members) {
  static_assert(N <= kMaxMembers);
  // Bit i marks fields[i] as already set, and N of at most nine keeps every bit inside 32. For a
  // TaskRun with all five keys, seen ends as 0x1F.
  uint32_t seen = 0;
  for (const Member& m : members) {
    size_t i = 0;
    while (i < N && fields[i].name != m.key) ++i;
    // An unknown key (i reaches N), a key seen a second time such as a repeated "id", or a value
    // its setter refuses makes the whole read decline.
    if (i == N || (seen & (1u << i)) || !fields[i].set(record, m.value)) return false;
    seen |= 1u << i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].required && !(seen & (1u << i))) return false;
  }
  return true;
}

// ------------------------------------------------------------ replies

char* ok_reply_text() { return ReplyWriter().boolean("ok", true).release(); }

char* transition_reply_text(const std::expected<TransitionOutcome, EngineError>& outcome) {
  // Refusals are rare: the general builder keeps their texts in one place.
  if (!outcome) return hand_over(json::write(engine_error_reply(outcome.error())));
  // Writes the same four members as transition_reply in helpers.cc, in alphabetical key order.
  return ReplyWriter()
      .text("current_state", run_state_name(outcome->state))
      .boolean("ok", true)
      .text("status", outcome->duplicate ? "duplicate" : "applied")
      .number("version", outcome->version)
      .release();
}

// As tarnvale_control does once the payload is read: find the engine, take
// its lock, run the step.
template <class Step>
char* with_engine(uint64_t handle, Step&& step) {
  auto engine = lookup_engine(handle);
  if (!engine) return hand_over(ffi_envelope(engine.error()));
  // The lock is held while step runs. The broken flag is read only after the lock is taken, as
  // control_text does.
  std::lock_guard<std::mutex> hold((*engine)->lock);
  if ((*engine)->broken) return hand_over(ffi_envelope("engine context poisoned"));
  return step((*engine)->context.run_engine);
}

enum class DirectOp { kNone, kRegisterFlow, kRegisterTask, kSetFlowState, kSetTaskState };

// Exact names only. Every other op gives kNone and goes to the general path.
DirectOp direct_op(std::string_view op) {
  if (op == "set_flow_state") return DirectOp::kSetFlowState;
  if (op == "set_task_state") return DirectOp::kSetTaskState;
  if (op == "register_task") return DirectOp::kRegisterTask;
  if (op == "register_flow") return DirectOp::kRegisterFlow;
  return DirectOp::kNone;
}

}  // namespace

char* direct_control(uint64_t handle, const char* op_c, const char* payload_c) {
  // Null pointers decline so that control_text can answer with its "received null pointer"
  // envelope.
  if (!op_c || !payload_c) return nullptr;
  DirectOp op = direct_op(op_c);
  if (op == DirectOp::kNone) return nullptr;
  std::string_view payload(payload_c);
  // Invalid UTF-8 declines before any reading, leaving the general path to report the validation
  // error.
  if (!utf8::validate(payload)) return nullptr;
  // The slots stay uninitialised, and only the first count of them are reached through the span.
  Member storage[kMaxMembers];
  size_t count = 0;
  if (!FlatReader(payload).read(storage, count)) return nullptr;
  std::span<const Member> members(storage, count);

  switch (op) {
    case DirectOp::kSetFlowState: {
      SetStateRequest request;
      if (!read_direct(request, kSetStateFields, members)) return nullptr;
      // The request is captured by reference and moved into the transition once the lock is held.
      // The engine is looked up only now, after every declining check has passed.
      return with_engine(handle, [&](RunEngine& engine) {
        return transition_reply_text(apply_flow_transition(engine, std::move(request)));
      });
    }
    case DirectOp::kSetTaskState: {
      SetTaskStateRequest request;
      if (!read_direct(request, kSetTaskStateFields, members)) return nullptr;
      return with_engine(handle, [&](RunEngine& engine) {
        return transition_reply_text(apply_task_transition(engine, std::move(request)));
      });
    }
    case DirectOp::kRegisterTask: {
      TaskRun run;
      if (!read_direct(run, kTaskRunFields, members)) return nullptr;
      return with_engine(handle, [&](RunEngine& engine) {
        upsert_task(engine, std::move(run));
        return ok_reply_text();
      });
    }
    case DirectOp::kRegisterFlow: {
      FlowRun run;
      if (!read_direct(run, kFlowRunFields, members)) return nullptr;
      return with_engine(handle, [&](RunEngine& engine) {
        upsert_flow(engine, std::move(run));
        return ok_reply_text();
      });
    }
    case DirectOp::kNone:
      break;
  }
  return nullptr;
}

}  // namespace tarnvale
