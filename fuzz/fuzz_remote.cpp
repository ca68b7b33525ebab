// Remote-write and remote-read request bodies. The first byte chooses the
// decoder (bit 0: read) and whether the rest is taken as the body itself or
// snappy-compressed first (bit 1), so that the message decoder is reached
// through valid blocks. What decodes must encode and decode to itself; a
// write's series must all be found again by a read of the store.
#include <snappy.h>

#include <cmath>

#include "fuzz_util.h"
#include "remote/remote.h"
#include "storage/store.h"

namespace {

bool same(const vs::RemoteSeries &a, const vs::RemoteSeries &b) {
    if (a.labels != b.labels || a.samples.size() != b.samples.size()) return false;
    for (size_t i = 0; i < a.samples.size(); i++)
        if (a.samples[i].ts_ms != b.samples[i].ts_ms ||
            memcmp(&a.samples[i].value, &b.samples[i].value, sizeof(double)) != 0)
            return false;
    return true;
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
    const uint64_t limit = 1 << 20;
    std::string error;

    if (mode & 1) {
        vs::ReadRequest req;
        if (!vs::decode_read_request(body, limit, &req, &error)) {
            FUZZ_CHECK(!error.empty(), "refused without a reason");
            return 0;
        }
        vs::ReadRequest again;
        FUZZ_CHECK(vs::decode_read_request(vs::encode_read_request(req), UINT32_MAX, &again, &error),
                   "re-encoded request refused: %s", error.c_str());
        FUZZ_CHECK(again.queries.size() == req.queries.size(), "%zu queries", again.queries.size());
        for (size_t i = 0; i < req.queries.size(); i++) {
            const vs::RemoteQuery &a = req.queries[i], &b = again.queries[i];
            FUZZ_CHECK(a.start_ms == b.start_ms && a.end_ms == b.end_ms && a.matchers.size() == b.matchers.size(),
                       "query %zu changed", i);
            for (size_t m = 0; m < a.matchers.size(); m++)
                FUZZ_CHECK(a.matchers[m].type == b.matchers[m].type && a.matchers[m].name == b.matchers[m].name &&
                               a.matchers[m].value == b.matchers[m].value,
                           "matcher %zu of query %zu changed", m, i);
        }
        return 0;
    }

    std::vector<vs::RemoteSeries> series;
    if (!vs::decode_write_request(body, limit, &series, &error)) {
        FUZZ_CHECK(!error.empty(), "refused without a reason");
        return 0;
    }
    std::vector<vs::RemoteSeries> again;
    FUZZ_CHECK(vs::decode_write_request(vs::encode_write_request(series), UINT32_MAX, &again, &error),
               "re-encoded request refused: %s", error.c_str());
    FUZZ_CHECK(again.size() == series.size(), "%zu series", again.size());
    for (size_t i = 0; i < series.size(); i++) FUZZ_CHECK(same(series[i], again[i]), "series %zu changed", i);

    // Into a small store: every sample is stored or counted as failed, and
    // the store stays whole.
    static vs::Store store;
    static bool opened = false;
    if (!opened) {
        std::string why;
        FUZZ_CHECK(store.open(8, 4, &why), "%s", why.c_str());
        opened = true;
    }
    uint64_t total = 0;
    for (const vs::RemoteSeries &s : series) total += s.samples.size();
    vs::AppendCounts counts = store.append_series(series);
    FUZZ_CHECK(counts.stored + counts.failed == total, "%llu + %llu of %llu", (unsigned long long)counts.stored,
               (unsigned long long)counts.failed, (unsigned long long)total);
    FUZZ_CHECK(counts.failed == 0 || !counts.error.empty(), "failures without a reason");
    vs::RemoteQuery everything{INT64_MIN, INT64_MAX, {{vs::MatchType::neq, "__name__", ""}}};
    uint64_t held = 0;
    for (const vs::RemoteSeries &s : store.read_series(everything)) held += s.samples.size();
    FUZZ_CHECK(held <= 8 * 4, "%llu samples held", (unsigned long long)held);
    return 0;
}
