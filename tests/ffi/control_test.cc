// Black-box tests of the C interface, the envelopes, the record readers and
// the in-memory run operations, with exact reply texts.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ffi/ffi_support.h"

using tarnvale_test::control;
using tarnvale_test::dispatch_error;
using tarnvale_test::Engine;
using tarnvale_test::ffi_error;

namespace {

// Each test makes its own Engine, so the same run ids and tokens can be registered and spent
// afresh in every test.
const std::string F = "6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01";
const std::string T = "7a2d3c4f-1b2c-4d3e-8f40-5a6b7c8d9e02";
const std::string TOK1 = "00000000-0000-4000-8000-000000000001";
const std::string TOK2 = "00000000-0000-4000-8000-000000000002";

// flow("PENDING", 0) gives {"id":"<F>","name":"f","state":"PENDING","version":0}, a register_flow
// payload for run F.
std::string flow(const std::string& state, int version) {
  return R"({"id":")" + F + R"(","name":"f","state":")" + state +
         R"(","version":)" + std::to_string(version) + "}";
}

// expected is pasted in unquoted, so the default "null" sends JSON null (no version check) and "0"
// sends the number 0; transition_kind is always "k".
std::string set_flow(const std::string& to, const std::string& token,
                     const std::string& expected = "null") {
  return R"({"run_id":")" + F + R"(","to_state":")" + to + R"(","expected_version":)" +
         expected + R"(,"transition_token":")" + token + R"(","transition_kind":"k"})";
}

// These are refused by the C entry point itself, so the expected texts come from ffi_error rather
// than the dispatch_error used once an operation is routed. Handle 0 is reported as invalid but an
// unissued nonzero handle as unknown, and a null op is reported even when the handle is 0.
TEST(Envelope, FailuresBeforeRouting) {
  Engine e;
  struct Case { uint64_t handle; const char* op; const char* payload; std::string want; };
  const std::vector<Case> cases = {
      {0, "register_flow", "{}", ffi_error("invalid engine handle 0")},
      {7777, "register_flow", "{}", ffi_error("unknown engine handle 7777")},
      {0, nullptr, "{}", ffi_error("received null pointer")},
      {e.h, "register_flow", nullptr, ffi_error("received null pointer")},
      {e.h, "x", "[1,2", ffi_error("EOF while parsing a list at line 1 column 4")},
      {e.h, "x", "{} x", ffi_error("trailing characters at line 1 column 4")},
      {e.h, "x", "\xC2\xA0{}", ffi_error("expected value at line 1 column 1")},
      // The payload fault comes before the handle fault.
      {0, "x", "[1,2", ffi_error("EOF while parsing a list at line 1 column 4")},
      {e.h, "\xFF", "{}", ffi_error("invalid utf-8 sequence of 1 bytes from index 0")},
      {e.h, "x", "{\"a\":\"\xE2\x82", ffi_error("incomplete utf-8 byte sequence from index 6")},
      {e.h, "x", "{\"a\":\"\x01\"}",
       ffi_error("control character (\\\\u0000-\\\\u001F) found while parsing a string at "
                 "line 1 column 7")},
  };
  // The payload is streamed into the message to tell cases apart, with "(null)" standing in
  // because a null char pointer cannot be streamed.
  for (const auto& c : cases) {
    EXPECT_EQ(tarnvale_test::take(tarnvale_control(c.handle, c.op, c.payload)), c.want)
        << (c.payload ? c.payload : "(null)");
  }
}

// Op names match byte for byte: case, a trailing space and the empty name all fall to unknown
// control op, with the name echoed back.
TEST(Envelope, RoutingByExactName) {
  Engine e;
  EXPECT_EQ(e("GCL_GET", "{}"), dispatch_error("unknown control op: GCL_GET"));
  EXPECT_EQ(e("", "{}"), dispatch_error("unknown control op: "));
  EXPECT_EQ(e("register_flow ", "{}"), dispatch_error("unknown control op: register_flow "));
  // A name that needs escaping arrives escaped.
  EXPECT_EQ(e("a\"b", "{}"), dispatch_error("unknown control op: a\\\"b"));
  // "gcl_" names go to the concurrency dispatcher, which knows nine names
  // and needs a binding for them.
  EXPECT_EQ(e("gcl_", "{}"), dispatch_error("unknown control op: gcl_"));
  // An unlisted gcl_ name is unknown, while a listed one such as gcl_list is recognised and
  // refused on this unbound engine; list_contributing_children needs a binding too.
  EXPECT_EQ(e("gcl_anything", "{}"), dispatch_error("unknown control op: gcl_anything"));
  EXPECT_EQ(e("gcl_list", "{}"), dispatch_error("gcl_list requires bind_db"));
  EXPECT_EQ(e("list_contributing_children", "{}"),
            dispatch_error("list_contributing_children requires bind_db"));
}

