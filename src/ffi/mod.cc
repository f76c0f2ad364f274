#include "ffi/mod.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>

#include "deployment_ops/scheduler.h"
#include "ffi/direct.h"
#include "ffi/dispatchers.h"
#include "json/json.h"
#include "tarnvale.h"
#include "ui_read/ui_read.h"
#include "utf8/utf8.h"

namespace tarnvale {
namespace {

std::atomic<uint64_t> NEXT_ENGINE_ID{1};

struct SchedulerEntry {
  std::shared_ptr<SchedulerSignals> signals;
  std::thread join_handle;
};

struct SchedulerRegistry {
  std::mutex lock;
  std::unordered_map<uint64_t, SchedulerEntry> map;
};

// Made on first use and never destroyed: a scheduler thread may still run
// at process exit, and destroying a joinable thread would end the process.
SchedulerRegistry& SCHEDULERS() {
  static SchedulerRegistry* registry = new SchedulerRegistry;
  return *registry;
}

// Raises the flag and waits; the caller holds SCHEDULERS. The raise wakes a
// sleeping thread, so the wait lasts at most one running cycle.
void stop_entry_locked(SchedulerRegistry& reg, uint64_t handle) {
  auto it = reg.map.find(handle);
  if (it == reg.map.end()) return;
  SchedulerEntry entry = std::move(it->second);
  reg.map.erase(it);
  raise_scheduler_stop(*entry.signals);
  if (entry.join_handle.joinable()) entry.join_handle.join();
}

// Joins the threads that ended by themselves (engine gone, or its lock
// broken), whose stacks would otherwise stay mapped until their handle's
// next stop. The caller holds SCHEDULERS.
void reap_ended_locked(SchedulerRegistry& reg) {
  for (auto it = reg.map.begin(); it != reg.map.end();) {
    SchedulerEntry& entry = it->second;
    if (!entry.signals->ended.load()) {
      ++it;
      continue;
    }
    if (entry.join_handle.joinable()) entry.join_handle.join();
    it = reg.map.erase(it);
  }
}

const std::unordered_map<std::string_view, Dispatcher>& exact_routes() {
  static const auto* routes = [] {
    auto* m = new std::unordered_map<std::string_view, Dispatcher>;
    for (std::string_view op :
         {"bind_db", "register_flow", "register_task", "set_flow_state", "set_task_state",
          "apply_flow_checkpoint", "apply_task_checkpoint", "create_flow_run_persist",
          "create_task_run_persist", "save_flow_manifest_persist", "set_flow_state_persist",
          "set_task_state_persist", "set_flow_states_persist_batch",
          "set_task_states_persist_batch"}) {
      m->emplace(op, &dispatch_fsm_op);
    }
    for (std::string_view op :
         {"deployment_create", "deployment_update", "deployment_get_run",
          "deployment_trigger_run", "deployment_claim_next", "deployment_claim_next_wait",
          "deployment_attach_flow_run", "deployment_mark_run_started",
          "deployment_mark_run_finished", "deployment_cancel_by_parent_flow",
          "deployment_worker_heartbeat", "deployment_reap_stale_workers",
          "deployment_reclaim_expired", "deployment_tick_schedules",
          "deployment_maintenance", "task_tick_gate_tasks"}) {
      m->emplace(op, &dispatch_deployment_op);
    }
    return m;
  }();
  return *routes;
}

// A reply buffer for the host. A text holding a NUL byte goes out empty.
char* to_c_string(const std::string& text) {
  size_t n = std::memchr(text.data(), '\0', text.size()) ? 0 : text.size();
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return out;
}

// What the host gets when not even a reply buffer can be had; never freed.
char kOutOfMemoryReply[] =
    "{\"ok\":false,\"error\":{\"code\":\"ffi\",\"message\":\"out of memory\"}}";

std::string internal_error_text(const std::exception* e) {
  std::string text = "internal error";
  if (e) {
    text += ": ";
    text += e->what();
  }
  return text;
}

}  // namespace

char* hand_over(const std::string& text) {
  char* out = to_c_string(text);
  return out ? out : kOutOfMemoryReply;
}

void stop_scheduler(uint64_t handle) {
  if (handle == 0) return;
  SchedulerRegistry& reg = SCHEDULERS();
  std::lock_guard<std::mutex> hold(reg.lock);
  reap_ended_locked(reg);
  stop_entry_locked(reg, handle);
}

Result<std::string_view> checked_view_from_c(const char* p) {
  if (!p) return Err("received null pointer");
  std::string_view bytes(p);
  if (auto st = utf8::validate(bytes); !st) return std::unexpected(st.error());
  return bytes;
}

Result<std::string> string_from_c(const char* p) {
  auto view = checked_view_from_c(p);
  if (!view) return std::unexpected(view.error());
  return std::string(*view);
}

std::string ffi_envelope(std::string_view message) {
  std::string out = "{\"ok\":false,\"error\":{\"code\":\"ffi\",\"message\":\"";
  json::escape_string_body(out, message);
  out += "\"}}";
  return out;
}

std::string dispatch_envelope(std::string_view text) {
  return json::write(json::Object{
      {"error", json::Object{{"code", "dispatch"}, {"message", std::string(text)}}},
      {"ok", false}});
}

std::string query_envelope(std::string_view message) {
  std::string out = "{\"error\":\"";
  json::escape_string_body(out, message);
  out += "\"}";
  return out;
}

ControlResult route_control(EngineContext& ctx, std::string_view op,
                            const json::Value& payload) {
  const auto& routes = exact_routes();
  if (auto it = routes.find(op); it != routes.end()) return it->second(ctx, op, payload);
  if (op.starts_with("gcl_")) return dispatch_gcl_op(ctx, op, payload);
  if (op == "list_contributing_children" || op == "resolve_flow_terminal_state") {
    return dispatch_flow_terminal_op(ctx, op, payload);
  }
  return Err(unknown_op_text(op));
}

std::string control_text(uint64_t handle, const char* op_c, const char* payload_c) {
  // The host's strings outlive the call, so checked views serve as the
  // owned copies would.
  auto op = checked_view_from_c(op_c);
  if (!op) return ffi_envelope(op.error());
  auto payload_text = checked_view_from_c(payload_c);
  if (!payload_text) return ffi_envelope(payload_text.error());

  json::Value payload = json::Object{};
  if (!utf8::trim_unicode_whitespace(*payload_text).empty()) {
    auto parsed = json::parse(*payload_text);
    if (!parsed) return ffi_envelope(parsed.error());
    payload = std::move(*parsed);
  }

  auto engine = lookup_engine(handle);
  if (!engine) return ffi_envelope(engine.error());

  std::lock_guard<std::mutex> hold((*engine)->lock);
  if ((*engine)->broken) return ffi_envelope("engine context poisoned");
  ControlResult result = route_control((*engine)->context, *op, payload);
  if (!result) return dispatch_envelope(result.error());
  return json::write(*result);
}

std::string query_text(const char* db_path_c, const char* kind_c, const char* params_c) {
  auto db_path = string_from_c(db_path_c);
  if (!db_path) return query_envelope(db_path.error());
  auto kind = string_from_c(kind_c);
  if (!kind) return query_envelope(kind.error());
  auto params = string_from_c(params_c);
  if (!params) return query_envelope(params.error());
  auto answer = run_ui_query(*db_path, *kind, *params);
  if (!answer) return query_envelope(answer.error());
  return std::move(*answer);
}

}  // namespace tarnvale

