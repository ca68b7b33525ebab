// Rule groups: scheduling, evaluation, alert state, the API's and /metrics'
// views of them.
#include "rules/manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <system_error>

#include "base/go.h"
#include "base/log.h"
#include "base/texts.h"
#include "promql/parser.h"
#include "promql/printer.h"
#include "rules/template.h"
#include "storage/identity.h"
#include "storage/store.h"

namespace vs::rules {

// ------------------------------------------------------------ state

namespace {

// Loads rule groups, evaluates them on a schedule and keeps their alerts. Each group has a thread
// in run_group(), which calls eval_group() at aligned times; that queries the engine, turns the
// result into series or alerts, writes through write() and hands alerts to the notifier. mu_
// guards the state that the JSON and metrics views read and is released during queries and writes.
// reload_mu_ makes load, reload, start, stop and evaluate_at take turns and is always taken before
// mu_.
constexpr int64_t kResolvedRetentionMs = 15 * 60000;  // resolved alerts kept for the notifications
// Written as the last sample of a series that has ended. Readers tell it from an ordinary NaN by
// its exact bits.
constexpr uint64_t kStaleNaN = 0x7ff0000000000002ULL;

enum class Health { unknown, good, bad };
// The order counts: rules_json takes the largest state among a rule's alerts as the state of the
// rule.
enum class AlertState { inactive, pending, firing };

const char *health_name(Health h) { return h == Health::good ? "ok" : h == Health::bad ? "err" : "unknown"; }
const char *state_name(AlertState s) {
    return s == AlertState::firing ? "firing" : s == AlertState::pending ? "pending" : "inactive";
}

double stale_nan() {
    double v;
    // The bits are copied as they are; converting the integer to double would give a large
    // ordinary number instead of a NaN.
    std::memcpy(&v, &kStaleNaN, sizeof v);
    return v;
}

int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A label set as a key: names and values with separators that neither holds.
std::string key_of(const LabelList &labels) {
    // Without separators {a="bc"} and {ab="c"} would both give "abc". The labels must be sorted,
    // or one set could give two keys.
    std::string k;
    for (const auto &[n, v] : labels) {
        k += n;
        k += '\xff';
        k += v;
        k += '\xfe';
    }
    return k;
}

// Keeps the list sorted by name and needs it sorted on entry, as the place is found by binary
// search. An empty value removes the label, since in Prometheus an empty label is the same as a
// missing one; a rule can thus drop a label by setting it to "".
void set_label(LabelList *labels, const std::string &name, const std::string &value) {
    auto it = std::lower_bound(labels->begin(), labels->end(), name,
                               [](const auto &p, const std::string &n) { return p.first < n; });
    if (it != labels->end() && it->first == name) {
        if (value.empty()) labels->erase(it);
        else it->second = value;
    } else if (!value.empty()) {
        labels->insert(it, {name, value});
    }
}

LabelMap map_of(const LabelList &labels) { return LabelMap(labels.begin(), labels.end()); }

// Takes the series that the store cannot hold as they are (a name, label
// or labels text past its limit, more than 32 labels) out of a rule's
// output, as remote write refuses them: how many and the first reason, or "".
std::string refuse_unholdable(std::vector<SeriesRecord> *out) {
    size_t refused;
    uint64_t samples;
    // The refused series are taken out of the list itself, so the caller goes on with those that
    // can be stored.
    std::string why = take_unholdable(out, &refused, &samples);
    return refused ? std::to_string(refused) + " series not stored: " + why : "";
}

}  // namespace

// One alert of a rule, told apart by its label set. The times are in milliseconds of evaluation
// time, and 0 means that it has not happened yet: resolved_at stays 0 while the alert is pending
// or firing.
struct Alert {
    LabelList labels;  // sorted, alertname among them
    LabelList annotations;
    AlertState state = AlertState::pending;
    double value = 0;
    int64_t active_at = 0, fired_at = 0, resolved_at = 0, last_sent = 0, valid_until = 0, keep_firing_since = 0;
};

// A rule with what its evaluations leave behind. active is keyed by key_of() of the alert's labels
// and also holds resolved alerts for a while. restored is false only while an alerting rule still
// has to look up its old active times in the store.
struct Rule {
    RuleDef def;
    std::string query;  // the expression as Prometheus prints it back
    std::vector<std::pair<std::string, Template>> label_templates, annotation_templates;
    Health health = Health::unknown;
    std::string last_error;
    double eval_seconds = 0;
    int64_t last_eval_ns = 0;
    std::map<std::string, Alert> active;
    bool restored = true;
    std::map<std::string, LabelList> previous;  // series written at the last evaluation
};

// A group with its thread and totals. The thread holds a shared_ptr to it, so a group replaced by
// a reload lives on until its thread has ended.
struct Group {
    GroupDef def;
    std::vector<std::unique_ptr<Rule>> rules;
    double eval_seconds = 0;
    int64_t last_eval_ns = 0;
    uint64_t iterations = 0, missed = 0, evaluations = 0, failures = 0, last_samples = 0;
    double duration_sum = 0, rule_duration_sum = 0;
    uint64_t rule_duration_count = 0;
    std::vector<LabelList> stale;  // series of rules gone at a reload, marked at the next evaluation
    std::thread thread;
    bool stopping = false;            // guarded by the manager's mu_
    bool cannot_run = false;          // no thread could be started for it
    std::atomic<bool> cancel{false};  // set with stopping: ends an evaluation in progress
    // Names the group across reloads and in the metrics, and also fixes its evaluation offset, so
    // two files can use the same group name.
    std::string key() const { return def.file + ";" + def.name; }
};

// ------------------------------------------------------------ texts

namespace {

// A rule's expression as Prometheus prints it in the rules' view and the
// alerts' generator URLs; the rule files were read through the same parser.
std::string printed(const std::string &expr) {
    std::string error;
    promql::NodePtr tree = promql::parse_expr(expr, &error);
    // Text that does not parse is shown as it was written.
    return tree ? promql::expr_text(*tree) : expr;
}

void append_alert(std::string *out, const Alert &a) {
    *out += "{\"labels\":";
    append_label_object(out, a.labels);
    *out += ",\"annotations\":";
    append_label_object(out, a.annotations);
    *out += ",\"state\":\"";
    *out += state_name(a.state);
    *out += "\",\"activeAt\":\"" + go_time_text(a.active_at * 1000000, TimeLayout::rfc3339) + "\"";
    if (a.keep_firing_since)  // kept firing by keep_firing_for since then
        *out += ",\"keepFiringSince\":\"" + go_time_text(a.keep_firing_since * 1000000, TimeLayout::rfc3339) +
                "\"";
    *out += ",\"value\":\"" + go_format_float(a.value, 'e') + "\"}";
}

// Leaves out resolved alerts, which stay in the map only for the notifications. The pointers lead
// into r.active, so they hold only while the caller keeps mu_.
std::vector<const Alert *> active_alerts(const Rule &r) {
    std::vector<const Alert *> out;
    for (const auto &[k, a] : r.active)
        if (a.state != AlertState::inactive) out.push_back(&a);
    return out;
}

// Spreads the groups over their interval. It depends on nothing but the text, so a group keeps its
// evaluation times over a restart; other constants would move them.
uint64_t fnv1a(const std::string &s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

// ------------------------------------------------------------ the manager

Manager::Manager(Store &store, QueryEngine &engine, Notifier *notifier, ManagerConfig config)
    : store_(store), engine_(engine), notifier_(notifier), config_(std::move(config)) {}

// The group threads use this object, so they must have ended before its members go.
Manager::~Manager() { stop(); }

// Turns the definitions into groups with fresh state and touches no shared data, so callers run it
// without mu_.
std::vector<std::shared_ptr<Group>> Manager::build(const std::vector<GroupDef> &defs, bool restore) {
    std::vector<std::shared_ptr<Group>> groups;
    for (const GroupDef &def : defs) {
        auto g = std::make_shared<Group>();
        g->def = def;
        for (const RuleDef &rs : def.rules) {
            auto r = std::make_unique<Rule>();
            r->def = rs;
            r->query = printed(rs.expr);
            if (rs.alert) {
                // They parsed when the file was read, so they parse here.
                std::string why;
                for (const auto &[k, v] : rs.labels) {
                    // The template is placed in the vector first and parsed there.
                    r->label_templates.emplace_back(k, Template());
                    r->label_templates.back().second.parse("__alert_" + rs.name, v, &why);
                }
                for (const auto &[k, v] : rs.annotations) {
                    r->annotation_templates.emplace_back(k, Template());
                    r->annotation_templates.back().second.parse("__alert_" + rs.name, v, &why);
                }
                // Only a start with restore on, and a for at least as long as the grace period,
                // makes a rule look up its old state. With a grace period of 10 minutes, a rule
                // with for 5m starts afresh.
                r->restored = !(restore && rs.for_ms >= config_.for_grace_period_ms);
            }
            g->rules.push_back(std::move(r));
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

bool Manager::load(std::string *error) {
    std::lock_guard<std::mutex> reload_lock(reload_mu_);
    std::vector<GroupDef> defs;
    auto check = [this](const std::string &expr) { return engine_.check(expr); };
    // On an error groups_ stays as it was.
    if (!load_rule_files(config_.rule_files, config_.default_interval_ms, check, &defs, error)) return false;
    auto groups = build(defs, config_.restore);
    std::lock_guard<std::mutex> lock(mu_);
    // The groups are only put in place here; start() or evaluate_at() runs them.
    groups_ = std::move(groups);
    return true;
}

// Replaces the rules while keeping their state. New files are read and built first, so a bad one
// leaves the old groups running untouched. Then the old threads are stopped, the state is copied,
// the groups are swapped, and threads start for the new ones.
bool Manager::reload(std::string *error) {
    std::lock_guard<std::mutex> reload_lock(reload_mu_);
    std::vector<GroupDef> defs;
    auto check = [this](const std::string &expr) { return engine_.check(expr); };
    if (!load_rule_files(config_.rule_files, config_.default_interval_ms, check, &defs, error)) return false;
    auto fresh = build(defs, false);
    std::vector<std::shared_ptr<Group>> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old = groups_;
    }
    // The old threads must have ended before their state is copied, or an evaluation could still
    // change it and the change would be lost. mu_ is not held here, as the threads need it to
    // finish.
    stop_threads(old);
    std::vector<SeriesRecord> stale;
    int64_t now_ms = wall_ns() / 1000000;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &o : old) {
            auto same = std::find_if(fresh.begin(), fresh.end(),
                                     [&](const auto &g) { return g->key() == o->key(); });
            // A group without a successor has no later evaluation that could end its series, so
            // their stale markers are written by this reload, with the current time.
            if (same == fresh.end()) {
                // A group gone: its series end here.
                for (const auto &r : o->rules)
                    for (const auto &[k, labels] : r->previous) stale.push_back({labels, {{now_ms, stale_nan()}}});
                continue;
            }
            Group &g = **same;
            g.eval_seconds = o->eval_seconds;
            g.last_eval_ns = o->last_eval_ns;
            g.cannot_run = o->cannot_run;
            // Markers the old group had not written yet are carried over, for instance when two
            // reloads come before the next evaluation.
            g.stale = o->stale;
            // Rules are matched by name and labels, in order, as Prometheus copies their state.
            std::vector<bool> taken(o->rules.size());
            for (auto &r : g.rules) {
                for (size_t i = 0; i < o->rules.size(); i++) {
                    Rule &from = *o->rules[i];
                    // taken lets each old rule pass its state on once. With two old rules of the
                    // same name and labels, the first new one gets the first state and the second
                    // new one the second. A changed expression alone does not lose the alerts.
                    if (taken[i] || from.def.name != r->def.name || from.def.labels != r->def.labels ||
                        from.def.alert != r->def.alert)
                        continue;
                    taken[i] = true;
                    r->previous = from.previous;
                    r->active = from.active;
                    r->health = from.health;
                    r->last_error = from.last_error;
                    r->eval_seconds = from.eval_seconds;
                    r->last_eval_ns = from.last_eval_ns;
                    // A rule that had not yet restored its alerts still does so after the reload.
                    r->restored = from.restored;
                    break;
                }
            }
            // An old rule that no new one took over leaves its series in g.stale; the group's next
            // evaluation ends them.
            for (size_t i = 0; i < o->rules.size(); i++)
                if (!taken[i])
                    for (const auto &[k, labels] : o->rules[i]->previous) g.stale.push_back(labels);
        }
        groups_ = fresh;
    }
    // Outside mu_, so the views are not held up by the store.
    write(stale);
    // running_ changes only under reload_mu_, which is held here. After stop(), or before start(),
    // the new groups wait without threads.
    if (running_ && !config_.manual) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &g : groups_) start_thread(g);
    }
    return true;
}

void Manager::start() {
    std::lock_guard<std::mutex> reload_lock(reload_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    running_ = true;
    // In manual mode no thread is made; evaluations come from evaluate_at().
    if (config_.manual) return;
    for (auto &g : groups_) start_thread(g);
}

// The caller holds mu_, which run_group() takes before anything is evaluated, so the changes to
// health below are done before the first evaluation. g must not have a running thread already:
// assigning over a joinable std::thread ends the process.
void Manager::start_thread(const std::shared_ptr<Group> &g) {
    try {
        g->thread = std::thread([this, g] { run_group(g); });
        // The health copied by the reload still tells of the missing thread, so it starts again as
        // unknown.
        if (g->cannot_run)  // it could not start before this reload
            for (auto &r : g->rules) {
                r->health = Health::unknown;
                r->last_error.clear();
            }
        g->cannot_run = false;
    } catch (const std::system_error &e) {
        // Out of threads (a file of very many groups): this group stays
        // unevaluated, its lastEvaluation the zero time, and the rest run.
        // Its rules say why in their health, and /metrics counts it.
        log_event(LogLevel::error, "rules: cannot start a thread for group %s: %s", g->key().c_str(), e.what());
        g->cannot_run = true;
        for (auto &r : g->rules) {
            r->health = Health::bad;
            r->last_error = std::string("the group cannot run: no thread could be started for it (") + e.what() +
                            ")";
        }
    }
}

void Manager::stop_threads(std::vector<std::shared_ptr<Group>> &groups) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // stopping ends the wait in run_group(), and cancel ends a query in progress. Neither is
        // set back, so a stopped Group is not run again; a reload makes new ones.
        for (auto &g : groups) g->stopping = true, g->cancel = true;
    }
    cv_.notify_all();
    // Without mu_, since a thread needs it to leave its wait. Groups that never got a thread are
    // skipped.
    for (auto &g : groups)
        if (g->thread.joinable()) g->thread.join();
}