// A payload of only whitespace, here including the UTF-8 forms of U+00A0 and U+3000, is read as {}
// and so fails on the first required field, whereas literal null reaches the record reader and
// fails by type.
TEST(Envelope, BlankPayloadIsEmptyObjectAndNullIsNull) {
  Engine e;
  const std::string missing_id = dispatch_error("missing field `id`");
  EXPECT_EQ(e("register_flow", ""), missing_id);
  EXPECT_EQ(e("register_flow", " \t\n\xC2\xA0\xE3\x80\x80"), missing_id);
  EXPECT_EQ(e("register_flow", "null"),
            dispatch_error("invalid type: null, expected struct FlowRun"));
}

// The record readers' messages reach the reply unchanged inside dispatch_error. Type errors are
// reported before missing fields: the third case lacks id yet fails on depth, and the fourth fails
// on name before the bad state.
TEST(Records, ReadingErrors) {
  Engine e;
  const std::string U = "\"" + F + "\"";
  struct Case { std::string op, payload, want; };
  // Array forms are positional: a FlowRun takes at most 9 elements and at least 4, a TaskRun
  // exactly 5, a SetStateRequest 5. depth is u32, so 4294967296 (2^32) is one past its range;
  // version is u64, so -1 and 1.0 fail.
  const std::vector<Case> cases = {
      {"register_flow", R"({"id":)" + U + R"(,"name":"f","state":"PENDING"})",
       "missing field `version`"},
      {"register_flow", R"({"state":"PENDING","version":0})", "missing field `id`"},
      {"register_flow", R"({"depth":true,"name":"f","state":"PENDING","version":0})",
       "invalid type: boolean `true`, expected u32"},
      {"register_flow", R"({"id":)" + U + R"(,"name":5,"state":"BOGUS","version":0})",
       "invalid type: integer `5`, expected a string"},
      {"register_flow", R"({"id":)" + U + R"(,"name":"f","state":"PENDING","version":0,"depth":null})",
       "invalid type: null, expected u32"},
      {"register_flow",
       R"({"id":)" + U + R"(,"name":"f","state":"PENDING","version":0,"parent_flow_run_id":""})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"register_flow",
       R"({"id":)" + U + R"(,"name":"f","state":"PENDING","version":0,"depth":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"register_flow", R"({"id":)" + U + R"(,"name":"f","state":"PENDING","version":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"register_flow", R"({"id":)" + U + R"(,"name":"f","state":"PENDING","version":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"register_flow", R"({"id":5,"name":"f","state":"PENDING","version":1})",
       "invalid type: integer `5`, expected a UUID string"},
      {"register_flow", R"({"id":"xyz","name":"f","state":"PENDING","version":1})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `x` at 1"},
      {"register_flow", "[" + U + R"(,"f","PENDING",0,null,null,null,null,0,1])",
       "invalid length 10, expected fewer elements in array"},
      {"register_flow", "[" + U + R"(,"f","PENDING"])",
       "invalid length 3, expected struct FlowRun with 9 elements"},
      {"register_flow", R"("abc")", "invalid type: string \\\"abc\\\", expected struct FlowRun"},
      {"register_task", "5", "invalid type: integer `5`, expected struct TaskRun"},
      {"register_task", "[" + U + "," + U + R"(,"k","PENDING"])",
       "invalid length 4, expected struct TaskRun with 5 elements"},
      {"register_task", "[" + U + "," + U + R"(,"k","PENDING",0,1])",
       "invalid length 6, expected fewer elements in array"},
      {"register_flow", R"({"id":)" + U + R"(,"name":"f","state":{},"version":0})",
       "invalid value: map, expected map with a single key"},
      {"register_flow", R"({"id":)" + U + R"(,"name":"f","state":{"RUNNING":1},"version":0})",
       "invalid type: integer `1`, expected unit"},
      {"register_flow", R"({"id":)" + U + R"(,"name":"f","state":"running","version":0})",
       "unknown variant `running`, expected one of `SCHEDULED`, `PENDING`, `RUNNING`, "
       "`PAUSED`, `COMPLETED`, `FAILED`, `CANCELLED`"},
      {"register_flow", R"({"id":)" + U + R"(,"name":"f","state":null,"version":0})",
       "invalid type: null, expected string or map"},
      {"set_flow_state", "[" + U + R"(,"RUNNING",null,")" + TOK1 + "\"]",
       "invalid length 4, expected struct SetStateRequest with 5 elements"},
      {"set_task_state", "{}", "missing field `task_run_id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e(c.op, c.payload), dispatch_error(c.want)) << c.payload;
  }
}

// Each registration of F replaces the last, so the version is back to 0 when the transitions below
// start.
TEST(Records, AcceptedForms) {
  Engine e;
  const std::string ok = R"({"ok":true})";
  const std::string U = "\"" + F + "\"";
  EXPECT_EQ(e("register_flow", flow("PENDING", 0)), ok);
  // A 4-element array is enough: the elements after version are optional. Unknown keys such as
  // "extra" are ignored and state may be a one-key map with a null value.
  EXPECT_EQ(e("register_flow", "[" + U + R"(,"f","PENDING",0])"), ok);
  EXPECT_EQ(e("register_flow", R"({"id":)" + U +
                                   R"(,"name":"f","state":{"RUNNING":null},"version":0,)"
                                   R"("execution_mode":null,"extra":[1,2]})"),
            ok);
  // Upper-case, braced and urn forms name the same run.
  EXPECT_EQ(e("register_flow", R"({"id":"{6F1C2B1E-8C3B-4A8E-9D55-0B5A1F6F1C01}",)"
                               R"("name":"f","state":"PENDING","version":0})"),
            ok);
  // The object form omits expected_version, so no version is checked; the urn form finds the run
  // registered above under the braced upper-case id.
  EXPECT_EQ(e("set_flow_state", R"({"run_id":"urn:uuid:6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01",)"
                                R"("to_state":"RUNNING","transition_token":")" + TOK1 +
                                    R"(","transition_kind":"k"})"),
            R"({"current_state":"RUNNING","ok":true,"status":"applied","version":1})");
  // Positional request: run id, to_state, expected_version null, token, kind; the version goes
  // from 1 to 2.
  EXPECT_EQ(e("set_flow_state", "[" + U + R"(,"PAUSED",null,")" + TOK2 + R"(","k"])"),
            R"({"current_state":"PAUSED","ok":true,"status":"applied","version":2})");
}

