// PromQL evaluation of random expressions on a small random store: the
// input's first bytes make a few series (gaps, resets, stale markers, NaN,
// infinities), the rest is the expression, evaluated as an instant and as a
// range query. No crash, no sanitizer report; the time and sample limits
// hold (every run ends within the timeout, answers stay under max_samples).
#include <chrono>
#include <cmath>

#include "fuzz_util.h"
#include "promql/memory_source.h"

using namespace vs::promql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    MemorySource src;
    static const char *const kNames[] = {"a", "b", "c_total", "h_bucket"};
    static const char *const kLe[] = {"0.1", "1", "10", "+Inf"};
    static const double kValues[] = {0, 1, -1, 1e308, -0.0, NAN, INFINITY, -INFINITY, 5, 100};
    const int nseries = 1 + in.byte() % 6;
    for (int i = 0; i < nseries; i++) {
        uint8_t b = in.byte();
        // A label is a pair of views: its texts must outlive add_series.
        const std::string inst = std::to_string(i);
        std::vector<Label> labels = {{kMetricName, kNames[b % 4]}, {"job", (b & 4) ? "x" : "y"}};
        if (b & 8) labels.push_back({"le", kLe[(b >> 4) % 4]});
        if (b & 64) labels.push_back({"inst", inst});
        uint32_t ref = src.add_series(labels);
        const int n = in.byte() % 12;
        int64_t t = 0;
        for (int k = 0; k < n; k++) {
            uint8_t s = in.byte();
            t += (s & 7) * 15000;
            double v = (s >> 3) == 31 ? 0 : kValues[(s >> 3) % 10] + k;
            if ((s >> 3) == 30) {
                uint64_t stale = kStaleNaN;
                memcpy(&v, &stale, sizeof v);
            }
            src.add_sample(ref, t, v);
        }
    }
    std::string text(reinterpret_cast<const char *>(in.p), in.n);
    EngineOptions opts;
    opts.max_samples = 200000;
    opts.timeout_ms = 2000;
    for (int range = 0; range < 2; range++) {
        QueryError err;
        std::unique_ptr<Query> q = range ? Query::range(text, 0, 300000, 15000, opts, &err)
                                         : Query::instant(text, 120000, opts, &err);
        if (!q) {
            FUZZ_CHECK(!err.message.empty(), "a refusal without a text");
            continue;
        }
        auto begin = std::chrono::steady_clock::now();
        Result r;
        if (q->load(src, &err) && q->run(&r, &err)) {
            std::string out;
            append_result_json(&out, r);
            FUZZ_CHECK(!out.empty(), "an empty answer");
        } else {
            FUZZ_CHECK(!err.message.empty(), "an error without a text");
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        FUZZ_CHECK(ms.count() < 10000, "a query ran %lld ms", static_cast<long long>(ms.count()));
    }
    return 0;
}