void Manager::stop() {
    std::lock_guard<std::mutex> reload_lock(reload_mu_);
    std::vector<std::shared_ptr<Group>> groups;
    {
        std::lock_guard<std::mutex> lock(mu_);
        groups = groups_;
        running_ = false;
    }
    stop_threads(groups);
}

// Evaluates each group once at the given time, one after another on the caller's thread. As
// reload_mu_ is held throughout, the groups cannot be replaced meanwhile.
void Manager::evaluate_at(int64_t ts_ms) {
    std::lock_guard<std::mutex> reload_lock(reload_mu_);
    std::vector<std::shared_ptr<Group>> groups;
    {
        std::lock_guard<std::mutex> lock(mu_);
        groups = groups_;
    }
    for (auto &g : groups) {
        eval_group(*g, ts_ms);
        std::lock_guard<std::mutex> lock(mu_);
        g->iterations++;
    }
}

// Aligned times: interval multiples shifted by the group's offset; the first
// evaluation is at the first such time after the start.
void Manager::run_group(const std::shared_ptr<Group> &g) {
    const int64_t interval = g->def.interval_ms * 1000000;
    // interval must be above zero for this remainder. The cast keeps the hash unsigned, and the
    // result lies between 0 and interval - 1.
    const int64_t offset = static_cast<int64_t>(fnv1a(g->key()) % static_cast<uint64_t>(interval));
    int64_t now = wall_ns();
    // The first aligned time strictly after now. In seconds, with interval 60, offset 10 and now
    // 125: 115 - 55 + 10 + 60 = 130. At exactly 130 it gives 190.
    int64_t next = (now - offset) - ((now - offset) % interval) + offset + interval;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        auto when = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(next)));
        if (cv_.wait_until(lock, when, [&] { return g->stopping; })) return;
        // The wait follows the wall clock, which may be set back; it then goes on waiting instead
        // of evaluating ahead of time.
        if (std::chrono::system_clock::now() < when) continue;
        // An evaluation takes mu_ itself and may last long, so it must run unlocked. It gets the
        // scheduled time, not the current one, which keeps the sample timestamps evenly spaced.
        lock.unlock();
        try {
            eval_group(*g, next / 1000000);
        } catch (const std::bad_alloc &) {
            // A rule's own needs fail that rule (eval_group); this is the
            // group's bookkeeping, tried again at the next interval.
            log_event(LogLevel::error, "rules: out of memory evaluating group %s", g->key().c_str());
        }
        lock.lock();
        g->iterations++;
        // Iterations whose time passed while this one ran are skipped and counted.
        int64_t missed = (wall_ns() - next) / interval - 1;
        if (missed > 0) {
            g->missed += static_cast<uint64_t>(missed);
            g->iterations += static_cast<uint64_t>(missed);
        }
        next += (std::max<int64_t>(missed, 0) + 1) * interval;
    }
}