// Each applied transition raises the version by one.
TEST(RunEngine, TransitionsTokensAndVersions) {
  Engine e;
  ASSERT_EQ(e("register_flow", flow("PENDING", 0)), R"({"ok":true})");
  const std::string applied1 =
      R"({"current_state":"RUNNING","ok":true,"status":"applied","version":1})";
  EXPECT_EQ(e("set_flow_state", set_flow("RUNNING", TOK1, "0")), applied1);
  // The second send of TOK1 is answered duplicate with the current state and version rather than
  // applied again.
  EXPECT_EQ(e("set_flow_state", set_flow("RUNNING", TOK1, "0")),
            R"({"current_state":"RUNNING","ok":true,"status":"duplicate","version":1})");
  EXPECT_EQ(e("set_flow_state", set_flow("COMPLETED", TOK2)),
            R"({"current_state":"COMPLETED","ok":true,"status":"applied","version":2})");
  // Replaying the first token answers the run's current state and version.
  EXPECT_EQ(e("set_flow_state", set_flow("RUNNING", TOK1, "0")),
            R"({"current_state":"COMPLETED","ok":true,"status":"duplicate","version":2})");
  // The message names states as Completed and Running while the from and to fields use the
  // upper-case spelling.
  EXPECT_EQ(e("set_flow_state", set_flow("RUNNING", "00000000-0000-4000-8000-000000000003")),
            R"({"error":{"code":"invalid_transition","from":"COMPLETED","message":)"
            R"("invalid transition from Completed to Running","to":"RUNNING"},"ok":false})");
  // The version is compared before the transition table.
  EXPECT_EQ(e("set_flow_state", set_flow("RUNNING", "00000000-0000-4000-8000-000000000003", "4")),
            R"({"error":{"actual":2,"code":"version_conflict","expected":4,"message":)"
            R"("optimistic concurrency check failed: expected 4, got 2"},"ok":false})");
}

