/*
 * Turns JSON values into FlowRun, TaskRun and the two state-change requests. Each record type has
 * a table of Field entries, one per member in declaration order, whose function pointer runs a
 * typed reader and stores its value. read_record matches either an object's keys or an array's
 * positions against that table. Readers pass the first error on unchanged, so the caller sees the
 * text of the innermost fault.
 */
#include "engine/records.h"

#include <span>

namespace tarnvale {
namespace {

// Rejects non-strings with the found type named, then any string that parse_uuid refuses, with its
// message after a fixed prefix.
Result<Uuid> read_uuid(const json::Value& v) {
  const std::string* s = v.as_string();
  if (!s) return Err("invalid type: " + json::describe_found(v) + ", expected a UUID string");
  auto u = parse_uuid(*s);
  if (!u) return Err("UUID parsing failed: " + u.error());
  return *u;
}

// Null becomes an empty optional; anything else must be a valid UUID string.
Result<std::optional<Uuid>> read_opt_uuid(const json::Value& v) {
  if (v.is_null()) return std::optional<Uuid>();
  auto u = read_uuid(v);
  if (!u) return std::unexpected(u.error());
  return std::optional<Uuid>(*u);
}

Result<std::string> read_text(const json::Value& v) {
  const std::string* s = v.as_string();
  if (!s) return Err("invalid type: " + json::describe_found(v) + ", expected a string");
  return *s;
}

Result<std::optional<std::string>> read_opt_text(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_text(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Unsigned integers pass. An integer that reads only as signed, such as -1, gets the invalid-value
// text, and every other type gets the invalid-type text.
Result<uint64_t> read_u64(const json::Value& v) {
  if (const uint64_t* n = v.as_u64()) return *n;
  if (const int64_t* n = v.as_i64()) {
    return Err("invalid value: integer `" + std::to_string(*n) + "`, expected u64");
  }
  return Err("invalid type: " + json::describe_found(v) + ", expected u64");
}

Result<std::optional<uint64_t>> read_opt_u64(const json::Value& v) {
  if (v.is_null()) return std::optional<uint64_t>();
  auto n = read_u64(v);
  if (!n) return std::unexpected(n.error());
  return std::optional<uint64_t>(*n);
}

// Same order of checks as read_u64, with an upper bound: 4294967295 passes, 4294967296 fails with
// the invalid-value text.
Result<uint32_t> read_u32(const json::Value& v) {
  if (const uint64_t* n = v.as_u64()) {
    if (*n <= 0xFFFFFFFFu) return static_cast<uint32_t>(*n);
    return Err("invalid value: integer `" + std::to_string(*n) + "`, expected u32");
  }
  if (const int64_t* n = v.as_i64()) {
    return Err("invalid value: integer `" + std::to_string(*n) + "`, expected u32");
  }
  return Err("invalid type: " + json::describe_found(v) + ", expected u32");
}

// Stores a reader's value into a record field, or passes its error on.
template <class T, class F>
Status assign(T& field, F&& reader, const json::Value& v) {
  // The field keeps its earlier value when the reader fails.
  auto r = reader(v);
  if (!r) return std::unexpected(r.error());
  field = std::move(*r);
  return {};
}

template <class R>
struct Field {
  // Serves both as the JSON key and, through the table order, as the member's array position.
  std::string_view name;
  bool required_in_object;
  bool required_in_array;
  // The captureless lambda that TV_FIELD builds converts to this pointer.
  Status (*read)(R&, const json::Value&);
};

// Fields are listed in field order. Objects: present keys first, in the
// byte order of the keys; then the first missing required field. Arrays:
// elements by position, then the two length checks.
template <class R>
Result<R> read_record(const json::Value& value, std::span<const Field<R>> fields,
                      std::string_view record_name) {
  // Value-initialized, so fields absent from the input keep the struct defaults, such as depth 0
  // and empty optionals.
  R record{};
  if (const json::Object* obj = value.as_object()) {
    // Bit i records that fields[i] was read. Keys that match no field are skipped without error.
    uint32_t seen = 0;
    for (const auto& [key, v] : *obj) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (auto st = fields[i].read(record, v); !st) return std::unexpected(st.error());
        seen |= 1u << i;
        break;
      }
    }
    // Required checks run only after every present key was read, so a bad value is reported before
    // a missing field.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required_in_object && !(seen & (1u << i))) {
        return Err("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return record;
  }
  if (const json::Array* arr = value.as_array()) {
    // Example with FlowRun's nine fields: four elements read id, name, state and version, and the
    // loop stops at the first optional field. Three elements fail at version with "invalid length
    // 3, expected struct FlowRun with 9 elements".
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= arr->size()) {
        if (fields[i].required_in_array) {
          return Err("invalid length " + std::to_string(arr->size()) + ", expected " +
                     std::string(record_name) + " with " + std::to_string(fields.size()) +
                     " elements");
        }
        // Stops at the first missing position whose field is optional, so positions after it are
        // not checked.
        break;
      }
      if (auto st = fields[i].read(record, (*arr)[i]); !st) return std::unexpected(st.error());
    }
    // Example: ten elements for FlowRun have their first nine read and are then rejected here.
    if (arr->size() > fields.size()) {
      return Err("invalid length " + std::to_string(arr->size()) +
                 ", expected fewer elements in array");
    }
    return record;
  }
  return Err("invalid type: " + json::describe_found(value) + ", expected " +
             std::string(record_name));
}

// #member stringizes the member name, so the JSON key is exactly the C++ member name.
#define TV_FIELD(R, member, reader, req_obj, req_arr)                  \
  Field<R> {                                                           \
    #member, req_obj, req_arr, [](R& r, const json::Value& v) {        \
      return assign(r.member, reader, v);                              \
    }                                                                  \
  }

