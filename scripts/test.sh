#!/usr/bin/env bash
# Runs every test twice: a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, both through ctest, against a throw-away
# PostgreSQL server on loopback that is stopped afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

scripts/deps.sh --with-server

cleanup() { "$ROOT/scripts/pg_test_server.sh" stop || true; }
trap cleanup EXIT
eval "$(scripts/pg_test_server.sh start)"
export TARNVALE_TEST_PG_URLS

# Sanitizer reports fail the run.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

status=0
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" || status=1
}

echo "== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTARNVALE_SANITIZE=ON -DTARNVALE_BENCH=OFF
exit $status
