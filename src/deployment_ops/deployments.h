// Creating and updating deployments on an SQLite connection: the bodies of
// "deployment_create" and "deployment_update". Each reads its keys from the
// whole request and answers the stored row as a Deployment object.
#ifndef TARNVALE_DEPLOYMENT_OPS_DEPLOYMENTS_H_
#define TARNVALE_DEPLOYMENT_OPS_DEPLOYMENTS_H_

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"
#include "time/time.h"

namespace tarnvale {

// Creates the deployment named by "name", or answers the existing one of
// that name unchanged. Errors: "missing string field name", "missing string
// field flow_name", schedule texts, SQLite and row-reading texts.
Result<json::Value> create_deployment(sqlite::Connection& conn, const json::Value& request);

// Merges the request into the deployment "deployment_id" and writes it back.
// Errors: "missing string field deployment_id", "deployment not found",
// schedule texts, SQLite and row-reading texts.
Result<json::Value> update_deployment(sqlite::Connection& conn, const json::Value& request);

// The same with the clock read by the caller: `now` is the creation or
// update time and the moment a first run time is counted from.
Result<json::Value> create_deployment(sqlite::Connection& conn, const json::Value& request,
                                      UtcTime now);
Result<json::Value> update_deployment(sqlite::Connection& conn, const json::Value& request,
                                      UtcTime now);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_DEPLOYMENTS_H_
