#!/usr/bin/env bash
# Starts and stops a throw-away PostgreSQL server for the tests.
#
#   eval "$(scripts/pg_test_server.sh start)"   # exports TARNVALE_TEST_PG_URLS
#   scripts/pg_test_server.sh stop
#   scripts/pg_test_server.sh status
#   scripts/pg_test_server.sh restart   # fast restart, same port and data
#   scripts/pg_test_server.sh halt      # fast stop, keeping data and state
#   scripts/pg_test_server.sh resume    # starts a halted server again
#
# `start` installs Debian's postgresql package when no server binaries are
# found, creates a cluster in a fresh temporary folder, runs it on 127.0.0.1
# at a free port (from 55432 up) and creates database tarnvale_test with one
# login role per authentication method:
#   scram     tv_scram     scram-sha-256
#   md5       tv_md5       md5 (password stored as MD5)
#   password  tv_password  password (cleartext)
#   osuser    <caller>     trust; the URL names no user, so the client falls
#                          back to the operating-system account name
# Every role may create tables in schema public and schemas of its own.
# Passwords are random per start. Only `export` lines go to stdout: the
# variable holds lines "<role>=<url>". Logs go to stderr.
#
# The server runs as an unprivileged account: the caller when it is not
# root, else the system user tarnvale-pg (created when missing).
# Environment: TARNVALE_PG_STATE (state file, default
# /tmp/tarnvale-pg.state), TARNVALE_PG_OSUSER (role of the osuser URL,
# default: the caller's account name), TARNVALE_PG_PORT (first port tried).
set -euo pipefail

STATE_FILE=${TARNVALE_PG_STATE:-/tmp/tarnvale-pg.state}
SERVICE_USER=tarnvale-pg
ADMIN_ROLE=tv_admin
DATABASE=tarnvale_test

log() { printf 'pg_test_server: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

find_bin_dir() {
  local d
  for d in $(printf "%s\n" /usr/lib/postgresql/*/bin | sort -V -r); do
    if [[ -x $d/pg_ctl && -x $d/initdb && -x $d/postgres ]]; then
      printf '%s\n' "$d"
      return 0
    fi
  done
  return 1
}

install_server() {
  [[ $(id -u) -eq 0 ]] || die "postgresql is not installed and installing needs root"
  log "installing postgresql"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update >&2
  apt-get install -y postgresql >&2
}

# Runs a command as the account that owns the cluster, from a folder that
# account can enter.
as_owner() {
  if [[ $RUN_AS == "$(id -un)" ]]; then
    (cd / && "$@")
  else
    (cd / && runuser -u "$RUN_AS" -- "$@")
  fi
}

random_secret() {
  od -An -N12 -tx1 /dev/urandom | tr -d ' \n'
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_port() {
  local port=${TARNVALE_PG_PORT:-55432}
  local last=$((port + 200))
  while ((port < last)); do
    if ! port_in_use "$port"; then
      printf '%s\n' "$port"
      return 0
    fi
    port=$((port + 1))
  done
  die "no free port found"
}

# State file: shell assignments written with printf %q.
write_state() {
  local tmp
  tmp=$(mktemp "${STATE_FILE}.XXXXXX")
  chmod 600 "$tmp"
  {
    printf 'PG_DIR=%q\n' "$PG_DIR"
    printf 'PG_BIN=%q\n' "$PG_BIN"
    printf 'RUN_AS=%q\n' "$RUN_AS"
    printf 'PG_PORT=%q\n' "$PG_PORT"
    printf 'PG_URLS=%q\n' "$PG_URLS"
  } >"$tmp"
  mv "$tmp" "$STATE_FILE"
}

server_running() {
  [[ -n ${PG_DIR:-} && -d $PG_DIR/data ]] &&
    as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" status >/dev/null 2>&1
}

print_exports() {
  printf 'export TARNVALE_TEST_PG_URLS=%q\n' "$PG_URLS"
}

stop_server() {
  if [[ ! -f $STATE_FILE ]]; then
    log "no server recorded in $STATE_FILE; nothing to stop"
    return 0
  fi
  # shellcheck disable=SC1090
  source "$STATE_FILE"
  if server_running; then
    log "stopping the server on port $PG_PORT"
    as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >&2 || true
  fi
  if [[ -n ${PG_DIR:-} && $PG_DIR == */tarnvale-pg.* && -d $PG_DIR ]]; then
    rm -rf -- "$PG_DIR"
  fi
  rm -f -- "$STATE_FILE"
}

# Undoes a half-made start (set as the EXIT trap while starting).
abandon_start() {
  log "start failed"
  [[ -f $PG_DIR/server.log ]] && tail -n 30 "$PG_DIR/server.log" >&2
  as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf -- "$PG_DIR"
}

