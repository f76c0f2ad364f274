// The direct path of the hot in-memory operations against the general path:
// two engines take the same calls, one through tarnvale_control (direct
// where it can), one through control_text (always the parsed JSON value),
// and every reply and the engines' final state must be the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ffi/direct.h"
#include "ffi/mod.h"
#include "ffi/registry.h"
#include "ffi/reply_writer.h"
#include "json/json.h"
#include "tarnvale.h"

namespace tarnvale {
namespace {

// Sends one list of control calls to two fresh engines and requires byte-identical replies. The
// first engine answers each call with direct_control and falls back to tarnvale_control when that
// returns null. The second uses control_text, which always parses the payload into a JSON value.
// Each Case says whether the direct path should answer, and run() checks that. expect_same_state()
// then compares flows, tasks, the ordered transition log and the token count. Cases share engine
// state, so later replies depend on the versions and tokens earlier ones left. Further tests
// compare ReplyWriter with json::write and check the registry's handle lifetime.
const std::string F = "6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01";
// A second run id: FlowTransitions never registers it, so a transition on it meets a run with no
// record, while TaskTransitionsAndRegistrations registers it with every optional field.
const std::string F2 = "6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c02";
const std::string T = "7a2d3c4f-1b2c-4d3e-8f40-5a6b7c8d9e02";

// Gives a distinct token per n by zero-padding n into the last twelve digits, so tok(7) is
// 00000000-0000-4000-8000-000000000007; those 36 characters plus the terminator exactly fill buf.
std::string tok(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Copies the reply before returning its buffer through tarnvale_free_string, so each reply is
// freed once; unlike the take in ffi_support.h it has no null check.
std::string take(char* reply) {
  std::string text = reply;
  tarnvale_free_string(reply);
  return text;
}

// {"run_id":..,"to_state":..,"transition_token":..,"transition_kind":"k"}
std::string flow_req(const std::string& to, const std::string& token,
                     const std::string& more = "") {
  // more is spliced in just before the closing brace and so must begin with a comma, e.g. more =
  // ,"expected_version":0 ends the request with "transition_kind":"k","expected_version":0}.
  return R"({"run_id":")" + F + R"(","to_state":")" + to + R"(","transition_token":")" +
         token + R"(","transition_kind":"k")" + more + "}";
}

std::string task_req(const std::string& to, const std::string& token,
                     const std::string& more = "") {
  // The task counterpart of flow_req, always naming task T under the task_run_id key.
  return R"({"task_run_id":")" + T + R"(","to_state":")" + to +
         R"(","transition_token":")" + token + R"(","transition_kind":"k")" + more + "}";
}

// One control call to replay on both engines; only run() checks direct, the damage loop in
// DamagedPayloads ignores it.
struct Case {
  std::string op;
  std::string payload;
  bool direct;  // the direct path answers it
};

// Each test object creates two engines in its member initializers and frees both in its
// destructor, so no state carries over between tests.
class DirectVsGeneral : public ::testing::Test {
 protected:
  uint64_t direct_engine = tarnvale_engine_new();
  uint64_t general_engine = tarnvale_engine_new();

  ~DirectVsGeneral() override {
    tarnvale_engine_free(direct_engine);
    tarnvale_engine_free(general_engine);
  }

  // Runs each case on both engines (or on the given handle for both).
  void run(const std::vector<Case>& cases, uint64_t handle = 0) {
    for (const Case& c : cases) {
      // A nonzero handle makes both paths act on that one handle, which
      // HandleFaultsComeAfterThePayload uses to compare their handle errors.
      uint64_t a = handle ? handle : direct_engine;
      uint64_t b = handle ? handle : general_engine;
      // The fallback runs only after a null, so every case reaches engine a exactly once and no
      // transition is sent to it twice.
      char* reply = direct_control(a, c.op.c_str(), c.payload.c_str());
      // A payload the direct path declines must come back as null rather than as an error reply of
      // its own, and one it accepts must not be null.
      EXPECT_EQ(reply != nullptr, c.direct) << c.op << " " << c.payload;
      std::string got = reply ? take(reply)
                              : take(tarnvale_control(a, c.op.c_str(), c.payload.c_str()));
      // Equal raw texts mean both paths produce the same bytes, key order and escaping included,
      // not merely equivalent JSON.
      EXPECT_EQ(got, control_text(b, c.op.c_str(), c.payload.c_str()))
          << c.op << " " << c.payload;
    }
  }

