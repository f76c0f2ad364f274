-- The deployment tables of the host's schema on a PostgreSQL server, as the
-- tests create them inside a schema of their own. Columns the library binds
-- or reads are text; paused and concurrency_limit are integers used only
-- inside SQL. No NOT NULL beyond the keys, so tests can plant odd rows.

CREATE TABLE deployments (
  id TEXT PRIMARY KEY,
  name TEXT,
  flow_name TEXT,
  entrypoint TEXT,
  path TEXT,
  default_parameters TEXT,
  paused INTEGER,
  concurrency_limit BIGINT,
  collision_strategy TEXT,
  schedule_interval_seconds BIGINT,
  schedule_cron TEXT,
  schedule_rrule TEXT,
  schedule_next_run_at TEXT,
  schedule_enabled INTEGER,
  work_pool_id TEXT,
  created_at TEXT,
  updated_at TEXT
);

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
-- As on SQLite: the claim walks SCHEDULED runs oldest first, the reclaim
-- looks up CLAIMED runs by lease end, the concurrency count a deployment's
-- CLAIMED and RUNNING runs. The planner picks them only with statistics:
-- a host runs ANALYZE on the four tables after loading them.
CREATE INDEX deployment_runs_status_created ON deployment_runs(status, created_at);
CREATE INDEX deployment_runs_status_lease_until ON deployment_runs(status, lease_until);
CREATE INDEX deployment_runs_deployment_id_status ON deployment_runs(deployment_id, status);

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

INSERT INTO work_pools(id, paused) VALUES ('default-process-pool', 0);
