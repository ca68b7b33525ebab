// Remote-write and remote-read request bodies. The first byte chooses the
// decoder (bit 0: read) and whether the rest is taken as the body itself or
// snappy-compressed first (bit 1), so that the message decoder is reached
// through valid blocks. What decodes must encode and decode to itself; a
// read keeps within its caps; a write's memory is proportional to its
// decoded body, every series it keeps is one the store holds as sent and
// is found again under exactly its labels.
#include <snappy.h>

#include <cmath>

#include "fuzz_util.h"
#include "remote/remote.h"
#include "storage/store.h"

namespace {

bool same(const vs::SeriesRecord &a, const vs::SeriesRecord &b) {
    if (a.labels != b.labels || a.samples.size() != b.samples.size()) return false;
    for (size_t i = 0; i < a.samples.size(); i++)
        if (a.samples[i].ts_ms != b.samples[i].ts_ms ||
            memcmp(&a.samples[i].value, &b.samples[i].value, sizeof(double)) != 0)
            return false;
    return true;
}

// A series' labels as the store answers them: empty values are no labels.
vs::LabelList held_labels(const vs::SeriesRecord &s) {
    vs::LabelList out;
    for (const auto &l : s.labels)
        if (!l.second.empty()) out.push_back(l);
    return out;
}

void check_read(const std::string &body, uint64_t limit) {
    std::string error;
    vs::ReadRequest req;
    if (!vs::decode_read_request(body, limit, &req, &error)) {
        FUZZ_CHECK(!error.empty(), "refused without a reason");
        return;
    }
    size_t matchers = 0;
    for (const vs::RemoteQuery &q : req.queries) matchers += q.matchers.size();
    FUZZ_CHECK(req.queries.size() <= vs::kMaxReadQueries && matchers <= vs::kMaxReadMatchers,
               "%zu queries, %zu matchers taken", req.queries.size(), matchers);
    vs::ReadRequest again;
    FUZZ_CHECK(vs::decode_read_request(vs::encode_read_request(req), UINT32_MAX, &again, &error),
               "re-encoded request refused: %s", error.c_str());
    FUZZ_CHECK(again.queries.size() == req.queries.size() && again.samples_accepted == req.samples_accepted,
               "%zu queries", again.queries.size());
    for (size_t i = 0; i < req.queries.size(); i++) {
        const vs::RemoteQuery &a = req.queries[i], &b = again.queries[i];
        FUZZ_CHECK(a.start_ms == b.start_ms && a.end_ms == b.end_ms && a.matchers.size() == b.matchers.size(),
                   "query %zu changed", i);
        for (size_t m = 0; m < a.matchers.size(); m++)
            FUZZ_CHECK(a.matchers[m].type == b.matchers[m].type && a.matchers[m].name == b.matchers[m].name &&
                           a.matchers[m].value == b.matchers[m].value,
                       "matcher %zu of query %zu changed", m, i);
    }
}

void check_write(const std::string &body, uint64_t limit) {
    std::string error;
    std::vector<vs::SeriesRecord> series;
    if (!vs::decode_write_request(body, limit, &series, &error)) {
        FUZZ_CHECK(!error.empty(), "refused without a reason");
        return;
    }
    std::vector<vs::SeriesRecord> again;
    FUZZ_CHECK(vs::decode_write_request(vs::encode_write_request(series), UINT32_MAX, &again, &error),
               "re-encoded request refused: %s", error.c_str());
    FUZZ_CHECK(again.size() == series.size(), "%zu series", again.size());
    for (size_t i = 0; i < series.size(); i++) FUZZ_CHECK(same(series[i], again[i]), "series %zu changed", i);

    // The way the server takes a write: counted, then only what the store
    // can hold as sent is built, in memory proportional to the body.
    std::string raw;
    vs::WriteShape shape;
    FUZZ_CHECK(vs::unsnappy(body, limit, &raw, &error), "%s", error.c_str());
    FUZZ_CHECK(vs::scan_write_request(raw, vs::series_refusal, &shape, &error), "%s", error.c_str());
    FUZZ_CHECK(shape.bytes <= 24 * raw.size() + 64, "%llu bytes for %zu", (unsigned long long)shape.bytes,
               raw.size());
    std::vector<vs::SeriesRecord> kept;
    vs::decode_write_series(raw, vs::series_refusal, shape, &kept);
    uint64_t samples = 0;
    for (const vs::SeriesRecord &s : kept) {
        samples += s.samples.size();
        FUZZ_CHECK(!s.samples.empty(), "a series without samples kept");
        vs::LabelViews views(s.labels.begin(), s.labels.end());
        FUZZ_CHECK(vs::series_refusal(views).empty(), "a refused series kept");
    }
    FUZZ_CHECK(kept.size() == shape.series && samples == shape.samples, "%zu series of %llu counted", kept.size(),
               (unsigned long long)shape.series);
    // As a request thread decodes: into the series the inputs before left.
    static std::vector<vs::SeriesRecord> reused;
    vs::decode_write_series(raw, vs::series_refusal, shape, &reused);
    FUZZ_CHECK(reused.size() == kept.size(), "%zu series decoded into kept ones", reused.size());
    for (size_t i = 0; i < kept.size(); i++) FUZZ_CHECK(same(kept[i], reused[i]), "kept series %zu differs", i);
    FUZZ_CHECK(shape.refused.series == 0 || !shape.refused.first.empty(), "refused without a reason");

    // Into a store of its own: every sample is stored or counted as failed;
    // with none failed, each kept series is found under exactly its labels.
    vs::Store store;
    std::string why;
    FUZZ_CHECK(store.open(8, 4, &why), "%s", why.c_str());
    vs::AppendCounts counts = store.append_series(kept);
    FUZZ_CHECK(counts.stored + counts.failed == samples, "%llu + %llu of %llu", (unsigned long long)counts.stored,
               (unsigned long long)counts.failed, (unsigned long long)samples);
    FUZZ_CHECK(counts.failed == 0 || !counts.error.empty(), "failures without a reason");
    if (counts.failed) return;
    for (const vs::SeriesRecord &s : kept) {
        vs::RemoteQuery q{INT64_MIN, INT64_MAX, {}};
        vs::LabelList labels = held_labels(s);
        for (const auto &[k, v] : labels) q.matchers.push_back({vs::promql::MatchOp::eq, k, v});
        std::vector<vs::SeriesRecord> read;
        FUZZ_CHECK(store.read_series(q, &read, &why), "%s", why.c_str());
        bool found = false;
        for (const vs::SeriesRecord &r : read) found = found || r.labels == labels;
        FUZZ_CHECK(found, "a kept series is not held under its labels");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string body((const char *)data + 1, size - 1);
    if (mode & 2) {
        std::string packed;
        snappy::Compress(body.data(), body.size(), &packed);
        body.swap(packed);
    }
    if (mode & 1) check_read(body, 1 << 20);
    else check_write(body, 1 << 20);
    return 0;
}
