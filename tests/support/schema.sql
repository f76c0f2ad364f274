-- The host's schema, as the tests create it before the library runs.
-- Columns carry no NOT NULL beyond what the library itself declares, so
-- tests can plant NULLs where a reader must refuse them.

-- ---- run tables ----

CREATE TABLE flow_runs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT UNIQUE,
  name TEXT,
  state TEXT,
  version INTEGER,
  created_at TEXT,
  updated_at TEXT,
  parent_flow_run_id TEXT,
  parent_task_run_id TEXT,
  root_flow_run_id TEXT,
  execution_mode TEXT,
  depth INTEGER
);

CREATE TABLE task_runs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT UNIQUE,
  flow_run_id TEXT,
  task_name TEXT,
  planned_node_id TEXT,
  state TEXT,
  version INTEGER,
  created_at TEXT,
  updated_at TEXT,
  kind TEXT,
  child_flow_run_id TEXT,
  child_deployment_run_id TEXT,
  gate_open_at TEXT,
  contribute_to_flow_state INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX task_runs_flow_run_id ON task_runs(flow_run_id);

CREATE TABLE events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT UNIQUE,
  run_id TEXT,
  task_run_id TEXT,
  from_state TEXT,
  to_state TEXT,
  event_type TEXT,
  kind TEXT,
  data TEXT,
  timestamp TEXT
);
CREATE INDEX events_run_id ON events(run_id);

CREATE TABLE logs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT UNIQUE,
  flow_run_id TEXT,
  task_run_id TEXT,
  level TEXT,
  message TEXT,
  timestamp TEXT
);
CREATE INDEX logs_flow_run_id ON logs(flow_run_id);

CREATE TABLE artifacts (
  id TEXT UNIQUE,
  flow_run_id TEXT,
  task_run_id TEXT,
  artifact_type TEXT,
  key TEXT,
  summary TEXT,
  created_at TEXT
);
CREATE INDEX artifacts_flow_run_id ON artifacts(flow_run_id);
CREATE INDEX artifacts_task_run_id ON artifacts(task_run_id);

CREATE TABLE dag_manifests (
  flow_run_id TEXT UNIQUE,
  manifest_json TEXT,
  forecast_json TEXT,
  warnings_json TEXT,
  fallback_required INTEGER,
  source TEXT,
  updated_at TEXT
);

-- ---- deployment tables ----

CREATE TABLE deployments (
  id TEXT PRIMARY KEY,
  name TEXT,
  flow_name TEXT,
  entrypoint TEXT,
  path TEXT,
  default_parameters TEXT,
  paused INTEGER,
  concurrency_limit INTEGER,
  collision_strategy TEXT,
  schedule_interval_seconds INTEGER,
  schedule_cron TEXT,
  schedule_rrule TEXT,
  schedule_next_run_at TEXT,
  schedule_enabled INTEGER,
  work_pool_id TEXT,
  created_at TEXT,
  updated_at TEXT
);
CREATE INDEX deployments_name ON deployments(name);
-- The schedule tick's three passes look for enabled, unpaused, due rows.
CREATE INDEX deployments_schedule_due
  ON deployments(schedule_enabled, paused, schedule_next_run_at);

CREATE TABLE deployment_runs (
  id TEXT PRIMARY KEY,
  deployment_id TEXT,
  status TEXT,
  requested_parameters TEXT,
  resolved_parameters TEXT,
  idempotency_key TEXT,
  worker_name TEXT,
  lease_until TEXT,
  flow_run_id TEXT,
  error TEXT,
  parent_flow_run_id TEXT,
  parent_task_run_id TEXT,
  parent_deployment_run_id TEXT,
  created_at TEXT,
  updated_at TEXT,
  started_at TEXT,
  finished_at TEXT
);
-- The claim walks SCHEDULED runs oldest first and stops at the first that
-- qualifies; the reclaim looks up CLAIMED runs by lease end; the
-- concurrency count looks up a deployment's CLAIMED and RUNNING runs.
-- Without the first, a claim sorts every scheduled run.
CREATE INDEX deployment_runs_status_created_at ON deployment_runs(status, created_at);
CREATE INDEX deployment_runs_status_lease_until ON deployment_runs(status, lease_until);
CREATE INDEX deployment_runs_deployment_id_status ON deployment_runs(deployment_id, status);
CREATE INDEX deployment_runs_parent_flow_run_id ON deployment_runs(parent_flow_run_id);

CREATE TABLE workers (
  name TEXT PRIMARY KEY,
  last_heartbeat TEXT,
  status TEXT,
  updated_at TEXT,
  work_pool_id TEXT
);

CREATE TABLE work_pools (
  id TEXT PRIMARY KEY,
  paused INTEGER
);
INSERT INTO work_pools (id, paused) VALUES ('default-process-pool', 0);
