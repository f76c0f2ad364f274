// The read queries of the user interface: ten query kinds over the run
// tables, answered as JSON text. Every statement is a SELECT.
#ifndef TARNVALE_UI_READ_UI_READ_H_
#define TARNVALE_UI_READ_UI_READ_H_

#include <string>
#include <string_view>

#include "common/result.h"
#include "sqlite/sqlite.h"

namespace tarnvale {

// Runs one query kind against the SQLite file at db_path with the raw
// parameter text; answers the JSON text or an error text.
Result<std::string> run_ui_query(std::string_view db_path, std::string_view kind,
                                 std::string_view params_json);

// The handlers of the kinds. Each reads its own parameters from the raw
// text and answers the reply text or an error text.
Result<std::string> query_logs(sqlite::Connection& conn, std::string_view params_json);
Result<std::string> query_events(sqlite::Connection& conn, std::string_view params_json);
Result<std::string> query_flow_runs(sqlite::Connection& conn, std::string_view params_json);
Result<std::string> query_task_runs(sqlite::Connection& conn, std::string_view params_json);
Result<std::string> query_flow_run_detail(sqlite::Connection& conn,
                                          std::string_view params_json);
Result<std::string> query_flows(sqlite::Connection& conn, std::string_view params_json);
Result<std::string> query_tasks(sqlite::Connection& conn, std::string_view params_json);
Result<std::string> query_artifact(sqlite::Connection& conn, std::string_view params_json);
// key_column is "flow_run_id" or "task_run_id"; the required parameter has
// the same name.
Result<std::string> query_artifacts(sqlite::Connection& conn, std::string_view params_json,
                                    std::string_view key_column);

}  // namespace tarnvale

#endif  // TARNVALE_UI_READ_UI_READ_H_