const Field<FlowRun> kFlowRunFields[] = {
    TV_FIELD(FlowRun, id, read_uuid, true, true),
    TV_FIELD(FlowRun, name, read_text, true, true),
    TV_FIELD(FlowRun, state, read_run_state, true, true),
    TV_FIELD(FlowRun, version, read_u64, true, true),
    TV_FIELD(FlowRun, parent_flow_run_id, read_opt_uuid, false, false),
    TV_FIELD(FlowRun, parent_task_run_id, read_opt_uuid, false, false),
    TV_FIELD(FlowRun, root_flow_run_id, read_opt_uuid, false, false),
    TV_FIELD(FlowRun, execution_mode, read_opt_text, false, false),
    TV_FIELD(FlowRun, depth, read_u32, false, false),
};

const Field<TaskRun> kTaskRunFields[] = {
    TV_FIELD(TaskRun, id, read_uuid, true, true),
    TV_FIELD(TaskRun, flow_run_id, read_uuid, true, true),
    TV_FIELD(TaskRun, task_key, read_text, true, true),
    TV_FIELD(TaskRun, state, read_run_state, true, true),
    TV_FIELD(TaskRun, version, read_u64, true, true),
};

// expected_version may be left out of an object but must take its position in an array, as null or
// a number.
const Field<SetStateRequest> kSetStateFields[] = {
    TV_FIELD(SetStateRequest, run_id, read_uuid, true, true),
    TV_FIELD(SetStateRequest, to_state, read_run_state, true, true),
    TV_FIELD(SetStateRequest, expected_version, read_opt_u64, false, true),
    TV_FIELD(SetStateRequest, transition_token, read_uuid, true, true),
    TV_FIELD(SetStateRequest, transition_kind, read_text, true, true),
};

const Field<SetTaskStateRequest> kSetTaskStateFields[] = {
    TV_FIELD(SetTaskStateRequest, task_run_id, read_uuid, true, true),
    TV_FIELD(SetTaskStateRequest, to_state, read_run_state, true, true),
    TV_FIELD(SetTaskStateRequest, expected_version, read_opt_u64, false, true),
    TV_FIELD(SetTaskStateRequest, transition_token, read_uuid, true, true),
    TV_FIELD(SetTaskStateRequest, transition_kind, read_text, true, true),
};

#undef TV_FIELD

}  // namespace

// The record name appears only in the array-length and wrong-type errors.
Result<FlowRun> read_flow_run(const json::Value& value) {
  return read_record<FlowRun>(value, kFlowRunFields, "struct FlowRun");
}

Result<TaskRun> read_task_run(const json::Value& value) {
  return read_record<TaskRun>(value, kTaskRunFields, "struct TaskRun");
}

Result<SetStateRequest> read_set_state_request(const json::Value& value) {
  return read_record<SetStateRequest>(value, kSetStateFields, "struct SetStateRequest");
}

Result<SetTaskStateRequest> read_set_task_state_request(const json::Value& value) {
  return read_record<SetTaskStateRequest>(value, kSetTaskStateFields,
                                          "struct SetTaskStateRequest");
}

}  // namespace tarnvale
