// Recording and alerting rules, evaluated as Prometheus evaluates them.
//
// Every group runs on a thread of its own at aligned times: multiples of
// its interval, shifted by an offset that a hash of its file and name
// gives, so that groups of one interval do not all run at once. A group
// evaluates its rules in order at one timestamp, and each rule's samples
// are appended to the store before the next rule runs, so a recording
// rule's output is what later rules of the same evaluation see. Series a
// rule gave at its previous evaluation and not at this one get a stale
// marker (Prometheus's StaleNaN) at this evaluation's time.
//
// Alerting rules keep their alerts by label set: pending from the first
// evaluation that returns the series, firing once it has been pending for
// `for`, resolved (inactive, and kept 15 minutes for the notifications)
// when the expression stops returning it. Each evaluation writes
// ALERTS{alertstate="pending"|"firing",...} = 1 and ALERTS_FOR_STATE{...} =
// the alert's active time in Unix seconds for every pending and firing alert.
// With a data directory, the first evaluation after a start reads
// ALERTS_FOR_STATE back (within the outage tolerance, 1 h) for alerts whose
// `for` is at least the grace period (10 min), so an alert that fired before
// the restart fires again at once.
//
// A rule file set that does not read is refused whole: at start with one
// line, on reload (SIGHUP) with the reason logged and the old rules kept.
// On reload, rules of the same group, name and labels keep their alerts
// and their series; series of removed rules get stale markers.
//
// Locking: mu_ guards every group's and rule's state; a group's thread
// holds it only while it merges an evaluation's results, never while the
// engine queries or the store appends, so the API's readers wait little.
#ifndef VORLUME_SERVER_RULES_MANAGER_H
#define VORLUME_SERVER_RULES_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rules/engine.h"
#include "rules/notifier.h"
#include "rules/rulefile.h"
#include "storage/records.h"

namespace vs {
class Store;
struct AppendCounts;
}  // namespace vs

namespace vs::rules {

struct ManagerConfig {
    std::vector<std::string> rule_files;  // patterns
    int64_t default_interval_ms = 60000;
    int64_t resend_delay_ms = 60000;
    bool manual = false;   // evaluated only by evaluate_at (for tests)
    bool restore = false;  // read `for` state back from ALERTS_FOR_STATE
    LabelList external_labels;
    std::string external_url;  // the generatorURL's base
    int64_t for_grace_period_ms = 600000;
    int64_t outage_tolerance_ms = 3600000;
};

struct Group;

class Manager {
  public:
    Manager(Store &store, QueryEngine &engine, Notifier *notifier, ManagerConfig config);
    ~Manager();
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    // Reads the rule files; false with the one line that says why.
    bool load(std::string *error);
    // Reads them again; on failure the rules in force stay and error says why.
    bool reload(std::string *error);
    // Starts every group's thread (none when manual).
    void start();
    void stop();

    bool manual() const { return config_.manual; }
    // The base of the alerts' generatorURL; called before start.
    void set_external_url(const std::string &url) { config_.external_url = url; }
    // Evaluates every group once at ts_ms, in file order (manual mode).
    void evaluate_at(int64_t ts_ms);

    // The data of /api/v1/rules (type: "", "alert" or "record") and of
    // /api/v1/alerts, as Prometheus 2.42 writes them.
    std::string rules_json(const std::string &type) const;
    std::string alerts_json() const;
    // The URLs alerts are posted to, as /api/v1/alertmanagers lists them.
    std::vector<std::string> alertmanagers() const;
    // The families of /metrics.
    void append_metrics(std::string *out) const;

  private:
    std::vector<std::shared_ptr<Group>> build(const std::vector<GroupDef> &defs, bool restore);
    void start_thread(const std::shared_ptr<Group> &g);
    void run_group(const std::shared_ptr<Group> &g);
    void eval_group(Group &g, int64_t ts_ms);
    AppendCounts write(const std::vector<SeriesRecord> &series);
    void stop_threads(std::vector<std::shared_ptr<Group>> &groups);

    Store &store_;
    QueryEngine &engine_;
    Notifier *notifier_;
    ManagerConfig config_;
    mutable std::mutex mu_;  // the groups and their state
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Group>> groups_;
    std::mutex reload_mu_;  // one load or reload at a time
    bool running_ = false;
};

}  // namespace vs::rules

#endif