  // Compares stored records rather than replies, so a path that answers correctly but records
  // something different still fails; each lookup yields a shared_ptr to the GuardedEngine.
  void expect_same_state() {
    auto a = lookup_engine(direct_engine);
    auto b = lookup_engine(general_engine);
    ASSERT_TRUE(a && b);
    const RunEngine& x = (*a)->context.run_engine;
    const RunEngine& y = (*b)->context.run_engine;
    // Sizes are asserted first, so the at() lookups below throw only for an id the direct engine
    // has and the general one lacks.
    ASSERT_EQ(x.flows_by_id.size(), y.flows_by_id.size());
    for (const auto& [id, run] : x.flows_by_id) {
      const FlowRun& other = y.flows_by_id.at(id);
      EXPECT_EQ(run.name, other.name);
      EXPECT_EQ(run.state, other.state);
      EXPECT_EQ(run.version, other.version);
      EXPECT_EQ(run.parent_flow_run_id, other.parent_flow_run_id);
      EXPECT_EQ(run.parent_task_run_id, other.parent_task_run_id);
      EXPECT_EQ(run.root_flow_run_id, other.root_flow_run_id);
      EXPECT_EQ(run.execution_mode, other.execution_mode);
      EXPECT_EQ(run.depth, other.depth);
    }
    ASSERT_EQ(x.tasks_by_id.size(), y.tasks_by_id.size());
    for (const auto& [id, run] : x.tasks_by_id) {
      const TaskRun& other = y.tasks_by_id.at(id);
      EXPECT_EQ(run.flow_run_id, other.flow_run_id);
      EXPECT_EQ(run.task_key, other.task_key);
      EXPECT_EQ(run.state, other.state);
      EXPECT_EQ(run.version, other.version);
    }
    // Entries are compared in order, so both paths must append the same events in the same
    // sequence.
    ASSERT_EQ(x.transition_log.size(), y.transition_log.size());
    for (size_t i = 0; i < x.transition_log.size(); ++i) {
      const TransitionEvent& e = x.transition_log[i];
      const TransitionEvent& f = y.transition_log[i];
      EXPECT_EQ(e.run_id, f.run_id);
      EXPECT_EQ(e.task_run_id, f.task_run_id);
      EXPECT_EQ(e.from_state, f.from_state);
      EXPECT_EQ(e.to_state, f.to_state);
      EXPECT_EQ(e.transition_kind, f.transition_kind);
    }
    // Only the number of applied tokens is compared, not which tokens they are.
    EXPECT_EQ(x.applied_tokens.size(), y.applied_tokens.size());
  }
};