start_server() {
  if [[ -f $STATE_FILE ]]; then
    # shellcheck disable=SC1090
    source "$STATE_FILE"
    if server_running; then
      log "server already running on port $PG_PORT"
      print_exports
      return 0
    fi
    log "removing a stale server record"
    stop_server
  fi

  PG_BIN=$(find_bin_dir) || { install_server; PG_BIN=$(find_bin_dir) ||
    die "pg_ctl not found after installing postgresql"; }

  local os_user
  os_user=${TARNVALE_PG_OSUSER:-$(id -un)}
  [[ $os_user != "$ADMIN_ROLE" ]] || die "the caller may not be named $ADMIN_ROLE"

  if [[ $(id -u) -eq 0 ]]; then
    RUN_AS=$SERVICE_USER
    if ! id -u "$SERVICE_USER" >/dev/null 2>&1; then
      log "creating system user $SERVICE_USER"
      useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$SERVICE_USER"
    fi
  else
    RUN_AS=$(id -un)
  fi

  PG_DIR=$(mktemp -d /tmp/tarnvale-pg.XXXXXX)
  trap abandon_start EXIT
  chmod 700 "$PG_DIR"
  [[ $RUN_AS == "$(id -un)" ]] || chown "$RUN_AS:" "$PG_DIR"

  log "initdb in $PG_DIR (as $RUN_AS, $PG_BIN)"
  as_owner "$PG_BIN/initdb" -D "$PG_DIR/data" -U "$ADMIN_ROLE" \
    -E UTF8 --locale=C --auth-local=trust --auth-host=reject --no-sync >/dev/null

  PG_PORT=$(pick_port)
  local hba_user
  hba_user=${os_user//\"/\"\"}
  as_owner tee "$PG_DIR/data/pg_hba.conf" >/dev/null <<EOF
local all all trust
host all tv_scram 127.0.0.1/32 scram-sha-256
host all tv_md5 127.0.0.1/32 md5
host all tv_password 127.0.0.1/32 password
host all "$hba_user" 127.0.0.1/32 trust
EOF
  as_owner tee -a "$PG_DIR/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $PG_PORT
unix_socket_directories = '$PG_DIR'
ssl = off
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF

  log "starting on 127.0.0.1:$PG_PORT"
  as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" \
    -w -t 60 start >/dev/null

  local pw_scram pw_md5 pw_password
  pw_scram=s-$(random_secret)
  pw_md5=m-$(random_secret)
  pw_password=p-$(random_secret)

  # Passwords go in as psql variables, quoted by psql itself.
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" \
    -U "$ADMIN_ROLE" -d postgres \
    -v pw_scram="$pw_scram" -v pw_md5="$pw_md5" -v pw_password="$pw_password" \
    -v os_user="$os_user" -v db="$DATABASE" >&2 <<'SQL'
SET password_encryption = 'scram-sha-256';
CREATE ROLE tv_scram LOGIN PASSWORD :'pw_scram';
CREATE ROLE tv_password LOGIN PASSWORD :'pw_password';
SET password_encryption = 'md5';
CREATE ROLE tv_md5 LOGIN PASSWORD :'pw_md5';
CREATE ROLE :"os_user" LOGIN;
CREATE DATABASE :"db";
GRANT CONNECT, TEMPORARY, CREATE ON DATABASE :"db" TO PUBLIC;
\connect :"db"
GRANT USAGE, CREATE ON SCHEMA public TO PUBLIC;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_authid
                 WHERE rolname = 'tv_md5' AND rolpassword LIKE 'md5%') THEN
    RAISE EXCEPTION 'tv_md5 password is not stored as MD5';
  END IF;
END $$;
SQL

  local base="127.0.0.1:$PG_PORT/$DATABASE"
  PG_URLS="scram=postgres://tv_scram:$pw_scram@$base
md5=postgres://tv_md5:$pw_md5@$base
password=postgres://tv_password:$pw_password@$base
osuser=postgres://$base"
  write_state
  trap - EXIT
  log "ready on 127.0.0.1:$PG_PORT (data in $PG_DIR, state in $STATE_FILE)"
  print_exports
}

# The recorded server, or exit with a message.
load_state() {
  [[ -f $STATE_FILE ]] || die "no server recorded in $STATE_FILE"
  # shellcheck disable=SC1090
  source "$STATE_FILE"
}

# -l keeps the server's output away from the caller's stdout, which may be
# a pipe that its reader waits to see closed.
restart_server() {
  load_state
  log "restarting the server on port $PG_PORT"
  as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" \
    -m fast -w -t 60 restart >/dev/null
}

halt_server() {
  load_state
  log "halting the server on port $PG_PORT"
  as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null
}

resume_server() {
  load_state
  if server_running; then
    log "server already running on port $PG_PORT"
    return 0
  fi
  log "resuming the server on port $PG_PORT"
  as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" \
    -w -t 60 start >/dev/null
}

status_server() {
  if [[ -f $STATE_FILE ]]; then
    # shellcheck disable=SC1090
    source "$STATE_FILE"
    if server_running; then
      log "running on 127.0.0.1:$PG_PORT (data in $PG_DIR)"
      return 0
    fi
  fi
  log "not running"
  return 1
}

case ${1:-} in
  start) start_server ;;
  stop) stop_server ;;
  status) status_server ;;
  restart) restart_server ;;
  halt) halt_server ;;
  resume) resume_server ;;
  *) die "usage: $0 start|stop|status|restart|halt|resume" ;;
esac