// A refused request spends no token: TOK1 fails on a missing run, then applies once the run
// exists.
TEST(RunEngine, RefusalRecordsNothingAndMissingRun) {
  Engine e;
  const std::string missing =
      R"({"error":{"code":"missing_run","message":"flow run not found: )" + F +
      R"(","run_id":")" + F + R"("},"ok":false})";
  EXPECT_EQ(e("set_flow_state", set_flow("PENDING", TOK1)), missing);
  ASSERT_EQ(e("register_flow", flow("SCHEDULED", 0)), R"({"ok":true})");
  // The refused token stays free.
  EXPECT_EQ(e("set_flow_state", set_flow("PENDING", TOK1)),
            R"({"current_state":"PENDING","ok":true,"status":"applied","version":1})");
  struct Bad { std::string from, to; };
  // Each registration overwrites F with a new state at version 3, and TOK2 is reused on every pass
  // because each refused transition records nothing. A transition to the same state is refused
  // too.
  for (const auto& b : std::vector<Bad>{{"RUNNING", "RUNNING"}, {"SCHEDULED", "RUNNING"},
                                        {"PAUSED", "COMPLETED"}, {"FAILED", "CANCELLED"}}) {
    ASSERT_EQ(e("register_flow", flow(b.from, 3)), R"({"ok":true})");
    std::string reply = e("set_flow_state", set_flow(b.to, TOK2));
    EXPECT_NE(reply.find("\"code\":\"invalid_transition\""), std::string::npos) << reply;
  }
}

// The task is registered at version 5, so its first applied transition answers version 6.
TEST(RunEngine, TaskTransitionsAndSharedTokens) {
  Engine e;
  ASSERT_EQ(e("register_flow", flow("PENDING", 0)), R"({"ok":true})");
  ASSERT_EQ(e("register_task", R"({"id":")" + T + R"(","flow_run_id":")" + F +
                                   R"(","task_key":"k","state":"PENDING","version":5})"),
            R"({"ok":true})");
  auto set_task = [&](const std::string& to, const std::string& token) {
    return e("set_task_state", R"({"task_run_id":")" + T + R"(","to_state":")" + to +
                                   R"(","transition_token":")" + token +
                                   R"(","transition_kind":"k"})");
  };
  EXPECT_EQ(set_task("RUNNING", TOK1),
            R"({"current_state":"RUNNING","ok":true,"status":"applied","version":6})");
  // A token applied to a task answers duplicate for a flow too, unchanged.
  EXPECT_EQ(e("set_flow_state", set_flow("RUNNING", TOK1)),
            R"({"current_state":"PENDING","ok":true,"status":"duplicate","version":0})");
  // F names a flow, not a task, so the task lookup answers missing_task; it does not look among
  // flows.
  EXPECT_EQ(e("set_task_state", R"({"task_run_id":")" + F + R"(","to_state":"RUNNING",)"
                                R"("transition_token":")" + TOK2 + R"(","transition_kind":"k"})"),
            R"({"error":{"code":"missing_task","message":"task run not found: )" + F +
                R"(","task_run_id":")" + F + R"("},"ok":false})");
}

