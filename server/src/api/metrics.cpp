// Text exposition of the store and of the server's own counters.
#include "api/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "collect/families.h"
#include "base/go.h"
#include "remote/sender.h"
#include "ops/stats.h"
#include "storage/store.h"

namespace vs {

namespace {

// Renders samples as Prometheus text. Series from the store go through Exposition in two stages:
// add rewrites names, sorts labels and renders the line into one shared text buffer, and write
// then picks one line per identity, groups the lines by metric name and copies them out under
// their HELP and TYPE lines. So write comes once, after the last add, and the counts are complete
// only after it. append_current feeds add from a series source. append_server_series goes straight
// to the output instead, and add refuses names under this prefix so that the two cannot produce
// the same family.
constexpr std::string_view kOwnPrefix = "vorlume_server_";

// Plain ASCII ranges: the result does not depend on the locale, and a byte of a multi-byte UTF-8
// character is never taken for a letter.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only metric names may keep a colon: "a:b" stays as it is for a metric and becomes "a_b" for a
// label.
bool name_char(char c, bool colon_ok) { return is_alpha(c) || is_digit(c) || c == '_' || (colon_ok && c == ':'); }

// Whether the format takes the name as it is.
bool valid_as_is(std::string_view name, bool colon_ok) {
    return colon_ok ? go_metric_name_valid(name) : go_label_name_valid(name);
}

// Works byte by byte, then looks at the first character: "9a-b" becomes "9a_b" and then "_9a_b". A
// two-byte UTF-8 character becomes two underscores. An empty name stays empty, which callers have
// to check for. The extra reserved byte is for the leading underscore.
std::string valid_name(std::string_view name, bool colon_ok) {
    std::string out;
    out.reserve(name.size() + 1);
    for (char c : name) out += name_char(c, colon_ok) ? c : '_';
    if (!out.empty() && is_digit(out[0])) out.insert(out.begin(), '_');
    return out;
}

// The wall clock, not a steady one, because the result is subtracted from a stored point in time
// to give the checkpoint's age.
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

// A hash of the identity of a line, for the table of identities: eight
// bytes a step, each mixed in by a multiply and a shift.
uint64_t identity_hash(std::string_view text) {
    // Odd, so multiplying by it modulo 2^64 maps distinct values to distinct values and loses
    // nothing.
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // The length seeds the hash, since the tail is padded with zeros: without it a text and the
    // same text followed by a zero byte could hash alike.
    uint64_t h = text.size() * kMul;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t w;
        // memcpy because the text has no particular alignment. The word depends on the machine's
        // byte order, which does no harm as the hash is used only for a table in memory.
        std::memcpy(&w, text.data() + i, 8);
        h = (h ^ w) * kMul;
        // A multiply carries bits upwards only; the shift brings the high ones back down so that
        // they affect the next step's low bits.
        h ^= h >> 29;
    }
    // The remaining 0 to 7 bytes, zero-padded: a text of 13 bytes takes one full step and leaves 5
    // here.
    uint64_t tail = 0;
    std::memcpy(&tail, text.data() + i, text.size() - i);
    h = (h ^ tail) * kMul;
    // The table in write takes its slot from the low bits, so the high half is folded into them.
    return h ^ (h >> 32);
}

}  // namespace

std::string valid_metric_name(std::string_view name) { return valid_name(name, true); }

std::string valid_label_name(std::string_view name) { return valid_name(name, false); }

// Escapes backslash, double quote and line break, so that a value can neither end its quotes early
// nor break the line. For a"b the loop copies a, adds the escaped quote and restarts the run at b,
// which the last append copies.
void append_label_value(std::string *out, std::string_view value) {
    // Runs without a character to escape are copied whole.
    size_t run = 0;
    for (size_t i = 0; i < value.size(); i++) {
        const char c = value[i];
        if (c != '\\' && c != '"' && c != '\n') continue;
        out->append(value.data() + run, i - run);
        *out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n";
        run = i + 1;
    }
    out->append(value.data() + run, value.size() - run);
}

Exposition::Exposition(bool timestamps) : timestamps_(timestamps) {}

