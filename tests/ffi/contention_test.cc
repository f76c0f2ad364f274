// Eight engines bound to one WAL file, one thread each, as a host with
// several workers or processes runs them: writers wait for each other
// instead of failing, a due time yields one run however many engines tick,
// and a cancel lists every run it cancelled while runs keep arriving.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ffi/ffi_support.h"
#include "support/fixture.h"

namespace {

using tarnvale_test::Engine;
using tarnvale_test::query_strings;
using tarnvale_test::Row;
using tarnvale_test::TempDir;
using tarnvale_test::field;

constexpr int kEngines = 8;
constexpr int kCalls = 150;

// Every "id" value in a reply, in order.
std::vector<std::string> ids_in(const std::string& reply) {
  std::vector<std::string> ids;
  const std::string marker = "\"id\":\"";
  for (size_t at = reply.find(marker); at != std::string::npos; at = reply.find(marker, at)) {
    at += marker.size();
    ids.push_back(reply.substr(at, reply.find('"', at) - at));
  }
  return ids;
}

std::string cell(const std::string& db, const std::string& sql) {
  auto rows = query_strings(db, sql);
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0].value_or("NULL");
}

// Unexpected replies from many threads, reported once all have joined.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    if (kept_.size() < 5) kept_.push_back(std::move(what));
  }
  void expect_none() const {
    EXPECT_EQ(count_, 0);
    for (const auto& f : kept_) ADD_FAILURE() << f;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::vector<std::string> kept_;
};

class ContentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("shared.db");
    ASSERT_TRUE(tarnvale_test::create_host_schema(db));
    for (int i = 0; i < kEngines; ++i) {
      engines.push_back(std::make_unique<Engine>());
      ASSERT_EQ((*engines.back())("bind_db", R"({"db_path":")" + db + "\"}"),
                R"({"backend":"sqlite","ok":true})");
    }
  }

  // Runs body(engine index) on one thread per engine, all released at once.
  void on_every_engine(const std::function<void(int)>& body) {
    std::latch start(kEngines);
    std::vector<std::thread> threads;
    for (int t = 0; t < kEngines; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        body(t);
      });
    }
    for (auto& th : threads) th.join();
  }

  std::string create_deployment(const std::string& extra = "") {
    std::string reply = (*engines[0])(
        "deployment_create", R"({"name":"d","flow_name":"f")" + extra + "}");
    return field(reply, "id");
  }

  TempDir dir;
  std::string db;
  std::vector<std::unique_ptr<Engine>> engines;
};

// Every call is a writer that reads before it writes. Each must wait for the
// others and succeed: no "database is locked" within the busy timeout.
TEST_F(ContentionTest, WritersWaitForEachOther) {
  struct Workload {
    const char* name;
    std::function<void()> setup;
    // One call of engine t; answers the unexpected reply, or "".
    std::function<std::string(Engine&, int, int)> call;
    std::function<void()> check;
  };
  std::string deployment;
  const std::vector<Workload> workloads = {
      {"acquire and release",
       [&] {
         ASSERT_EQ(field((*engines[0])("gcl_upsert", R"({"name":"pool","limit":100000})"), "name"),
                   "pool");
       },
       [](Engine& e, int t, int i) -> std::string {
         const std::string holder = "h" + std::to_string(t) + "-" + std::to_string(i);
         std::string got = e("gcl_acquire", R"({"names":"pool","holder_id":")" + holder + "\"}");
         if (field(got, "status") != "acquired") return "acquire: " + got;
         // Alternately by id and by holder.
         std::string released =
             i % 2 == 0 ? e("gcl_release", R"({"lease_ids":")" + field(got, "lease_id") + "\"}")
                        : e("gcl_release_by_holders", R"({"holder_ids":")" + holder + "\"}");
         if (released != R"({"ok":true,"released":1})") return "release: " + released;
         return "";
       },
       [&] {
         EXPECT_EQ(cell(db, "SELECT active_slots FROM concurrency_limits"), "0");
         EXPECT_EQ(cell(db, "SELECT count(*) FROM concurrency_leases"), "0");
       }},
      {"trigger",
       [&] {
         deployment = create_deployment();
         ASSERT_FALSE(deployment.empty());
       },
       [&](Engine& e, int t, int i) -> std::string {
         const std::string key = std::to_string(t) + "-" + std::to_string(i);
         std::string run = e("deployment_trigger_run", R"({"deployment_id":")" + deployment +
                                                           R"(","idempotency_key":")" + key + "\"}");
         if (field(run, "status") != "SCHEDULED" || field(run, "idempotency_key") != key) {
           return "trigger: " + run;
         }
         return "";
       },
       [&] {
         EXPECT_EQ(cell(db, "SELECT count(*) || ' ' || count(DISTINCT idempotency_key) "
                            "FROM deployment_runs"),
                   std::to_string(kEngines * kCalls) + " " + std::to_string(kEngines * kCalls));
       }},
  };
  for (const Workload& w : workloads) {
    SCOPED_TRACE(w.name);
    w.setup();
    Failures failures;
    on_every_engine([&](int t) {
      for (int i = 0; i < kCalls; ++i) {
        std::string bad = w.call(*engines[t], t, i);
        if (!bad.empty()) failures.add(std::move(bad));
      }
    });
    failures.expect_none();
    w.check();
  }
}