// The one place rule output reaches the store.
AppendCounts Manager::write(const std::vector<SeriesRecord> &series) {
    // Nothing to write counts as success and does not reach the store.
    if (series.empty()) return {};
    AppendCounts c = store_.append_series(series);
    // For an unavailable store the log gives the number of series, which is the number of samples
    // too, since every record the manager builds holds exactly one.
    if (c.unavailable || c.failed) {
        static long long logged = 0;
        if (log_due(&logged, 60))
            log_event(LogLevel::warn, "rules: %llu sample(s) not stored: %s",
                      static_cast<unsigned long long>(c.unavailable ? series.size() : c.failed), c.error.c_str());
    }
    return c;
}

// Evaluates the rules of a group in order at one timestamp. Each rule's output is written before
// the next one is queried, so a rule can use what an earlier one recorded. Wall time is kept for
// the reports, while durations come from the steady clock, which a change of the system time does
// not affect.
void Manager::eval_group(Group &g, int64_t ts_ms) {
    const int64_t group_start_ns = wall_ns();
    const auto group_start = std::chrono::steady_clock::now();
    uint64_t samples_total = 0;
    const int64_t resend = config_.resend_delay_ms;
    // The base of an alert's validity: whichever is longer, the resend delay or the interval,
    // because an alert can be sent no more often than the group runs.
    const int64_t delta = std::max(resend, g.def.interval_ms);
    {
        // Series of rules removed by a reload end at this evaluation.
        std::vector<SeriesRecord> stale;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Collected and cleared under mu_, then written without it.
            for (auto &labels : g.stale) stale.push_back({labels, {{ts_ms, stale_nan()}}});
            g.stale.clear();
        }
        write(stale);
    }
    TemplateQuery template_query = [&](const std::string &expr, std::vector<QuerySample> *out,
                                       std::string *error) {
        // A query inside a template sees the same instant as the rule and ends with the same
        // cancel flag.
        InstantResult res = engine_.instant(expr, ts_ms, &g.cancel);
        if (!res.ok) {
            *error = res.error;
            return false;
        }
        for (auto &s : res.samples) out->push_back({map_of(s.labels), s.value});
        return true;
    };
    auto eval_rule = [&](size_t i) {
        Rule &r = *g.rules[i];
        const int64_t rule_start_ns = wall_ns();
        const auto rule_start = std::chrono::steady_clock::now();
        InstantResult res = engine_.instant(r.def.expr, ts_ms, &g.cancel);
        // A query ended by the cancel flag comes back as an error. Returning before it is looked
        // at keeps a stop or reload from showing as a failed rule and leaves alerts and previous
        // series as they were.
        if (g.cancel) return;  // stopped meanwhile: nothing of this evaluation is kept
        std::string error = res.ok ? "" : res.error;
        std::vector<SeriesRecord> out;
        std::map<std::string, Alert> fresh;  // this evaluation's alerts, by label set
        if (error.empty() && !r.def.alert) {
            std::set<std::string> seen;
            for (InstantSample &s : res.samples) {
                // The rule's name replaces the metric name, and its labels win over those of the
                // result. This can make two results equal: {a="1"} and {a="2"} collide under a
                // rule label a="x", and then the whole rule fails.
                set_label(&s.labels, kMetricNameLabel, r.def.name);
                for (const auto &[k, v] : r.def.labels) set_label(&s.labels, k, v);
                if (!seen.insert(key_of(s.labels)).second) {
                    error = "vector contains metrics with the same labelset after applying rule labels";
                    break;
                }
                out.push_back({s.labels, {{ts_ms, s.value}}});
            }
            // A limit of 0 means none.
            if (error.empty() && g.def.limit > 0 && static_cast<int64_t>(out.size()) > g.def.limit)
                error = "exceeded limit of " + std::to_string(g.def.limit) + " with " +
                        std::to_string(out.size()) + " series";
            // A failed rule writes nothing, not even the series gathered before the error.
            if (!error.empty()) out.clear();
        } else if (error.empty()) {
            for (const InstantSample &s : res.samples) {
                TemplateData data;
                // Templates see the labels of the query result, before the rule's own labels are
                // applied.
                data.labels = map_of(s.labels);
                data.external_labels = map_of(config_.external_labels);
                data.external_url = config_.external_url;
                data.value = s.value;
                auto expand = [&](const Template &t) {
                    std::string text, why;
                    if (!t.execute(data, template_query, &text, &why)) {
                        log_event(LogLevel::warn, "rules: expanding a template of alert %s failed: %s",
                                  r.def.name.c_str(), why.c_str());
                        // A broken template does not fail the rule: the alert still goes out, with
                        // the reason in place of the text.
                        text = "<error expanding template: " + why + ">";
                    }
                    return text;
                };
                Alert a;
                a.labels = s.labels;
                // An alert carries no metric name. alertname is set after the rule's labels, so
                // none of them can replace it.
                set_label(&a.labels, kMetricNameLabel, "");
                for (const auto &[k, t] : r.label_templates) set_label(&a.labels, k, expand(t));
                set_label(&a.labels, "alertname", r.def.name);
                for (const auto &[k, t] : r.annotation_templates) a.annotations.emplace_back(k, expand(t));
                a.value = s.value;
                a.active_at = ts_ms;
                // Alerts are told apart by their final labels, so templates that give two results
                // the same ones fail the rule.
                if (!fresh.emplace(key_of(a.labels), a).second) {
                    error = "vector contains metrics with the same labelset after applying alert labels";
                    break;
                }
            }
            if (!r.restored && error.empty()) {
                // The first evaluation after a start: each alert's active time
                // comes back from the last ALERTS_FOR_STATE sample before it.
                for (auto &[k, a] : fresh) {
                    LabelList series = a.labels;
                    // The same labels and name under which the series is written further down; if
                    // the two differed, nothing would be found.
                    set_label(&series, kMetricNameLabel, "ALERTS_FOR_STATE");
                    RemoteSample last{};
                    if (!engine_.newest_sample(series, ts_ms - config_.outage_tolerance_ms, ts_ms, &last) ||
                        std::isnan(last.value))
                        continue;  // not active before, or it ended (a stale marker)
                    // The sample's value is the active time in whole seconds, so the time of the
                    // last sample is cut to whole seconds as well before the two are compared.
                    int64_t down_at = last.ts_ms / 1000 * 1000;
                    int64_t restored = static_cast<int64_t>(last.value) * 1000;
                    // How much of the for period was left when the samples stopped. With for 600
                    // s, active since 1000 s and a last sample at 1200 s, 600 - 200 = 400 s
                    // remain.
                    int64_t remaining = r.def.for_ms - (down_at - restored);
                    if (remaining <= 0) {
                        // It was firing: it fires again at once.
                    } else if (remaining < config_.for_grace_period_ms) {
                        // Close to firing, the alert still gets the whole grace period. With a
                        // grace of 100 s and for 600 s the active time becomes ts - 500 s, so it
                        // fires 100 s from now.
                        restored = ts_ms + config_.for_grace_period_ms - r.def.for_ms;
                    } else {
                        // The outage does not count towards for: active at 1000 s, last sample at
                        // 1200 s and now 1500 s give 1300 s, so 200 s have been served, as before
                        // the outage.
                        restored += ts_ms - down_at;
                    }
                    a.active_at = restored;
                }
            }
        }
        std::vector<OutgoingAlert> notify;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - rule_start).count();
        {
            // From here the alert state changes under mu_ in one go, so the views never see half
            // an evaluation. The queries and templates are already done.
            std::lock_guard<std::mutex> lock(mu_);
            g.evaluations++;
            r.eval_seconds = seconds;
            r.last_eval_ns = rule_start_ns;
            g.rule_duration_sum += seconds;
            g.rule_duration_count++;
            if (error.empty() && r.def.alert) {
                for (auto &[k, a] : fresh) {
                    auto it = r.active.find(k);
                    // A known alert keeps its state and active time and takes only the new value
                    // and annotations. One that had resolved is replaced and starts again as
                    // pending.
                    if (it != r.active.end() && it->second.state != AlertState::inactive) {
                        it->second.value = a.value;
                        it->second.annotations = a.annotations;
                    } else {
                        r.active[k] = a;
                    }
                }
                // Set even when no alert came back, so the store is asked only once. An evaluation
                // that failed does not get here, and the next one tries again.
                r.restored = true;
                int64_t pending_or_firing = 0;
                for (auto it = r.active.begin(); it != r.active.end();) {
                    Alert &a = it->second;
                    if (!fresh.count(it->first)) {
                        bool keep_firing = false;
                        // A firing alert missing from the result may be held. The clock starts at
                        // the first evaluation without it: with keep_firing_for 5m and a first
                        // absence at t, it still fires at t + 4m and resolves at t + 5m.
                        if (a.state == AlertState::firing && r.def.keep_firing_for_ms > 0) {
                            if (!a.keep_firing_since) a.keep_firing_since = ts_ms;
                            keep_firing = ts_ms - a.keep_firing_since < r.def.keep_firing_for_ms;
                        }
                        if (!keep_firing) {
                            // A pending alert that ends was never sent and is forgotten at once. A
                            // resolved one stays for kResolvedRetentionMs so that its end can be
                            // notified.
                            if (a.state == AlertState::pending ||
                                (a.resolved_at && ts_ms - a.resolved_at > kResolvedRetentionMs)) {
                                it = r.active.erase(it);
                                continue;
                            }
                            if (a.state != AlertState::inactive) {
                                a.state = AlertState::inactive;
                                a.resolved_at = ts_ms;
                            }
                            ++it;
                            continue;
                        }
                    } else {
                        // The alert is back in the result, so a later absence starts the
                        // keep_firing_for clock anew.
                        a.keep_firing_since = 0;
                    }
                    pending_or_firing++;
                    // With for 0 the difference is 0 at the first evaluation, so the alert fires
                    // at once.
                    if (a.state == AlertState::pending && ts_ms - a.active_at >= r.def.for_ms) {
                        a.state = AlertState::firing;
                        a.fired_at = ts_ms;
                    }
                    LabelList alerts = a.labels;
                    set_label(&alerts, kMetricNameLabel, "ALERTS");
                    // The state is part of the series, so going from pending to firing starts a
                    // new ALERTS series; the old one gets its stale marker below.
                    set_label(&alerts, "alertstate", state_name(a.state));
                    out.push_back({alerts, {{ts_ms, 1}}});
                    LabelList for_state = a.labels;
                    set_label(&for_state, kMetricNameLabel, "ALERTS_FOR_STATE");
                    // In seconds, the form in which the restore after a start reads it back.
                    out.push_back({for_state, {{ts_ms, static_cast<double>(a.active_at / 1000)}}});
                    ++it;
                }
                // Held alerts count as well, resolved ones do not. Past the limit all alerts of
                // the rule are forgotten, so they begin as pending again once it is back under the
                // limit.
                if (g.def.limit > 0 && pending_or_firing > g.def.limit) {
                    r.active.clear();
                    out.clear();
                    error = "exceeded limit of " + std::to_string(g.def.limit) + " with " +
                            std::to_string(pending_or_firing) + " alerts";
                }
            }
            // Done before previous is rebuilt, so a refused series is not remembered as written.
            // If an earlier evaluation had stored it, it ends with a marker.
            const std::string refused = error.empty() ? refuse_unholdable(&out) : "";
            if (!error.empty()) {
                r.health = Health::bad;
                r.last_error = error;
                g.failures++;
            } else {
                // Series the store cannot hold fail the rule; what it can hold is written.
                r.health = refused.empty() ? Health::good : Health::bad;
                r.last_error = refused;
                if (!refused.empty()) g.failures++;
                // Counted before the stale markers join the output, so last_samples covers results
                // only.
                samples_total += out.size();
                if (r.def.alert) {
                    // Prometheus's sendAlerts: firing alerts every resend
                    // delay, resolved ones once more after they resolve.
                    for (auto &[k, a] : r.active) {
                        if (a.state == AlertState::pending) continue;
                        // A change to resolved goes out at once; anything else waits for the
                        // resend delay. Last sent at 100 s with a delay of 60 s, an alert goes
                        // again at the first evaluation after 160 s. last_sent starts at 0, which
                        // lets a newly firing alert through.
                        if (!(a.resolved_at > a.last_sent || a.last_sent + resend < ts_ms)) continue;
                        a.last_sent = ts_ms;
                        a.valid_until = ts_ms + 4 * delta;
                        OutgoingAlert o;
                        o.labels = a.labels;
                        o.annotations = a.annotations;
                        o.starts_at_ms = a.fired_at;
                        // A firing alert gets an end in the future, which each resend pushes on,
                        // so it runs out by itself if the sending stops. With a resend delay of 60
                        // s and an interval of 15 s it is valid for 240 s.
                        o.ends_at_ms = a.resolved_at ? a.resolved_at : a.valid_until;
                        o.generator_url = config_.external_url + "/graph?g0.expr=" + go_query_escape(r.query) +
                                          "&g0.tab=1";
                        notify.push_back(std::move(o));
                    }
                }
                std::map<std::string, LabelList> now;
                for (const SeriesRecord &s : out) now.emplace(key_of(s.labels), s.labels);
                // A series of the last good evaluation that is missing now gets a stale marker, so
                // queries stop returning its old value. A failed evaluation does not come here and
                // leaves previous alone; the next good one then compares with the last good one.
                for (const auto &[k, labels] : r.previous)
                    if (!now.count(k)) out.push_back({labels, {{ts_ms, stale_nan()}}});
                r.previous = std::move(now);
            }
        }
        if (!error.empty())
            log_event(LogLevel::warn, "rules: evaluating rule %zu (%s) of group %s failed: %s", i,
                      r.def.name.c_str(), g.def.name.c_str(), error.c_str());
        else if (r.health == Health::bad)
            log_event(LogLevel::warn, "rules: rule %zu (%s) of group %s: %s", i, r.def.name.c_str(),
                      g.def.name.c_str(), r.last_error.c_str());
        // Written without mu_, after the state change, so the views are not blocked by the store.
        const AppendCounts written = write(out);
        if (written.unavailable || written.failed) {
            // What the store refused shows in the rule's health, as an append's error does in Prometheus.
            std::lock_guard<std::mutex> lock(mu_);
            // A rule already marked bad was counted as a failure above, so a write error on top of
            // it does not count twice.
            if (r.health == Health::good) g.failures++;
            r.health = Health::bad;
            r.last_error = written.error;
        }
        // Sent last and without mu_; a rule that failed has nothing in notify.
        if (notifier_ && !notify.empty()) notifier_->send(std::move(notify));
    };
    // A rule that runs out of memory (its query, its templates, its output)
    // fails as any rule does; the server and the rules after it go on.
    for (size_t i = 0; i < g.rules.size(); i++) {
        // The exception is caught per rule, so the loop goes on with the next one.
        try {
            eval_rule(i);
        } catch (const std::bad_alloc &) {
            Rule &r = *g.rules[i];
            {
                std::lock_guard<std::mutex> lock(mu_);
                g.evaluations++;
                r.health = Health::bad;
                r.last_error = "out of memory";
                g.failures++;
            }
            log_event(LogLevel::warn, "rules: evaluating rule %zu (%s) of group %s failed: out of memory", i,
                      r.def.name.c_str(), g.def.name.c_str());
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    g.eval_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - group_start).count();
    g.last_eval_ns = group_start_ns;
    g.duration_sum += g.eval_seconds;
    // The views show the group's totals for the evaluation as a whole, updated together under mu_.
    g.last_samples = samples_total;
}