// A checkpoint sets state and version directly, skipping the transition table and the version
// check: RUNNING at 7 becomes CANCELLED at 0.
TEST(RunEngine, Checkpoints) {
  Engine e;
  const std::string cp = R"({"run_id":")" + F + R"(","state":"CANCELLED","version":0})";
  EXPECT_EQ(e("apply_flow_checkpoint", cp), dispatch_error("flow run not found: " + F));
  ASSERT_EQ(e("register_flow", flow("RUNNING", 7)), R"({"ok":true})");
  EXPECT_EQ(e("apply_flow_checkpoint", cp), R"({"ok":true})");
  EXPECT_NE(e("set_flow_state", set_flow("RUNNING", TOK1)).find("from Cancelled to Running"),
            std::string::npos);
  // The checkpoint reader has its own messages: a non-string run_id is reported as missing, and
  // version must be a JSON integer in u64, so -1, 5.0 and 2^64 all read as missing. state is
  // checked before version.
  struct Case { std::string payload, want; };
  for (const auto& c : std::vector<Case>{
           {R"({"state":"RUNNING","version":1})", "missing string field run_id"},
           {R"({"run_id":7})", "missing string field run_id"},
           {R"({"run_id":"xyz"})",
            "invalid character: expected an optional prefix of `urn:uuid:` followed by "
            "[0-9a-fA-F-], found `x` at 1"},
           {R"({"run_id":")" + F + R"("})", "missing field state"},
           {R"({"run_id":")" + F + R"(","state":"Running"})",
            "unknown variant `Running`, expected one of `SCHEDULED`, `PENDING`, `RUNNING`, "
            "`PAUSED`, `COMPLETED`, `FAILED`, `CANCELLED`"},
           {R"({"run_id":")" + F + R"(","state":"RUNNING","version":-1})",
            "missing u64 field version"},
           {R"({"run_id":")" + F + R"(","state":"RUNNING","version":5.0})",
            "missing u64 field version"},
           {R"({"run_id":")" + F + R"(","state":"RUNNING","version":18446744073709551616})",
            "missing u64 field version"},
       }) {
    EXPECT_EQ(e("apply_flow_checkpoint", c.payload), dispatch_error(c.want)) << c.payload;
  }
  // 18446744073709551615 is the largest u64 and is accepted as a version.
  EXPECT_EQ(e("apply_flow_checkpoint",
              R"({"run_id":")" + F + R"(","state":{"RUNNING":null},"version":18446744073709551615})"),
            R"({"ok":true})");
  // The largest version wraps to 0 on the next transition.
  EXPECT_EQ(e("set_flow_state", set_flow("PAUSED", TOK2)),
            R"({"current_state":"PAUSED","ok":true,"status":"applied","version":0})");
  // No task T was registered on this engine, so the task checkpoint fails the same way as the flow
  // one at the start.
  EXPECT_EQ(e("apply_task_checkpoint", R"({"task_run_id":")" + T +
                                           R"(","state":"RUNNING","version":1})"),
            dispatch_error("task run not found: " + T));
}

// Without a binding or a db_path the persist operation fails before changing memory, as the
// missing_run reply below shows.
TEST(Persist, UnboundWithoutPathAndBindErrors) {
  Engine e;
  EXPECT_EQ(e("create_flow_run_persist", flow("PENDING", 0)),
            dispatch_error("missing db path (call bind_db or provide db_path)"));
  // Nothing changed in memory.
  EXPECT_NE(e("set_flow_state", set_flow("RUNNING", TOK1)).find("missing_run"),
            std::string::npos);
  EXPECT_EQ(e("bind_db", "{}"), dispatch_error("missing string field db_path or database_url"));
  // The scheme check is exact and case-sensitive: upper case and a missing slash are refused like
  // another database.
  for (const char* url : {"POSTGRES://x", "postgres:/", "mysql://x"}) {
    EXPECT_EQ(e("bind_db", std::string(R"({"database_url":")") + url + "\"}"),
              dispatch_error("database_url must be a postgres:// or postgresql:// DSN"));
  }
  // items must be a JSON array; an object is reported as missing.
  EXPECT_EQ(e("set_flow_states_persist_batch", R"({"db_path":"x.db","items":{}})"),
            dispatch_error("missing array field items"));
}

// Four engines, each on its own thread, register 200 flows in parallel without affecting each
// other.
TEST(Threads, EnginesInParallelAndFreeDuringUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      Engine e;
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(e("register_flow", flow("PENDING", i)), R"({"ok":true})");
      }
    });
  }
  for (auto& t : threads) t.join();
  uint64_t h = tarnvale_engine_new();
  // The engine is freed while this thread may still be calling it: each call must either succeed
  // or answer unknown handle, and the loop stops at the first refusal.
  std::thread user([h] {
    for (int i = 0; i < 500; ++i) {
      std::string reply = control(h, "register_flow", flow("PENDING", 0));
      if (reply != R"({"ok":true})") {
        EXPECT_EQ(reply, ffi_error("unknown engine handle " + std::to_string(h)));
        return;
      }
    }
  });
  tarnvale_engine_free(h);
  user.join();
  // After the free the handle is reported as unknown, the same wording as a never-issued nonzero
  // handle, not as invalid like 0.
  EXPECT_EQ(control(h, "register_flow", "{}"),
            ffi_error("unknown engine handle " + std::to_string(h)));
}

}  // namespace
