/* An example host: drives one engine through the C interface, persists a
 * flow run with its tasks to an SQLite file it owns, and reads it back.
 * Usage: example_host [database-file]  (default: example.db in /tmp) */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarnvale.h"

/* Every reply is printed after a label padded to 34 columns, then released through
   tarnvale_free_string, so no reply passed here may be used afterwards. */
static void show(const char* what, char* reply) {
  printf("%-34s %s\n", what, reply);
  tarnvale_free_string(reply);
}

static void control(uint64_t engine, const char* op, const char* payload) {
  show(op, tarnvale_control(engine, op, payload));
}

/* The host owns the schema of the run tables. */
static const char* kSchema =
    "CREATE TABLE IF NOT EXISTS flow_runs (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE, name TEXT NOT NULL, state TEXT NOT NULL,"
    " version INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
    " parent_flow_run_id TEXT, parent_task_run_id TEXT, root_flow_run_id TEXT,"
    " execution_mode TEXT, depth INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS task_runs (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE, flow_run_id TEXT NOT NULL, task_name TEXT NOT NULL,"
    " planned_node_id TEXT, state TEXT NOT NULL, version INTEGER NOT NULL,"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, kind TEXT,"
    " child_flow_run_id TEXT, child_deployment_run_id TEXT, gate_open_at TEXT);"
    "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " event_id TEXT NOT NULL UNIQUE, run_id TEXT NOT NULL, task_run_id TEXT,"
    " from_state TEXT, to_state TEXT, event_type TEXT, kind TEXT, data TEXT,"
    " timestamp TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS logs (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE, flow_run_id TEXT NOT NULL, task_run_id TEXT,"
    " level TEXT, message TEXT, timestamp TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS artifacts (id TEXT PRIMARY KEY NOT NULL,"
    " flow_run_id TEXT NOT NULL, task_run_id TEXT, artifact_type TEXT, key TEXT,"
    " summary TEXT, created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS dag_manifests (flow_run_id TEXT PRIMARY KEY NOT NULL,"
    " manifest_json TEXT, forecast_json TEXT, warnings_json TEXT,"
    " fallback_required INTEGER, source TEXT, updated_at TEXT);"
    "CREATE TABLE IF NOT EXISTS deployments (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " flow_name TEXT NOT NULL, entrypoint TEXT, path TEXT, default_parameters TEXT NOT NULL,"
    " paused INTEGER NOT NULL, concurrency_limit INTEGER, collision_strategy TEXT,"
    " schedule_interval_seconds INTEGER, schedule_cron TEXT, schedule_rrule TEXT,"
    " schedule_next_run_at TEXT, schedule_enabled INTEGER NOT NULL, work_pool_id TEXT,"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS deployment_runs (id TEXT PRIMARY KEY,"
    " deployment_id TEXT NOT NULL, status TEXT NOT NULL, requested_parameters TEXT NOT NULL,"
    " resolved_parameters TEXT NOT NULL, idempotency_key TEXT, worker_name TEXT,"
    " lease_until TEXT, flow_run_id TEXT, error TEXT, parent_flow_run_id TEXT,"
    " parent_task_run_id TEXT, parent_deployment_run_id TEXT, created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL, started_at TEXT, finished_at TEXT);"
    "CREATE TABLE IF NOT EXISTS workers (name TEXT PRIMARY KEY, last_heartbeat TEXT,"
    " status TEXT, updated_at TEXT, work_pool_id TEXT);"
    "CREATE TABLE IF NOT EXISTS work_pools (id TEXT PRIMARY KEY, paused INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO work_pools(id, paused) VALUES('default-process-pool', 0);";

/* Returns 1 on success and 0 on failure; the message comes from the exec error if there is one,
   and otherwise from the connection. */
static int create_schema(const char* path) {
  sqlite3* db = NULL;
  char* err = NULL;
  int rc = sqlite3_open(path, &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, NULL, NULL, &err);
  if (rc != SQLITE_OK) fprintf(stderr, "schema: %s\n", err ? err : sqlite3_errmsg(db));
  sqlite3_free(err);
  /* The handle is closed even when the open or exec fails, and sqlite3_free is given err whether
     or not exec set it. */
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

/* Each macro expands to a quoted JSON string, quotes included, so it can be joined to literal text
   by adjacent string literals. */
#define FLOW "\"6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01\""
#define TASK_A "\"7a2d3c4f-1b2c-4d3e-8f40-5a6b7c8d9e02\""
#define TASK_B "\"7a2d3c4f-1b2c-4d3e-8f40-5a6b7c8d9e03\""

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/tmp/tarnvale-example.db";
  /* Deleting the file first means the schema is created fresh and no rows from an earlier run
     remain; the return value of remove is ignored. */
  remove(path);
  if (!create_schema(path)) return 1;

  /* The engine is a plain 64-bit handle, passed to every later control call and released by
     tarnvale_engine_free at the end. */
  uint64_t engine = tarnvale_engine_new();
  printf("engine handle                      %llu\n", (unsigned long long)engine);

  puts("-- in memory");
  control(engine, "register_flow",
          "{\"id\":" FLOW ",\"name\":\"etl\",\"state\":\"SCHEDULED\",\"version\":0}");
  /* The request carries the run's version (0) and a transition token, and the same request is sent
     twice in a row, so the two replies can be compared. */
  control(engine, "set_flow_state",
          "{\"run_id\":" FLOW ",\"to_state\":\"PENDING\",\"expected_version\":0,"
          "\"transition_token\":\"00000000-0000-4000-8000-000000000001\","
          "\"transition_kind\":\"schedule\"}");
  control(engine, "set_flow_state",
          "{\"run_id\":" FLOW ",\"to_state\":\"PENDING\",\"expected_version\":0,"
          "\"transition_token\":\"00000000-0000-4000-8000-000000000001\","
          "\"transition_kind\":\"schedule\"}");
  /* A new token, but expected_version is still 0 even though a PENDING transition was sent above. */
  control(engine, "set_flow_state",
          "{\"run_id\":" FLOW ",\"to_state\":\"RUNNING\",\"expected_version\":0,"
          "\"transition_token\":\"00000000-0000-4000-8000-000000000002\","
          "\"transition_kind\":\"start\"}");
  /* These three show the replies for a run id that is not a UUID, an unknown operation name, and
     handle 0, which tarnvale_engine_new did not return. */
  control(engine, "set_flow_state", "{\"run_id\":\"not-a-uuid\"}");
  control(engine, "no_such_op", "{}");
  control(0, "register_flow", "{}");

  puts("-- persisted to SQLite");
  char bind[1024];
  snprintf(bind, sizeof bind, "{\"db_path\":\"%s\"}", path);
  /* The persisting operations below run only after the engine is bound to the file whose schema
     create_schema wrote. */
  control(engine, "bind_db", bind);
  control(engine, "create_flow_run_persist",
          "{\"run\":{\"id\":" FLOW ",\"name\":\"etl\",\"state\":\"PENDING\",\"version\":1}}");
  control(engine, "create_task_run_persist",
          "{\"task\":{\"id\":" TASK_A ",\"flow_run_id\":" FLOW
          ",\"task_key\":\"extract\",\"state\":\"PENDING\",\"version\":0}}");
  control(engine, "create_task_run_persist",
          "{\"task\":{\"id\":" TASK_B ",\"flow_run_id\":" FLOW
          ",\"task_key\":\"load\",\"state\":\"PENDING\",\"version\":0}}");
  /* expected_version 1 matches the version given in create_flow_run_persist above. */
  control(engine, "set_flow_state_persist",
          "{\"run_id\":" FLOW ",\"to_state\":\"RUNNING\",\"expected_version\":1,"
          "\"transition_token\":\"00000000-0000-4000-8000-000000000003\","
          "\"transition_kind\":\"start\"}");
  /* Both of TASK_A's transitions go in one batch, started before completed, and only the
     completion carries data. */
  control(engine, "set_task_states_persist_batch",
          "{\"items\":["
          "{\"event_type\":\"task_started\",\"request\":{\"task_run_id\":" TASK_A
          ",\"to_state\":\"RUNNING\",\"transition_token\":\"00000000-0000-4000-8000-000000000004\","
          "\"transition_kind\":\"run\"}},"
          "{\"event_type\":\"task_completed\",\"data\":{\"rows\":42},\"request\":{\"task_run_id\":" TASK_A
          ",\"to_state\":\"COMPLETED\",\"transition_token\":\"00000000-0000-4000-8000-000000000005\","
          "\"transition_kind\":\"finish\"}}]}");
  control(engine, "set_task_state_persist",
          "{\"event_type\":\"task_started\",\"request\":{\"task_run_id\":" TASK_B
          ",\"to_state\":\"RUNNING\",\"transition_token\":\"00000000-0000-4000-8000-000000000006\","
          "\"transition_kind\":\"run\"}}");
  control(engine, "set_task_state_persist",
          "{\"event_type\":\"task_failed\",\"data\":{\"error\":\"disk full\"},\"request\":{"
          "\"task_run_id\":" TASK_B ",\"to_state\":\"FAILED\","
          "\"transition_token\":\"00000000-0000-4000-8000-000000000007\","
          "\"transition_kind\":\"finish\"}}");
  /* Called after both tasks are finished, one COMPLETED and one FAILED. */
  control(engine, "resolve_flow_terminal_state", "{\"flow_run_id\":" FLOW "}");

  puts("-- read back through tarnvale_query");
  /* tarnvale_query takes the database path rather than the engine, so these reads see only what
     was written to the file. */
  show("logs", tarnvale_query(path, "logs", "{\"flow_run_id\":" FLOW ",\"limit\":10}"));
  show("events", tarnvale_query(path, "events", "{\"flow_run_id\":" FLOW ",\"limit\":10}"));
  show("task_runs", tarnvale_query(path, "task_runs", "{\"flow_run_id\":" FLOW "}"));
  show("flow_run_detail", tarnvale_query(path, "flow_run_detail", "{\"flow_run_id\":" FLOW "}"));

  puts("-- concurrency limits");
  control(engine, "gcl_upsert", "{\"name\":\"db-pool\",\"limit\":1}");
  /* db-pool allows one holder, so worker-2's request below comes while worker-1 still holds its
     60-second lease. */
  control(engine, "gcl_acquire",
          "{\"names\":\"db-pool\",\"holder_id\":\"worker-1\",\"lease_duration\":60}");
  control(engine, "gcl_acquire", "{\"names\":\"db-pool\",\"holder_id\":\"worker-2\"}");
  control(engine, "gcl_release_by_holders", "{\"holder_ids\":[\"worker-1\"]}");
  control(engine, "gcl_get", "{\"name\":\"db-pool\"}");

  puts("-- deployments");
  control(engine, "deployment_create",
          "{\"name\":\"nightly-etl\",\"flow_name\":\"etl\",\"default_parameters\":{\"day\":\"today\"},"
          "\"schedule_cron\":\"0 0 2 * * *\",\"schedule_enabled\":true}");
  /* Differs from the first deployment only in name, parameters, and a third cron field of 25. */
  control(engine, "deployment_create",
          "{\"name\":\"bad\",\"flow_name\":\"etl\",\"schedule_cron\":\"0 0 25 * * *\",\"schedule_enabled\":true}");
  /* The deployment id is needed for a trigger: read it back from a reply. */
  char* created = tarnvale_control(engine, "deployment_create",
                                   "{\"name\":\"nightly-etl\",\"flow_name\":\"etl\"}");
  /* 37 zeroed bytes hold a 36-character UUID plus its terminator; if the key is not found, the id
     stays empty. */
  char deployment_id[37] = {0};
  /* The id is found by searching for the first "id":" in the reply and copying the 36 characters
     after it. */
  const char* at = strstr(created, "\"id\":\"");
  if (at) memcpy(deployment_id, at + 6, 36);
  tarnvale_free_string(created);
  char trigger[256];
  snprintf(trigger, sizeof trigger,
           "{\"deployment_id\":\"%s\",\"parameters\":{\"day\":\"2026-12-01\"},"
           "\"idempotency_key\":\"backfill-1\"}",
           deployment_id);
  control(engine, "deployment_trigger_run", trigger);
  /* The identical request, with the same idempotency key, is sent a second time. */
  control(engine, "deployment_trigger_run", trigger);
  char* claimed = tarnvale_control(engine, "deployment_claim_next",
                                   "{\"worker_name\":\"worker-1\",\"lease_seconds\":60}");
  /* Printed directly instead of through show, because the reply must still be parsed for the run
     id before it is freed. */
  printf("%-34s %s\n", "deployment_claim_next", claimed);
  char run_id[37] = {0};
  at = strstr(claimed, "\"id\":\"");
  if (at) memcpy(run_id, at + 6, 36);
  tarnvale_free_string(claimed);
  char finish[256];
  snprintf(finish, sizeof finish, "{\"deployment_run_id\":\"%s\"}", run_id);
  /* The run is marked started before it is marked finished with COMPLETED. */
  control(engine, "deployment_mark_run_started", finish);
  snprintf(finish, sizeof finish, "{\"deployment_run_id\":\"%s\",\"status\":\"COMPLETED\"}",
           run_id);
  control(engine, "deployment_mark_run_finished", finish);
  control(engine, "deployment_maintenance", "{}");

  /* The background scheduler runs the same cycle every interval. */
  printf("%-34s %s\n", "deployment_scheduler_start",
         tarnvale_deployment_scheduler_start(engine, 100, 120) ? "true" : "false");
  tarnvale_deployment_scheduler_stop(engine);

  /* Freed last, after every call that uses the handle. */
  tarnvale_engine_free(engine);
  return 0;
}