// All refusals come before the first append to text_, so a refused series leaves nothing behind
// but a higher skipped count. The views passed in need to live only for the call, since the line
// is copied into text_.
void Exposition::add(std::string_view raw_name, const Label *raw_labels, size_t n, std::string_view value,
                     int64_t ts_ms) {
    // Names that need rewriting are rare: only they are copied.
    std::string renamed_name;
    std::string_view name = raw_name;
    bool renamed = false;
    if (!valid_as_is(raw_name, true)) {
        renamed_name = valid_metric_name(raw_name);
        name = renamed_name;
        // Decided by comparing, not by having been through the rewriting: only a name that really
        // changed loses to another series of the same identity in write.
        renamed = name != raw_name;
    }
    // Tested on the rewritten name, so that "vorlume.server.x", which turns into
    // "vorlume_server_x", is caught as well.
    if (name.empty() || name.substr(0, kOwnPrefix.size()) == kOwnPrefix) {
        counts.skipped++;
        return;
    }
    // Up to 40 labels are gathered on the stack, without an allocation; a series with more uses
    // the vector.
    constexpr size_t kInline = 40;
    Label inline_labels[kInline];
    std::vector<Label> more;
    Label *labels = inline_labels;
    if (n > kInline) {
        more.resize(n);
        labels = more.data();
    }
    std::vector<std::string> renamed_labels;  // stays empty unless a label name needs rewriting
    size_t count = 0;
    for (size_t i = 0; i < n; i++) {
        const auto &[k, v] = raw_labels[i];
        if (k == kMetricNameLabel) continue;  // the series name, given once above
        std::string_view label = k;
        if (!valid_as_is(k, false)) {
            // The label views point into these strings, so the vector must not reallocate while it
            // fills: moving a short string moves its characters and would leave earlier views
            // dangling. Each label adds at most one string, so room for n is enough.
            if (renamed_labels.empty()) renamed_labels.reserve(n);
            renamed_labels.push_back(valid_label_name(k));
            label = renamed_labels.back();
            if (label.empty()) {
                counts.skipped++;
                return;
            }
            // A rewritten label marks the whole series as renamed, just as a rewritten metric name
            // does.
            if (label != k) renamed = true;
        }
        labels[count++] = Label(label, v);
    }
    // Usually in order already (the store's pairs are sorted): an insertion
    // sort by name, stable.
    for (size_t i = 1; i < count; i++)
        for (size_t j = i; j > 0 && labels[j].first < labels[j - 1].first; j--)
            std::swap(labels[j], labels[j - 1]);
    // After the sort equal names are neighbours, so one pass finds them. Labels "a.b" and "a-b"
    // both become "a_b", and the series is left out because a label name may appear only once in a
    // line.
    for (size_t i = 1; i < count; i++)
        if (labels[i].first == labels[i - 1].first) {
            counts.skipped++;
            return;
        }

    // Grows to at least double when little room is left, so that adding many lines copies the
    // buffer only a few times. 512 is no limit on a line: a longer one makes the string grow by
    // itself.
    if (text_.capacity() - text_.size() < 512) text_.reserve(2 * text_.size() + 4096);
    // Holds an offset rather than a pointer, since text_ moves when it grows. The two zeros, the
    // identity's length and the line's, are filled in once those parts are written.
    Entry e{text_.size(), static_cast<uint32_t>(name.size()), 0, 0, renamed};
    text_ += name;
    if (count > 0) {
        text_ += '{';
        for (size_t i = 0; i < count; i++) {
            if (i > 0) text_ += ',';
            text_ += labels[i].first;
            text_ += "=\"";
            append_label_value(&text_, labels[i].second);
            text_ += '"';
        }
        text_ += '}';
    }
    // Taken before the space and the value, so that lines differing only in value or time share an
    // identity. For up{job="a"} 1 the name is 2 bytes, the identity 11 and the line, without a
    // timestamp, 14 with its newline.
    e.identity_len = static_cast<uint32_t>(text_.size() - e.off);
    text_ += ' ';
    text_ += value;
    if (timestamps_) {
        char digits[24];
        // The magnitude is formed in unsigned arithmetic, as negating the smallest int64_t would
        // overflow; the sign is passed separately. -5 gives 5 and true.
        format_decimal(digits, ts_ms < 0 ? 0 - static_cast<uint64_t>(ts_ms) : static_cast<uint64_t>(ts_ms),
                       ts_ms < 0);
        text_ += ' ';
        text_ += digits;
    }
    text_ += '\n';
    e.len = static_cast<uint32_t>(text_.size() - e.off);
    entries_.push_back(e);
}