// ------------------------------------------------------------ views

std::string Manager::rules_json(const std::string &type) const {
    // "alert" and "record" each leave out the other kind; an empty type keeps both.
    const bool alerts = type != "record", records = type != "alert";
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = "{\"groups\":[";
    bool first_group = true;
    for (const auto &g : groups_) {
        std::string rules;
        for (const auto &rp : g->rules) {
            const Rule &r = *rp;
            if (r.def.alert ? !alerts : !records) continue;
            if (!rules.empty()) rules += ',';
            if (r.def.alert) {
                AlertState state = AlertState::inactive;
                // Without alerts the rule stays inactive. One firing alert is enough to show it as
                // firing, however many are pending.
                for (const auto &[k, a] : r.active) state = std::max(state, a.state);
                rules += "{\"state\":\"";
                rules += state_name(state);
                rules += "\",\"name\":\"";
                json_escape_append(&rules, r.def.name);
                rules += "\",\"query\":\"";
                json_escape_append(&rules, r.query);
                rules += "\",\"duration\":" + go_json_float(static_cast<double>(r.def.for_ms) / 1000);
                rules += ",\"keepFiringFor\":" +
                         go_json_float(static_cast<double>(r.def.keep_firing_for_ms) / 1000);
                rules += ",\"labels\":";
                append_label_object(&rules, r.def.labels);
                rules += ",\"annotations\":";
                append_label_object(&rules, r.def.annotations);
                rules += ",\"alerts\":[";
                auto list = active_alerts(r);
                // The map is ordered by key_of(), so the alerts are sorted again by their labels.
                std::sort(list.begin(), list.end(),
                          [](const Alert *a, const Alert *b) { return a->labels < b->labels; });
                for (size_t n = 0; n < list.size(); n++) {
                    if (n) rules += ',';
                    append_alert(&rules, *list[n]);
                }
                rules += "]";
            } else {
                rules += "{\"name\":\"";
                json_escape_append(&rules, r.def.name);
                rules += "\",\"query\":\"";
                json_escape_append(&rules, r.query);
                rules += "\"";
                if (!r.def.labels.empty()) {
                    rules += ",\"labels\":";
                    append_label_object(&rules, r.def.labels);
                }
            }
            rules += ",\"health\":\"";
            rules += health_name(r.health);
            rules += "\"";
            if (!r.last_error.empty()) {
                rules += ",\"lastError\":\"";
                json_escape_append(&rules, r.last_error);
                rules += "\"";
            }
            rules += ",\"evaluationTime\":" + go_json_float(r.eval_seconds);
            rules += ",\"lastEvaluation\":\"" + go_time_text(r.last_eval_ns, TimeLayout::rfc3339) + "\"";
            rules += r.def.alert ? ",\"type\":\"alerting\"}" : ",\"type\":\"recording\"}";
        }
        // Filtered by type, a group without such rules is left out.
        if (rules.empty() && !type.empty()) continue;
        if (!first_group) out += ',';
        first_group = false;
        out += "{\"name\":\"";
        json_escape_append(&out, g->def.name);
        out += "\",\"file\":\"";
        json_escape_append(&out, g->def.file);
        out += "\",\"rules\":[" + rules +
               "],\"interval\":" + go_json_float(static_cast<double>(g->def.interval_ms) / 1000) +
               ",\"limit\":" + std::to_string(g->def.limit) +
               ",\"evaluationTime\":" + go_json_float(g->eval_seconds) + ",\"lastEvaluation\":\"" +
               go_time_text(g->last_eval_ns, TimeLayout::rfc3339) + "\"}";
    }
    return out + "]}";
}

