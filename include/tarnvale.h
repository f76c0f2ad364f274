/* tarnvale: run state of a workflow orchestrator, behind a C interface.
 *
 * Every text passed in is NUL-terminated UTF-8. Every text returned by
 * tarnvale_control or tarnvale_query is owned by the caller and must be
 * released with tarnvale_free_string. */
#ifndef TARNVALE_H_
#define TARNVALE_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TARNVALE_BUILDING)
#define TARNVALE_EXPORT __attribute__((visibility("default")))
#else
#define TARNVALE_EXPORT
#endif

/* Creates an empty engine; handles are 1, 2, 3, ... and never reused. */
TARNVALE_EXPORT uint64_t tarnvale_engine_new(void);

/* Stops the handle's scheduler, if any, and unregisters the handle. */
TARNVALE_EXPORT void tarnvale_engine_free(uint64_t handle);

/* Runs one control operation; returns a JSON reply text, never NULL. */
TARNVALE_EXPORT char* tarnvale_control(uint64_t handle, const char* op,
                                       const char* payload_json);

/* Runs one read query against an SQLite file; returns a JSON text, never
 * NULL. Needs no engine. */
TARNVALE_EXPORT char* tarnvale_query(const char* db_path, const char* kind,
                                     const char* params_json);

/* Releases a text returned by tarnvale_control or tarnvale_query. */
TARNVALE_EXPORT void tarnvale_free_string(char* text);

/* Starts the engine's background scheduler (at least 50 ms interval, at
 * least 1 s stale time). Returns false only for handle 0. */
TARNVALE_EXPORT bool tarnvale_deployment_scheduler_start(
    uint64_t handle, uint64_t interval_ms, int64_t stale_after_seconds);

/* Stops the engine's scheduler and waits for its thread. */
TARNVALE_EXPORT void tarnvale_deployment_scheduler_stop(uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif /* TARNVALE_H_ */