// Entries are referred to by index throughout, and the string views point into text_, which must
// not change until the end. It adds to counts, so a second call would count every entry again.
void Exposition::write(std::string *out) {
    auto identity = [&](const Entry &e) { return std::string_view(text_.data() + e.off, e.identity_len); };
    auto name_of = [&](const Entry &e) { return std::string_view(text_.data() + e.off, e.name_len); };
    // The winner of each identity: an open-addressing table of entries, at
    // most half full.
    size_t size = 16;
    while (size < 2 * entries_.size()) size *= 2;
    // UINT32_MAX marks a free slot. The size is a power of two, so a mask stands in for the
    // modulo, and with half the slots free every probe comes to an end.
    std::vector<uint32_t> slots(size, UINT32_MAX);
    for (uint32_t i = 0; i < entries_.size(); i++) {
        const Entry &e = entries_[i];
        // Linear probing: a slot held by another identity sends the search on to the next,
        // wrapping at the end; a free slot or the same identity ends it.
        for (size_t slot = identity_hash(identity(e)) & (size - 1);; slot = (slot + 1) & (size - 1)) {
            uint32_t &w = slots[slot];
            if (w == UINT32_MAX) {
                w = i;
                break;
            }
            if (identity(entries_[w]) != identity(e)) continue;
            // A later entry takes over only if it kept its names and the holder did not. If "a.b"
            // was added first and "a_b" second, the second wins; in every other pairing the
            // earlier one stays.
            if (entries_[w].renamed && !e.renamed) w = i;
            break;
        }
    }
    // Turns the table round, from slot to entry, so that the passes below can go through the
    // entries in the order they were added.
    std::vector<uint32_t> winner(entries_.size(), UINT32_MAX);  // i where entry i is its identity's
    for (size_t slot = 0; slot < size; slot++)
        if (slots[slot] != UINT32_MAX) winner[slots[slot]] = slots[slot];
    // Families in order of first appearance, each with its written lines in
    // order; consecutive entries of one name (the usual case) share a look-up.
    std::vector<std::string_view> families;
    // The keys are views into text_ and stay valid because nothing here appends to it.
    std::unordered_map<std::string_view, uint32_t> family_index;
    std::vector<uint32_t> family_of_entry(entries_.size());
    std::string_view last;
    uint32_t last_family = 0;
    for (uint32_t i = 0; i < entries_.size(); i++) {
        std::string_view name = name_of(entries_[i]);
        if (families.empty() || name != last) {
            auto [it, fresh] = family_index.try_emplace(name, static_cast<uint32_t>(families.size()));
            if (fresh) families.push_back(name);
            last = name;
            last_family = it->second;
        }
        family_of_entry[i] = last_family;
    }
    // Counts go one place up, so that the running sum turns them into starts. Families of 2, 1 and
    // 3 lines give 0, 2, 1, 3 and then 0, 2, 3, 6: family f owns order[firsts[f]] up to, not
    // including, order[firsts[f + 1]].
    std::vector<uint32_t> firsts(families.size() + 1, 0);  // counting sort by family
    for (uint32_t i = 0; i < entries_.size(); i++) {
        if (winner[i] != i) {
            // Losers join those that add refused, so afterwards written plus skipped equals the
            // number of series passed to add.
            counts.skipped++;
            continue;
        }
        firsts[family_of_entry[i] + 1]++;
        counts.written++;
        if (entries_[i].renamed) counts.renamed++;
    }
    for (size_t f = 1; f < firsts.size(); f++) firsts[f] += firsts[f - 1];
    std::vector<uint32_t> order(firsts.back());
    // A copy that moves on as lines are placed, because firsts is still needed as the bounds of
    // each family.
    std::vector<uint32_t> next(firsts.begin(), firsts.end() - 1);
    // Going through the entries in ascending order keeps the lines of a family in the order they
    // were added.
    for (uint32_t i = 0; i < entries_.size(); i++)
        if (winner[i] == i) order[next[family_of_entry[i]]++] = i;
    out->reserve(out->size() + text_.size() + families.size() * 96);
    for (size_t f = 0; f < families.size(); f++) {
        if (firsts[f] == firsts[f + 1]) continue;
        FamilyInfo info = family_of(families[f]);
        append_help(out, families[f], *info.help ? info.help : "Newest sample of the series in the store.",
                    exposition_type(info));
        for (uint32_t k = firsts[f]; k < firsts[f + 1]; k++) {
            const Entry &e = entries_[order[k]];
            out->append(text_.data() + e.off, e.len);
        }
    }
}

