// Text exposition of the store and of the server's own counters.
#include "api/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "api/families.h"
#include "remote/sender.h"
#include "ops/stats.h"
#include "storage/store.h"

namespace vs {

namespace {

constexpr std::string_view kOwnPrefix = "vorlume_server_";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string valid_name(std::string_view name, bool colon_ok) {
    std::string out;
    out.reserve(name.size() + 1);
    for (char c : name) {
        bool ok = is_alpha(c) || is_digit(c) || c == '_' || (colon_ok && c == ':');
        out += ok ? c : '_';
    }
    if (!out.empty() && is_digit(out[0])) out.insert(out.begin(), '_');
    return out;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// HELP texts escape only backslashes and line breaks.
void append_help(std::string *out, std::string_view name, std::string_view help, std::string_view type) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    for (char c : help) {
        if (c == '\\') *out += "\\\\";
        else if (c == '\n') *out += "\\n";
        else *out += c;
    }
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

void append_u64(std::string *out, uint64_t v) { *out += std::to_string(v); }

struct Family {
    std::string name;
    std::string lines;
};

}  // namespace

std::string valid_metric_name(std::string_view name) { return valid_name(name, true); }

std::string valid_label_name(std::string_view name) { return valid_name(name, false); }

void append_label_value(std::string *out, std::string_view value) {
    for (char c : value) {
        if (c == '\\') *out += "\\\\";
        else if (c == '"') *out += "\\\"";
        else if (c == '\n') *out += "\\n";
        else *out += c;
    }
}

Exposition::Exposition(bool timestamps) : timestamps_(timestamps) {}

void Exposition::add(std::string_view raw_name,
                     const std::vector<std::pair<std::string_view, std::string_view>> &raw_labels,
                     std::string_view value, int64_t ts_ms) {
    std::string name = valid_metric_name(raw_name);
    bool renamed = name != raw_name;
    if (name.empty() || name.compare(0, kOwnPrefix.size(), kOwnPrefix) == 0) {
        counts.skipped++;
        return;
    }
    labels_.clear();
    for (const auto &[k, v] : raw_labels) {
        if (k == "__name__") continue;  // the series name, given once above
        std::string label = valid_label_name(k);
        if (label.empty()) {
            counts.skipped++;
            return;
        }
        if (label != k) renamed = true;
        labels_.emplace_back(std::move(label), v);
    }
    std::sort(labels_.begin(), labels_.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 1; i < labels_.size(); i++)
        if (labels_[i].first == labels_[i - 1].first) {
            counts.skipped++;
            return;
        }

    std::string line = name;
    if (!labels_.empty()) {
        line += '{';
        for (size_t i = 0; i < labels_.size(); i++) {
            if (i > 0) line += ',';
            line += labels_[i].first;
            line += "=\"";
            append_label_value(&line, labels_[i].second);
            line += '"';
        }
        line += '}';
    }
    const size_t identity_len = line.size();
    line += ' ';
    line += value;
    if (timestamps_) {
        line += ' ';
        line += std::to_string(ts_ms);
    }
    line += '\n';
    entries_.push_back(Entry{std::move(name), std::move(line), identity_len, renamed});
}

void Exposition::write(std::string *out) {
    // The entries no longer move: their identities can be keys.
    std::unordered_map<std::string_view, size_t> winner;  // identity -> entry
    for (size_t i = 0; i < entries_.size(); i++) {
        const Entry &e = entries_[i];
        auto [it, fresh] = winner.try_emplace(std::string_view(e.line.data(), e.identity_len), i);
        if (!fresh && entries_[it->second].renamed && !e.renamed) it->second = i;
    }
    std::vector<Family> families;
    std::unordered_map<std::string, size_t> family_index;
    for (size_t i = 0; i < entries_.size(); i++) {
        Entry &e = entries_[i];
        if (winner[std::string_view(e.line.data(), e.identity_len)] != i) {
            counts.skipped++;
            continue;
        }
        auto [it, fresh] = family_index.try_emplace(e.name, families.size());
        if (fresh) families.push_back(Family{e.name, {}});
        families[it->second].lines += e.line;
        counts.written++;
        if (e.renamed) counts.renamed++;
    }
    for (const Family &f : families) {
        FamilyInfo info = family_of(f.name);
        append_help(out, f.name, *info.help ? info.help : "Newest sample of the series in the store.",
                    exposition_type(info));
        *out += f.lines;
    }
}

void append_newest(const vorlume_db *db, Exposition *exposition) {
    // The value each series rests on at the latest possible time, as an
    // instant query of every series answers it.
    static const promql_query_t every = [] {
        promql_query_t q{};
        parse_promql("{__name__!=\"\"}", &q);
        return q;
    }();
    std::vector<LabelView> labels;
    char value[VL_VALUE_TEXT_MAX];
    for (uint32_t i = 0; db && i < db->series_count; i++) {
        const series_t &s = db->series[i];
        if (!series_matches(&s, &every)) continue;
        int64_t ts;
        value_text(value, eval_sample(&s, &every, INT64_MAX, &ts));
        SeriesLabels pairs = labels_of(s);
        labels.assign(pairs.begin(), pairs.end());
        exposition->add(s.name, labels, value, 0);
    }
}

void append_server_series(const Stats &stats, const StoreCounts &store, std::string *out) {
    append_help(out, "vorlume_server_build_info", "The version of this server.", "gauge");
    *out += "vorlume_server_build_info{version=\"" VORLUME_SERVER_VERSION "\"} 1\n";

    char buf[64];
    append_help(out, "vorlume_server_start_time_seconds",
                "Time the server started, in seconds since the Unix epoch.", "gauge");
    snprintf(buf, sizeof buf, "%.3f", stats.start_time_seconds);
    *out += "vorlume_server_start_time_seconds ";
    *out += buf;
    *out += '\n';

    append_help(out, "vorlume_server_series", "Series held by the store.", "gauge");
    *out += "vorlume_server_series ";
    append_u64(out, store.series);
    *out += '\n';

    append_help(out, "vorlume_server_samples_total", "Samples appended to the store.", "counter");
    *out += "vorlume_server_samples_total ";
    append_u64(out, store.samples);
    *out += '\n';

    append_help(out, "vorlume_server_requests_total", "HTTP requests answered, by path and status code.",
                "counter");
    for (const auto &[key, count] : stats.requests()) {
        *out += "vorlume_server_requests_total{code=\"";
        append_u64(out, key.second);
        *out += "\",path=\"";
        append_label_value(out, key.first);
        *out += "\"} ";
        append_u64(out, count);
        *out += '\n';
    }

    append_help(out, "vorlume_server_requests_in_flight", "HTTP requests begun and not yet completed.", "gauge");
    *out += "vorlume_server_requests_in_flight ";
    *out += std::to_string(stats.in_flight.load());
    *out += '\n';

    append_help(out, "vorlume_server_snapshot_failures_total",
                "Snapshot documents the store refused, by where they came from.", "counter");
    *out += "vorlume_server_snapshot_failures_total{source=\"collector\"} ";
    append_u64(out, stats.snapshot_failures_collector.load());
    *out += "\nvorlume_server_snapshot_failures_total{source=\"http\"} ";
    append_u64(out, stats.snapshot_failures_http.load());
    *out += '\n';

    append_help(out, "vorlume_server_samples_failed_total",
                "Readings that the store could not take, by where they came from: of accepted snapshot "
                "documents (a full series table), and samples of remote writes (that, or a series it cannot "
                "hold as sent).",
                "counter");
    *out += "vorlume_server_samples_failed_total{source=\"collector\"} ";
    append_u64(out, stats.samples_failed_collector.load());
    *out += "\nvorlume_server_samples_failed_total{source=\"http\"} ";
    append_u64(out, stats.samples_failed_http.load());
    *out += "\nvorlume_server_samples_failed_total{source=\"remote_write\"} ";
    append_u64(out, stats.samples_failed_remote_write.load());
    *out += '\n';

    append_help(out, "vorlume_server_collections_total", "Snapshots of this machine taken by the collector.",
                "counter");
    *out += "vorlume_server_collections_total ";
    append_u64(out, stats.collections.load());
    *out += '\n';

    append_help(out, "vorlume_server_slow_connections_closed_total",
                "Connections closed for sending headers or a body too slowly.", "counter");
    *out += "vorlume_server_slow_connections_closed_total ";
    append_u64(out, stats.slow_connections_closed.load());
    *out += '\n';

    append_help(out, "vorlume_server_exposition_renamed_total",
                "Series written to this endpoint under a rewritten metric or label name.", "counter");
    *out += "vorlume_server_exposition_renamed_total ";
    append_u64(out, stats.exposition_renamed.load());
    *out += '\n';

    append_help(out, "vorlume_server_exposition_skipped_total",
                "Series left out of this endpoint because they could not be written.", "counter");
    *out += "vorlume_server_exposition_skipped_total ";
    append_u64(out, stats.exposition_skipped.load());
    *out += '\n';

    append_help(out, "vorlume_server_remote_write_in_samples_total",
                "Samples of POST /api/v1/write stored (those that were not count as samples_failed, source "
                "remote_write).",
                "counter");
    *out += "vorlume_server_remote_write_in_samples_total ";
    append_u64(out, stats.remote_write_in_stored.load());
    *out += '\n';
    append_help(out, "vorlume_server_remote_write_in_refused_total",
                "Bodies of POST /api/v1/write refused as malformed.", "counter");
    *out += "vorlume_server_remote_write_in_refused_total ";
    append_u64(out, stats.remote_write_in_refused.load());
    *out += '\n';

    std::vector<SenderCounts> senders;
    if (stats.remote_writer) senders = stats.remote_writer->counts();
    auto per_url = [&](const char *name, const char *help, const char *type, auto value) {
        append_help(out, name, help, type);
        for (const SenderCounts &c : senders) {
            *out += name;
            *out += "{url=\"";
            append_label_value(out, c.url);
            *out += "\"} ";
            *out += value(c);
            *out += '\n';
        }
    };
    if (!senders.empty()) {
        append_help(out, "vorlume_server_remote_write_samples_total",
                    "Samples forwarded by remote write, by receiver and outcome: sent (taken), dropped "
                    "(pushed out of a full queue or left at shutdown), failed (in batches the receiver refused).",
                    "counter");
        for (const SenderCounts &c : senders) {
            for (auto [outcome, n] : {std::pair<const char *, uint64_t>{"dropped", c.dropped},
                                      {"failed", c.failed},
                                      {"sent", c.sent}}) {
                *out += "vorlume_server_remote_write_samples_total{outcome=\"";
                *out += outcome;
                *out += "\",url=\"";
                append_label_value(out, c.url);
                *out += "\"} ";
                append_u64(out, n);
                *out += '\n';
            }
        }
        per_url("vorlume_server_remote_write_retries_total", "Remote-write attempts to be made again.", "counter",
                [](const SenderCounts &c) { return std::to_string(c.retries); });
        per_url("vorlume_server_remote_write_queue_samples",
                "Samples waiting to be sent, the batch in flight included.", "gauge",
                [](const SenderCounts &c) { return std::to_string(c.queued); });
        per_url("vorlume_server_remote_write_lag_seconds",
                "Newest queued sample's timestamp minus newest sent sample's, 0 when nothing waits.", "gauge",
                [](const SenderCounts &c) {
                    char buf[32];
                    snprintf(buf, sizeof buf, "%.3f", c.lag_seconds);
                    return std::string(buf);
                });
    }

    const DiskCounters &d = stats.disk;
    if (!d.enabled) return;
    struct {
        const char *name, *help, *type;
        double value;
    } const rows[] = {
        {"vorlume_server_wal_bytes", "Bytes of write-ahead log segments in the data directory.", "gauge",
         static_cast<double>(d.log_bytes.load())},
        {"vorlume_server_checkpoint_age_seconds", "Seconds since the last checkpoint was written (-1 before one).",
         "gauge", d.checkpoint_time.load() > 0 ? now_seconds() - d.checkpoint_time.load() : -1},
        {"vorlume_server_checkpoint_duration_seconds", "How long writing the last checkpoint took.", "gauge",
         d.checkpoint_seconds.load()},
        {"vorlume_server_replay_seconds", "How long loading the data directory took at start-up.", "gauge",
         d.replay_seconds.load()},
        {"vorlume_server_disk_write_errors_total", "Writes, fsyncs and renames in the data directory that failed.",
         "counter", static_cast<double>(d.write_errors.load())},
        {"vorlume_server_disk_refused_writes_total",
         "Snapshot documents refused because the data directory could not be written.", "counter",
         static_cast<double>(d.refused_writes.load())},
        {"vorlume_server_disk_read_only",
         "1 while writes are refused because the data directory cannot be written.", "gauge",
         d.read_only.load() ? 1.0 : 0.0},
    };
    for (const auto &row : rows) {
        append_help(out, row.name, row.help, row.type);
        snprintf(buf, sizeof buf, " %.15g\n", row.value);
        *out += row.name;
        *out += buf;
    }
}

}  // namespace vs