// Sends set_flow_state payloads in three groups: ones the direct path should answer, ones it must
// hand to the general parser, and malformed ones. It then checks that ordinary transitions still
// agree.
TEST_F(DirectVsGeneral, FlowTransitions) {
  // upper is F in capitals, used as run_id, and simple is F without hyphens, used as a token; the
  // case using both, padded with white space, is still expected to be answered directly.
  const std::string upper = "6F1C2B1E-8C3B-4A8E-9D55-0B5A1F6F1C01";
  const std::string simple = "6f1c2b1e8c3b4a8e9d550b5a1f6f1c01";
  // Order matters: the first tok(1) call moves F past version 0, so the repeated tok(1) meets an
  // applied token and the expected_version 0 after it no longer matches.
  run({
      {"register_flow", R"({"id":")" + F + R"(","name":"f","state":"RUNNING","version":0})",
       true},
      // Applied, replayed, refused three ways.
      {"set_flow_state", flow_req("PAUSED", tok(1)), true},
      {"set_flow_state", flow_req("PAUSED", tok(1)), true},
      {"set_flow_state", flow_req("RUNNING", tok(2), R"(,"expected_version":0)"), true},
      {"set_flow_state", flow_req("SCHEDULED", tok(3)), true},
      {"set_flow_state", R"({"run_id":")" + F2 + R"(","to_state":"RUNNING","transition_token":")" +
                             tok(4) + R"(","transition_kind":"k"})",
       true},
      {"set_flow_state", flow_req("RUNNING", tok(5), R"(,"expected_version":1)"), true},
      {"set_flow_state", flow_req("PAUSED", tok(6), R"(,"expected_version":null)"), true},
      // Other UUID forms, white space between every token, the zero token.
      {"set_flow_state", R"({"run_id":"{)" + F + R"(}","to_state":"RUNNING","transition_token":"urn:uuid:)" +
                             tok(7) + R"(","transition_kind":"k"})",
       true},
      {"set_flow_state", " \n{ \"run_id\" :\t\"" + upper + "\" , \"to_state\" : \"PAUSED\" ,"
                         "\"transition_token\":\"" + simple + "\",\r\"transition_kind\":\"k\" }\n",
       true},
      {"set_flow_state", flow_req("RUNNING", "00000000-0000-0000-0000-000000000000"), true},
      {"set_flow_state", flow_req("PAUSED", "00000000-0000-0000-0000-000000000000"), true},
      // Anything unusual goes the general way: escapes, repeated keys (the
      // last wins), other number forms, other types, extra and nested keys,
      // the state as a map, the array form.
      {"set_flow_state", R"({"run_id":")" + F + R"(","to_state":"PAUSED","transition_token":")" +
                             tok(8) + R"(","transition_kind":"a\"b\u00e9\n"})",
       false},
      {"set_flow_state", flow_req("PAUSED", tok(9), R"(,"to_state":"RUNNING")"), false},
      {"set_flow_state", flow_req("PAUSED", tok(10), R"(,"expected_version":3.0)"), false},
      {"set_flow_state", flow_req("PAUSED", tok(10), R"(,"expected_version":-1)"), false},
      {"set_flow_state", flow_req("PAUSED", tok(10), R"(,"expected_version":1e0)"), false},
      {"set_flow_state", flow_req("PAUSED", tok(10), R"(,"expected_version":"3")"), false},
      {"set_flow_state",
       flow_req("PAUSED", tok(10), R"(,"expected_version":18446744073709551616)"), false},
      {"set_flow_state", flow_req("PAUSED", tok(10), R"(,"expected_version":007)"), false},
      {"set_flow_state", flow_req("PAUSED", tok(10), R"(,"expected_version":true)"), false},
      {"set_flow_state", flow_req("PAUSED", tok(10), R"(,"extra":[1,2])"), false},
      {"set_flow_state", flow_req("PAUSED", tok(11), R"(,"extra":1)"), false},
      {"set_flow_state", R"({"request":)" + flow_req("PAUSED", tok(12)) + "}", false},
      {"set_flow_state", R"({"run_id":")" + F + R"(","to_state":{"RUNNING":null},"transition_token":")" +
                             tok(13) + R"(","transition_kind":"k"})",
       false},
      {"set_flow_state", "[\"" + F + "\",\"PAUSED\",null,\"" + tok(14) + "\",\"k\"]", false},
      {"set_flow_state", flow_req("running", tok(15)), false},
      {"set_flow_state", flow_req("RUNNING", "{" + tok(15)), false},
      {"set_flow_state", flow_req("RUNNING", tok(15).substr(1)), false},
      {"set_flow_state", R"({"run_id":5,"to_state":"RUNNING","transition_token":")" + tok(15) +
                             R"(","transition_kind":"k"})",
       false},
      {"set_flow_state", R"({"run_id":")" + F + R"(","to_state":"RUNNING","transition_token":")" +
                             tok(15) + R"(","transition_kind":null})",
       false},
      {"set_flow_state", R"({"run_id":")" + F + R"(","to_state":"RUNNING","transition_token":")" +
                             tok(15) + R"("})",
       false},
      // Malformed at several places.
      {"set_flow_state", "", false},
      {"set_flow_state", "  \t", false},
      {"set_flow_state", "null", false},
      {"set_flow_state", "{", false},
      {"set_flow_state", R"({"run_id")", false},
      {"set_flow_state", R"({"run_id":)", false},
      {"set_flow_state", R"({"run_id":")" + F, false},
      {"set_flow_state", R"({"run_id":")" + F + "\"", false},
      {"set_flow_state", flow_req("RUNNING", tok(15)) + "x", false},
      {"set_flow_state", flow_req("RUNNING", tok(15), ","), false},
      {"set_flow_state", flow_req("RUNNING", tok(15), R"(,"n":nul)"), false},
      {"set_flow_state", R"({"run_id":")" + F + "\x01\"}", false},
      {"set_flow_state", R"({"run_id":")" + F + "\xFF\"}", false},
      {"set_flow_state", R"({run_id:1})", false},
      // Still in step after all of that.
      {"set_flow_state", flow_req("RUNNING", tok(16)), true},
      {"set_flow_state", flow_req("COMPLETED", tok(17)), true},
      {"set_flow_state", flow_req("RUNNING", tok(18)), true},
  });
  // Runs after every reply matched, confirming that declined and malformed calls left both engines
  // with the same records.
  expect_same_state();
}