// A stale marker as the newest sample hides the series; there is no falling back to an older
// value. After a false result *out may hold the marker, so it must not be used.
bool current_sample(StoreSeriesSource &source, uint32_t ref, promql::Sample *out) {
    return source.newest(ref, out) && !promql::is_stale(out->v);
}

// Without a database behind the source nothing is added. The value buffer and the sample are
// reused for every series, which works because add copies the text at once.
void append_current(StoreSeriesSource &source, const std::vector<uint32_t> *refs, Exposition *exposition) {
    const uint32_t n = refs ? static_cast<uint32_t>(refs->size()) : source.count();
    char value[promql::kMaxValueText];
    promql::Sample sample;
    for (uint32_t k = 0; source.db() && k < n; k++) {
        // With refs, k is a place in the list and the series is what stands there; without, k is
        // the series itself.
        const uint32_t i = refs ? (*refs)[k] : k;
        if (!current_sample(source, i, &sample)) continue;
        SeriesLabels pairs = source.stored_labels(i);
        const size_t len = promql::format_value_g(value, sample.v);
        exposition->add(source.name(i), pairs.begin(), pairs.size(), std::string_view(value, len), sample.t);
    }
}

// Builds its lines by hand, so label order and escaping are kept here: labels stand in name order,
// and texts such as paths and URLs go through append_label_value. Counters are loaded one by one,
// so the figures of one answer need not belong to the same instant.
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

    append_help(out, "vorlume_server_series_limit", "Series the store can hold (--max-series).", "gauge");
    *out += "vorlume_server_series_limit ";
    append_u64(out, store.max_series);
    *out += '\n';

    append_help(out, "vorlume_server_series_table_full_samples_total",
                "Samples not stored because their series was new and the series table full, every source "
                "together.",
                "counter");
    *out += "vorlume_server_series_table_full_samples_total ";
    append_u64(out, stats.table_full_samples.load());
    *out += '\n';

    append_help(out, "vorlume_server_samples_total", "Samples appended to the store.", "counter");
    *out += "vorlume_server_samples_total ";
    append_u64(out, store.samples);
    *out += '\n';

    append_help(out, "vorlume_server_requests_total", "HTTP requests answered, by path and status code.",
                "counter");
    // The key is a pair of path and status code, in that order, while the line gives the code
    // first.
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
    // The newline that ends this line opens the next piece of text, so the two have to be kept
    // together when a source is added or removed.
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
    // Fetched once, so that all the families below describe the same state of the senders. Without
    // a remote writer the list stays empty and these families are left out entirely, HELP lines
    // included.
    if (stats.remote_writer) senders = stats.remote_writer->counts();
    // Loops over the senders inside one family, as the format wants all lines of a metric together
    // under a single HELP and TYPE.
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
            // The first element spells out its type so that the type of the list can be deduced;
            // the others convert to it. The outcomes are listed alphabetically.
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
    // Ends the function for a server without disk counters, so a family that must appear
    // everywhere belongs above this line.
    if (!d.enabled) return;
    struct {
        const char *name, *help, *type;
        // One type for byte counts, seconds and the 0 or 1 flag, so that a single loop can print
        // them.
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
        // 15 significant digits print whole numbers below 10^15 exactly and without an exponent,
        // and -1 as "-1".
        snprintf(buf, sizeof buf, " %.15g\n", row.value);
        *out += row.name;
        *out += buf;
    }
}

}  // namespace vs