// All engines tick at once, round after round, one deployment made due
// again before each round: every round yields exactly one run, and only the
// engine that made it counts it.
TEST_F(ContentionTest, OneRunPerDueTime) {
  const std::string id =
      create_deployment(R"(,"schedule_interval_seconds":3600,"schedule_enabled":true)");
  ASSERT_FALSE(id.empty());
  const std::string make_due =
      "UPDATE deployments SET schedule_next_run_at = '2000-01-01T00:00:00+00:00'";
  Failures failures;
  std::vector<int> triggered(kCalls, 0);
  std::mutex triggered_mu;
  int round = -1;
  // Between rounds, with every engine idle: check the last round, then make
  // the deployment due again.
  auto between_rounds = [&]() noexcept {
    if (round >= 0 && cell(db, "SELECT count(*) FROM deployment_runs") != std::to_string(round + 1)) {
      failures.add("round " + std::to_string(round) + " made " +
                   cell(db, "SELECT count(*) FROM deployment_runs") + " runs in all");
    }
    ++round;
    if (!tarnvale_test::exec_sql(db, make_due)) failures.add("could not make the deployment due");
  };
  std::barrier sync(kEngines, between_rounds);
  on_every_engine([&](int t) {
    for (int r = 0; r < kCalls; ++r) {
      sync.arrive_and_wait();
      std::string reply = (*engines[t])("deployment_tick_schedules", "{}");
      if (reply == R"({"ok":true,"triggered":1})") {
        std::lock_guard<std::mutex> lock(triggered_mu);
        ++triggered[r];
      } else if (reply != R"({"ok":true,"triggered":0})") {
        failures.add("tick: " + reply);
      }
    }
  });
  failures.expect_none();
  EXPECT_EQ(cell(db, "SELECT count(*) FROM deployment_runs"), std::to_string(kCalls));
  EXPECT_EQ(triggered, std::vector<int>(kCalls, 1));
}

// One engine cancels the runs of a parent flow over and over while another
// keeps triggering runs of that parent: the replies together list exactly
// the runs that were cancelled, each once.
TEST_F(ContentionTest, CancelListsEveryRunItCancels) {
  const std::string deployment = create_deployment();
  ASSERT_FALSE(deployment.empty());
  constexpr int kRuns = 600;
  Failures failures;
  std::multiset<std::string> listed;
  std::atomic<bool> inserting{true};
  std::latch start(2);
  std::thread inserter([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRuns; ++i) {
      std::string run = (*engines[0])("deployment_trigger_run",
                                      R"({"deployment_id":")" + deployment +
                                          R"(","parent_flow_run_id":"parent"})");
      if (field(run, "status") != "SCHEDULED") failures.add("trigger: " + run);
    }
    inserting = false;
  });
  std::thread canceller([&] {
    start.arrive_and_wait();
    auto cancel = [&] {
      std::string reply =
          (*engines[1])("deployment_cancel_by_parent_flow", R"({"parent_flow_run_id":"parent"})");
      if (reply.rfind(R"({"cancelled":[)", 0) != 0) failures.add("cancel: " + reply);
      for (auto& id : ids_in(reply)) listed.insert(std::move(id));
    };
    while (inserting) cancel();
    cancel();
  });
  inserter.join();
  canceller.join();
  failures.expect_none();

  std::multiset<std::string> cancelled;
  for (const Row& row : query_strings(db, "SELECT id FROM deployment_runs WHERE status = "
                                          "'CANCELLED' AND error = 'parent flow cancelled'")) {
    cancelled.insert(row[0].value_or(""));
  }
  EXPECT_EQ(cell(db, "SELECT count(*) FROM deployment_runs WHERE status != 'CANCELLED'"), "0");
  EXPECT_EQ(cancelled.size(), static_cast<size_t>(kRuns));
  int unlisted = 0;
  for (const auto& id : cancelled) unlisted += listed.contains(id) ? 0 : 1;
  EXPECT_EQ(unlisted, 0) << "cancelled runs in no reply";
  EXPECT_TRUE(listed == cancelled) << listed.size() << " listed, " << cancelled.size()
                                   << " cancelled";
}

}  // namespace