// Covers set_task_state before and after its task exists, and registrations that go direct or
// general depending on escapes and number ranges. In register_flow, depth 4294967295, the largest
// 32-bit value, goes direct while 4294967296 and a null depth do not.
TEST_F(DirectVsGeneral, TaskTransitionsAndRegistrations) {
  // Task T names flow F, which this test never registers, yet its registration is still expected
  // to go the direct way.
  const std::string task = R"({"id":")" + T + R"(","flow_run_id":")" + F +
                           R"(","task_key":"extract","state":"PENDING","version":0})";
  // tok(1) is sent before registration, twice after it, and again after the re-registrations, so
  // each reply rests on what both paths keep in the token set.
  run({
      {"set_task_state", task_req("RUNNING", tok(1)), true},  // no such task yet
      {"register_task", task, true},
      {"set_task_state", task_req("RUNNING", tok(1)), true},
      {"set_task_state", task_req("RUNNING", tok(1)), true},
      {"set_task_state", task_req("PAUSED", tok(2), R"(,"expected_version":0)"), true},
      {"set_task_state", task_req("PENDING", tok(3)), true},
      {"set_task_state", task_req("PAUSED", tok(4), R"(,"expected_version":1)"), true},
      {"set_task_state", task_req("RUNNING", tok(5), R"(,"expected_version":1.5)"), false},
      {"set_task_state", R"({"request":)" + task_req("RUNNING", tok(6)) + "}", false},
      {"set_task_state", "{}", false},
      // Registration replaces the record; the token set keeps its tokens.
      {"register_task", R"({"id":")" + T + R"(","flow_run_id":")" + F +
                            R"(","task_key":"é\/x","state":"RUNNING","version":18446744073709551615})",
       false},
      {"register_task", R"({"id":")" + T + R"(","flow_run_id":")" + F +
                            R"(","task_key":"é","state":"RUNNING","version":18446744073709551615})",
       true},
      {"set_task_state", task_req("COMPLETED", tok(7)), true},  // version wraps to 0
      {"set_task_state", task_req("RUNNING", tok(1)), true},
      {"register_task", R"({"id":")" + T + R"(","flow_run_id":")" + F +
                            R"(","task_key":"k","state":"PENDING","version":-1})",
       false},
      {"register_task", R"({"id":")" + T + R"(","task_key":"k","state":"PENDING","version":1})",
       false},
      {"register_task", "5", false},
      // A flow run with every field, and its faults.
      {"register_flow", R"({"id":")" + F2 + R"(","name":"g","state":"SCHEDULED","version":3,)"
                        R"("parent_flow_run_id":"{)" + F + R"(}","parent_task_run_id":null,)"
                        R"("root_flow_run_id":")" + F + R"(","execution_mode":"sub","depth":4294967295})",
       true},
      {"register_flow", R"({"id":")" + F2 + R"(","name":"g","state":"SCHEDULED","version":3,"depth":4294967296})",
       false},
      {"register_flow", R"({"id":")" + F2 + R"(","name":"g","state":"SCHEDULED","version":3,"depth":null})",
       false},
      {"register_flow", R"({"id":")" + F2 + R"(","name":"g","state":"PENDING","version":4,"execution_mode":null,"parent_flow_run_id":""})",
       false},
      {"register_flow", R"({"id":")" + F2 + R"(","name":"g","state":"PENDING","version":4,"execution_mode":null})",
       true},
      {"register_flow", R"({"id":")" + F2 + R"(","name":"g","state":"PENDING"})", false},
  });
  // Checks that the largest-version re-registration and the transitions after it left both engines
  // with the same task version.
  expect_same_state();
}