std::vector<std::string> Manager::alertmanagers() const {
    // Without a notifier the list is empty.
    return notifier_ ? notifier_->alert_urls() : std::vector<std::string>();
}

std::string Manager::alerts_json() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = "{\"alerts\":[";
    bool first = true;
    for (const auto &g : groups_)
        for (const auto &r : g->rules) {
            auto list = active_alerts(*r);
            // The order is by labels within one rule; groups and rules keep the order in which
            // they were loaded.
            std::sort(list.begin(), list.end(),
                      [](const Alert *a, const Alert *b) { return a->labels < b->labels; });
            for (const Alert *a : list) {
                if (!first) out += ',';
                first = false;
                append_alert(&out, *a);
            }
        }
    return out + "]}";
}

void Manager::append_metrics(std::string *out) const {
    struct Family {
        const char *name, *type, *help;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        double (*value)(const Group &);
    };
    static const Family kFamilies[] = {
        {"vorlume_server_rule_evaluations_total", "counter", "Rule evaluations.",
         [](const Group &g) { return static_cast<double>(g.evaluations); }},
        {"vorlume_server_rule_evaluation_failures_total", "counter", "Rule evaluations that failed.",
         [](const Group &g) { return static_cast<double>(g.failures); }},
        {"vorlume_server_rule_group_iterations_total", "counter",
         "Scheduled evaluations of the group, missed ones included.",
         [](const Group &g) { return static_cast<double>(g.iterations); }},
        {"vorlume_server_rule_group_iterations_missed_total", "counter",
         "Evaluations of the group skipped because the one before took too long.",
         [](const Group &g) { return static_cast<double>(g.missed); }},
        {"vorlume_server_rule_group_interval_seconds", "gauge", "The group's evaluation interval.",
         [](const Group &g) { return static_cast<double>(g.def.interval_ms) / 1000; }},
        {"vorlume_server_rule_group_last_duration_seconds", "gauge", "How long the group's last evaluation took.",
         [](const Group &g) { return g.eval_seconds; }},
        {"vorlume_server_rule_group_last_evaluation_samples", "gauge",
         "Samples the group's last evaluation wrote.",
         [](const Group &g) { return static_cast<double>(g.last_samples); }},
        {"vorlume_server_rule_group_last_evaluation_timestamp_seconds", "gauge",
         "When the group was last evaluated (Unix seconds).",
         [](const Group &g) { return static_cast<double>(g.last_eval_ns) / 1e9; }},
        {"vorlume_server_rule_group_rules", "gauge", "Rules in the group.",
         [](const Group &g) { return static_cast<double>(g.rules.size()); }},
        {"vorlume_server_rule_group_cannot_run", "gauge",
         "1 when the group is never evaluated: no thread could be started for it.",
         [](const Group &g) { return g.cannot_run ? 1.0 : 0.0; }},
    };
    // Held to the end, so all families describe the same state of the groups.
    std::lock_guard<std::mutex> lock(mu_);
    auto label = [](const Group &g) {
        std::string l = "{rule_group=\"";
        std::string key = g.key();
        for (char c : key) {
            // The text format needs backslash, quote and line break escaped in a label value: a
            // file name with a quote such as a"b is written as a\"b.
            if (c == '\\' || c == '"') l += '\\';
            if (c == '\n') {
                l += "\\n";
                continue;
            }
            l += c;
        }
        return l + "\"}";
    };
    // Families on the outside, groups on the inside: the text format wants all samples of a metric
    // together under its HELP and TYPE lines.
    for (const Family &f : kFamilies) {
        *out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
        for (const auto &g : groups_) *out += f.name + label(*g) + " " + go_format_float(f.value(*g), 'g') + "\n";
    }
    // The two summaries have no group label; they add up all groups of the current configuration.
    double sum = 0, count = 0, gsum = 0, gcount = 0;
    for (const auto &g : groups_) {
        sum += g->rule_duration_sum;
        count += static_cast<double>(g->rule_duration_count);
        gsum += g->duration_sum;
        gcount += static_cast<double>(g->iterations);
    }
    *out +=
        "# HELP vorlume_server_rule_evaluation_duration_seconds How long rule evaluations take.\n"
        "# TYPE vorlume_server_rule_evaluation_duration_seconds summary\n"
        "vorlume_server_rule_evaluation_duration_seconds_sum " +
        go_format_float(sum, 'g') + "\nvorlume_server_rule_evaluation_duration_seconds_count " +
        go_format_float(count, 'g') + "\n";
    *out +=
        "# HELP vorlume_server_rule_group_duration_seconds How long group evaluations take.\n"
        "# TYPE vorlume_server_rule_group_duration_seconds summary\n"
        "vorlume_server_rule_group_duration_seconds_sum " +
        go_format_float(gsum, 'g') + "\nvorlume_server_rule_group_duration_seconds_count " +
        go_format_float(gcount, 'g') + "\n";
    if (!notifier_) return;
    // One copy of the counters serves every family below, so the figures belong together.
    NotifierCounts n = notifier_->counts();
    auto per_am = [&](const char *name, const char *type, const char *help, auto value) {
        *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        for (const AlertmanagerCounts &c : n.alertmanagers) {
            *out += std::string(name) + "{alertmanager=\"";
            // The label is the full address that notifications are posted to, not just the
            // configured base URL.
            json_escape_append(out, c.url + "/api/v2/alerts");
            *out += "\"} " + go_format_float(value(c), 'g') + "\n";
        }
    };
    per_am("vorlume_server_notifications_sent_total", "counter", "Alerts in notifications the Alertmanager took.",
           [](const AlertmanagerCounts &c) { return static_cast<double>(c.sent); });
    per_am("vorlume_server_notifications_errors_total", "counter", "Notification requests that failed.",
           [](const AlertmanagerCounts &c) { return static_cast<double>(c.errors); });
    *out +=
        "# HELP vorlume_server_notifications_latency_seconds Time taken by notification requests.\n"
        "# TYPE vorlume_server_notifications_latency_seconds summary\n";
    for (const AlertmanagerCounts &c : n.alertmanagers) {
        std::string label = "{alertmanager=\"";
        json_escape_append(&label, c.url + "/api/v2/alerts");
        label += "\"} ";
        *out += "vorlume_server_notifications_latency_seconds_sum" + label + go_format_float(c.latency_sum, 'g') +
                "\n";
        *out += "vorlume_server_notifications_latency_seconds_count" + label + std::to_string(c.latency_count) +
                "\n";
    }
    *out +=
        "# HELP vorlume_server_notifications_dropped_total Alerts dropped from a full queue.\n"
        "# TYPE vorlume_server_notifications_dropped_total counter\n"
        "vorlume_server_notifications_dropped_total " +
        std::to_string(n.dropped) +
        "\n# HELP vorlume_server_notifications_queue_length Alerts waiting to be sent.\n"
        "# TYPE vorlume_server_notifications_queue_length gauge\n"
        "vorlume_server_notifications_queue_length " +
        std::to_string(n.queue_length) +
        "\n# HELP vorlume_server_notifications_queue_capacity The most alerts the queue holds.\n"
        "# TYPE vorlume_server_notifications_queue_capacity gauge\n"
        "vorlume_server_notifications_queue_capacity " +
        std::to_string(n.capacity) +
        "\n# HELP vorlume_server_notifications_alertmanagers_discovered Alertmanagers notified.\n"
        "# TYPE vorlume_server_notifications_alertmanagers_discovered gauge\n"
        "vorlume_server_notifications_alertmanagers_discovered " +
        std::to_string(n.alertmanagers.size()) + "\n";
}

}  // namespace vs::rules