using namespace tarnvale;

extern "C" {

uint64_t tarnvale_engine_new(void) {
  uint64_t handle = NEXT_ENGINE_ID.fetch_add(1);
  try {
    register_engine(handle, std::make_shared<GuardedEngine>());
  } catch (...) {
    // Out of memory: the handle is spent but never registered, so every
    // call on it answers "unknown engine handle".
  }
  return handle;
}

void tarnvale_engine_free(uint64_t handle) {
  if (handle == 0) return;
  try {
    stop_scheduler(handle);
    unregister_engine(handle);
  } catch (...) {
  }
}

char* tarnvale_control(uint64_t handle, const char* op, const char* payload_json) {
  try {
    if (char* reply = direct_control(handle, op, payload_json)) return reply;
    return hand_over(control_text(handle, op, payload_json));
  } catch (const std::exception& e) {
    try {
      return hand_over(ffi_envelope(internal_error_text(&e)));
    } catch (...) {
    }
  } catch (...) {
    try {
      return hand_over(ffi_envelope(internal_error_text(nullptr)));
    } catch (...) {
    }
  }
  return kOutOfMemoryReply;
}

char* tarnvale_query(const char* db_path, const char* kind, const char* params_json) {
  try {
    return hand_over(query_text(db_path, kind, params_json));
  } catch (const std::exception& e) {
    try {
      return hand_over(query_envelope(internal_error_text(&e)));
    } catch (...) {
    }
  } catch (...) {
    try {
      return hand_over(query_envelope(internal_error_text(nullptr)));
    } catch (...) {
    }
  }
  return kOutOfMemoryReply;
}

void tarnvale_free_string(char* text) {
  if (!text || text == kOutOfMemoryReply) return;
  std::free(text);
}

bool tarnvale_deployment_scheduler_start(uint64_t handle, uint64_t interval_ms,
                                         int64_t stale_after_seconds) {
  if (handle == 0) return false;
  uint64_t interval = clamp_scheduler_interval(interval_ms);
  int64_t stale = clamp_scheduler_stale(stale_after_seconds);
  try {
    SchedulerRegistry& reg = SCHEDULERS();
    // Stop, spawn and record under one hold, so two overlapping starts for
    // one handle can never leave a thread running without its entry.
    std::lock_guard<std::mutex> hold(reg.lock);
    reap_ended_locked(reg);
    stop_entry_locked(reg, handle);
    // The entry is made before the thread, so a failed insert never leaves
    // a joinable thread behind to be destroyed.
    auto signals = std::make_shared<SchedulerSignals>();
    auto slot = reg.map.emplace(handle, SchedulerEntry{signals, std::thread()}).first;
    try {
      slot->second.join_handle =
          std::thread(deployment_scheduler_loop, std::move(signals), interval, handle, stale);
    } catch (...) {
      reg.map.erase(slot);
      throw;
    }
    return true;
  } catch (...) {
    // The system refused a thread: nothing runs, so nothing is recorded.
    return false;
  }
}

void tarnvale_deployment_scheduler_stop(uint64_t handle) {
  try {
    stop_scheduler(handle);
  } catch (...) {
  }
}

}  // extern "C"