// Every position of valid payloads cut, dropped or overwritten with a byte
// that matters to a reader: whatever either path makes of it, both agree.
TEST_F(DirectVsGeneral, DamagedPayloads) {
  // Both records are registered before any damage, so damaged set_* requests act on existing runs
  // and damaged registrations overwrite them.
  const std::string task = R"({"id":")" + T + R"(","flow_run_id":")" + F +
                           R"(","task_key":"k","state":"RUNNING","version":0})";
  // The null parent and the depth put optional fields within reach of the damage loop.
  const std::string flow = R"({"id":")" + F + R"(","name":"f","state":"RUNNING","version":0,)"
                           R"("parent_flow_run_id":null,"depth":7})";
  // Sent through run() so these two registrations are also checked for going the direct way.
  run({{"register_flow", flow, true}, {"register_task", task, true}});
  struct Base { std::string op, payload; };
  // Valid payloads to damage; expected_version 12 and null give the loop a number and a null to
  // hit.
  const std::vector<Base> bases = {
      {"set_flow_state", flow_req("PAUSED", tok(1), R"(,"expected_version":12)")},
      {"set_task_state", task_req("PAUSED", tok(2), R"(,"expected_version":null)")},
      {"register_task", task},
      {"register_flow", flow},
  };
  // Each of these bytes is written over every position of every base payload in turn.
  const std::string bytes = "\\\",}]{[: 0-.eE1nx\x01\x7f\xC3";
  std::vector<Case> cases;
  // Replacement tokens start at tok(101), so none repeats tok(1) or tok(2) from the bases.
  int token = 100;
  for (const Base& b : bases) {
    // Each position gives one cut, one deletion and one case per replacement byte, 22 in all, so a
    // 100-byte base yields 2200 cases.
    for (size_t i = 0; i < b.payload.size(); ++i) {
      // The cut keeps the bytes before i, from the empty payload up to one byte short.
      cases.push_back({b.op, b.payload.substr(0, i), false});
      // Drops exactly byte i and keeps everything else.
      cases.push_back({b.op, b.payload.substr(0, i) + b.payload.substr(i + 1), false});
      for (char c : bytes) {
        std::string damaged = b.payload;
        damaged[i] = c;
        cases.push_back({b.op, damaged, false});
      }
    }
  }
  // Unlike run(), this loop checks no routing, only matching replies; ASSERT_EQ stops at the first
  // mismatch so one failing payload is reported.
  for (Case& c : cases) {
    // A fresh token each, so that transitions keep being applied.
    size_t at = c.payload.find(tok(1));
    if (at == std::string::npos) at = c.payload.find(tok(2));
    if (at != std::string::npos) c.payload.replace(at, 36, tok(++token));
    uint64_t a = direct_engine;
    char* reply = direct_control(a, c.op.c_str(), c.payload.c_str());
    std::string got = reply ? take(reply)
                            : take(tarnvale_control(a, c.op.c_str(), c.payload.c_str()));
    ASSERT_EQ(got, control_text(general_engine, c.op.c_str(), c.payload.c_str()))
        << c.op << " " << c.payload;
  }
  expect_same_state();
}

// On a handle no engine holds, a well-formed payload is still answered directly, and its handle
// error must match the general path's. A malformed one is still declined, so payload checks come
// before the handle.
TEST_F(DirectVsGeneral, HandleFaultsComeAfterThePayload) {
  const std::string good = flow_req("RUNNING", tok(1));
  // 0xFFFFFFFFFF lies far above any handle these tests create, so both paths look up an unknown
  // handle.
  run({{"set_flow_state", good, true}, {"set_flow_state", "{", false}}, 0xFFFFFFFFFFull);
  // Handle 0 likewise gets a direct reply equal to the general path's.
  char* reply = direct_control(0, "set_flow_state", good.c_str());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(take(reply), control_text(0, "set_flow_state", good.c_str()));
  // A null payload or op makes direct_control decline instead of answering.
  EXPECT_EQ(direct_control(0, "set_flow_state", nullptr), nullptr);
  EXPECT_EQ(direct_control(0, nullptr, good.c_str()), nullptr);
  // A persist operation is outside the direct path even on a live engine.
  EXPECT_EQ(direct_control(direct_engine, "set_flow_state_persist", good.c_str()), nullptr);
}

// Marks both engines broken, then checks that a registration is still answered directly with the
// same reply the general path gives.
TEST_F(DirectVsGeneral, BrokenEngineLock) {
  for (uint64_t h : {direct_engine, general_engine}) {
    auto engine = lookup_engine(h);
    ASSERT_TRUE(engine);
    // The guard ends with each loop pass, so run() finds both locks free.
    std::lock_guard<std::mutex> hold((*engine)->lock);
    (*engine)->broken = true;
  }
  run({{"register_task", R"({"id":")" + T + R"(","flow_run_id":")" + F +
                             R"(","task_key":"k","state":"PENDING","version":1})",
        true}});
}

// The texts hold quotes, backslashes, control characters, a NUL, bytes above 0x7f and a 300-byte
// run, so escaping must agree exactly with json::write.
TEST(ReplyWriter, WritesAsTheJsonWriter) {
  // The length-3 constructor keeps the leading NUL, where a plain literal would yield an empty
  // string.
  const std::string texts[] = {"", "plain", "q\"b\\s", "\b\f\n\r\t", std::string("\x00\x01\x1f", 3),
                               "\x7f \xC3\xA9 \xF0\x9F\x98\x80", std::string(300, 'x')};
  for (const std::string& text : texts) {
    // 18446744073709551615 is the largest uint64_t, so both writers must print it in full.
    char* reply = ReplyWriter()
                      .text("a", text)
                      .boolean("b", false)
                      .boolean("c", true)
                      .number("d", 18446744073709551615u)
                      .number("e", 0)
                      .release();
    EXPECT_EQ(take(reply),
              json::write(json::Object{{"a", text},
                                       {"b", false},
                                       {"c", true},
                                       {"d", uint64_t{18446744073709551615u}},
                                       {"e", 0}}));
  }
  // With no fields added ReplyWriter still yields an empty object.
  EXPECT_EQ(take(ReplyWriter().release()), "{}");
}

// A context freed while a call still holds it lives until that call lets
// go; handles in the same part of the registry stay apart.
TEST(Registry, LastReferenceDestroysTheContext) {
  uint64_t h = tarnvale_engine_new();
  std::vector<uint64_t> neighbours;
  // The 130 extra handles must each resolve after h is freed and stop resolving only when freed
  // themselves.
  for (int i = 0; i < 130; ++i) neighbours.push_back(tarnvale_engine_new());
  // A strong reference taken before the free, as a call in progress would hold.
  auto held = lookup_engine(h);
  ASSERT_TRUE(held);
  std::weak_ptr<GuardedEngine> watch = *held;
  tarnvale_engine_free(h);
  // Once freed, the handle no longer resolves and the error names its number.
  EXPECT_EQ(lookup_engine(h).error(), "unknown engine handle " + std::to_string(h));
  // The engine is still alive because held owns it.
  ASSERT_FALSE(watch.expired());
  {
    // The context stays usable under its lock after its handle is gone.
    std::lock_guard<std::mutex> hold((*held)->lock);
    upsert_flow((*held)->context.run_engine, FlowRun{});
  }
  // Dropping held releases the last reference, destroying the engine and expiring watch.
  held->reset();
  EXPECT_TRUE(watch.expired());
  for (uint64_t n : neighbours) {
    EXPECT_TRUE(lookup_engine(n)) << n;
    tarnvale_engine_free(n);
    EXPECT_FALSE(lookup_engine(n)) << n;
  }
  // Handle 0 gets an invalid-handle message, distinct from the unknown-handle one.
  EXPECT_EQ(lookup_engine(0).error(), "invalid engine handle 0");
}

}  // namespace
}  // namespace tarnvale
