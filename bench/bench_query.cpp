// Query scenarios over the full store, and the writer floor of range answers.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

constexpr const char *kSumRate = "sum(rate(windows_cpu_time_total{mode=\"idle\"}[5m]))";
constexpr const char *kSelector = "windows_cpu_time_total{mode=\"idle\"}";
constexpr const char *kRangeRate = "rate(windows_cpu_time_total[1m])";
constexpr const char *kRangeSum = "sum(rate(windows_cpu_time_total[1m]))";
constexpr int64_t kRangeEnd = fx::kLastMs;
// Both ends of the range are step times, hence the + 1 in kSteps: an hour holds 240 steps of 15 s,
// which gives 241 evaluations.
constexpr int64_t kRangeStart = fx::kLastMs - 3600000;  // the last hour
constexpr int64_t kSteps = 3600000 / fx::kStepMs + 1;   // 241 step times

void BM_QueryInstantSumRate(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    auto q = [db] { return vorlume_query(db, kSumRate, fx::kLastMs); };
    // The check is an argument, so its query runs before run_answers is entered. The sum must fold
    // all matching series into one element, while the items count the series that went into it.
    fx::run_answers(state, q, fx::vector_elements(q()) == 1, fx::kCores);  // series summed
}
BENCHMARK(BM_QueryInstantSumRate);

void BM_QueryInstantSelector(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    auto q = [db] { return vorlume_query(db, kSelector, fx::kLastMs); };
    // One element is expected per core, since fixing the mode leaves one series for each.
    fx::run_answers(state, q, fx::vector_elements(q()) == fx::kCores, fx::kCores);  // elements
}
BENCHMARK(BM_QueryInstantSelector);

void BM_QueryRangeMatrix(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    auto q = [db] { return vorlume_query_range(db, kRangeRate, kRangeStart, kRangeEnd, fx::kStepMs); };
    // A series with no rate at even one step would make the answer fall short of this product, so
    // the check demands a value for every series at every step of the hour.
    const int64_t points = (int64_t)fx::kSeries * kSteps;
    fx::run_answers(state, q, fx::matrix_points(q()) == points, points);
    state.SetLabel("points");
}
BENCHMARK(BM_QueryRangeMatrix)->Unit(benchmark::kMillisecond);

// The same range answer in the compact layout, written by the internal
// answering operation into a buffer of the caller's, reused as a server's
// request thread reuses its own.
void BM_QueryRangeMatrixCompact(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    // Declared outside the lambda and captured by reference, so every call gets the same
    // answer_out_t and can go on using the buffer an earlier call left in it.
    answer_out_t out = {};
    out.growable = true;
    out.layout = VL_LAYOUT_COMPACT;
    auto q = [&] { return answer_query_range(db, kRangeRate, kRangeStart, kRangeEnd, fx::kStepMs, &out); };
    const int64_t points = (int64_t)fx::kSeries * kSteps;
    fx::run_answers(state, q, fx::matrix_points(q()) == points, points);
    state.SetLabel("points");
    // The buffer belongs to this function and is released once, after the last query that may use
    // it.
    free(out.buf);
}
BENCHMARK(BM_QueryRangeMatrixCompact)->Unit(benchmark::kMillisecond);

void BM_QueryRangeSum(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    // The sum leaves a single series, so the answer holds kSteps points however many series are
    // read.
    auto q = [db] { return vorlume_query_range(db, kRangeSum, kRangeStart, kRangeEnd, fx::kStepMs); };
    // Items: series evaluated at each step time.
    fx::run_answers(state, q, fx::matrix_points(q()) == kSteps, (int64_t)fx::kSeries * kSteps);
}
BENCHMARK(BM_QueryRangeSum)->Unit(benchmark::kMillisecond);

// BM_QueryRangeMatrix's answer taken apart into the strings and numbers it
// is made of, so that yyjson alone can build and write the same document.
struct matrix_parts_t {
    // A series owns its label strings but not its points: first_point and points mark out a slice
    // of the shared times and texts arrays. With 241 points per series, the second one starts at
    // index 241.
    struct series_parts {
        std::vector<std::string> metric;  // key, value, key, value, ...
        size_t first_point, points;
    };
    std::vector<series_parts> series;
    std::vector<double> times;
    std::vector<std::string> texts;
    // Length of the original text, which the rebuilt document must match.
    size_t answer_len = 0;
};

// Flattens an answer into m, which should be empty on entry because everything is appended. The
// answer must be a non-null, terminated string. All strings are copied, so m stays valid after the
// parsed document is freed. Returns false when no result was found.
bool split_matrix(const char *answer, matrix_parts_t *m) {
    m->answer_len = strlen(answer);
    yyjson_doc *doc = yyjson_read(answer, m->answer_len, 0);
    yyjson_val *result = fx::answer_result(doc);
    size_t i, n;
    yyjson_val *el;
    yyjson_arr_foreach(result, i, n, el) {
        matrix_parts_t::series_parts sp;
        yyjson_val *metric = yyjson_obj_get(el, "metric");
        size_t j, jn;
        yyjson_val *k, *v;
        yyjson_obj_foreach(metric, j, jn, k, v) {
            sp.metric.emplace_back(yyjson_get_str(k), yyjson_get_len(k));
            sp.metric.emplace_back(yyjson_get_str(v), yyjson_get_len(v));
        }
        // Taken before this series' points are appended; the difference in size afterwards gives
        // its point count. times and texts grow together, so one index serves both.
        sp.first_point = m->times.size();
        yyjson_val *pt;
        yyjson_arr_foreach(yyjson_obj_get(el, "values"), j, jn, pt) {
            // yyjson_get_real returns 0 for a number parsed as an integer, so this relies on the
            // answer writing its times as reals.
            m->times.push_back(yyjson_get_real(yyjson_arr_get(pt, 0)));
            yyjson_val *t = yyjson_arr_get(pt, 1);
            m->texts.emplace_back(yyjson_get_str(t), yyjson_get_len(t));
        }
        sp.points = m->times.size() - sp.first_point;
        m->series.push_back(std::move(sp));
    }
    yyjson_doc_free(doc);
    // The document is already freed here, so the pointer may only be compared with null, not
    // followed.
    return result != nullptr;
}

// The floor of a range answer: the document of BM_QueryRangeMatrix's answer
// built with yyjson's mutable interface (strings copied in, as an answer
// must copy them) and written pretty, as every answer is written.
void BM_FloorWriteMatrix(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    matrix_parts_t m;
    // Splitting happens once, before the timing, so the loop measures building and writing but no
    // parsing.
    if (!split_matrix(vorlume_query_range(db, kRangeRate, kRangeStart, kRangeEnd, fx::kStepMs), &m) ||
        m.times.size() != (size_t)fx::kSeries * kSteps) {
        state.SkipWithError("unexpected answer");
        return;
    }
    size_t len_mismatch = 0;
    for (auto _ : state) {
        // A new document is made in each iteration, so its allocation and release are part of the
        // measured floor.
        yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
        // The add_str calls keep the pointer without copying, which suits literals; label and
        // value strings go through the strncpy variants, which copy.
        yyjson_mut_obj_add_str(doc, root, "status", "success");
        yyjson_mut_val *data = yyjson_mut_obj_add_obj(doc, root, "data");
        yyjson_mut_obj_add_str(doc, data, "resultType", "matrix");
        yyjson_mut_val *result = yyjson_mut_obj_add_arr(doc, data, "result");
        for (const auto &sp : m.series) {
            yyjson_mut_val *el = yyjson_mut_arr_add_obj(doc, result);
            yyjson_mut_val *metric = yyjson_mut_obj_add_obj(doc, el, "metric");
            // Keys sit at even positions with their values right after. Testing j + 1 also handles
            // an empty list without unsigned wraparound.
            for (size_t j = 0; j + 1 < sp.metric.size(); j += 2)
                yyjson_mut_obj_add(metric, yyjson_mut_strncpy(doc, sp.metric[j].data(), sp.metric[j].size()),
                                   yyjson_mut_strncpy(doc, sp.metric[j + 1].data(), sp.metric[j + 1].size()));
            yyjson_mut_val *values = yyjson_mut_obj_add_arr(doc, el, "values");
            for (size_t p = sp.first_point; p < sp.first_point + sp.points; p++) {
                yyjson_mut_val *point = yyjson_mut_arr_add_arr(doc, values);
                yyjson_mut_arr_add_real(doc, point, m.times[p]);
                yyjson_mut_arr_add_strncpy(doc, point, m.texts[p].data(), m.texts[p].size());
            }
        }
        size_t len = 0;
        // With no allocator given, yyjson allocates the text with malloc, so it is released with
        // free.
        char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY, nullptr, &len, nullptr);
        // Only lengths are compared: a cheap sign, gathered over all iterations, that the same
        // document was written.
        len_mismatch |= len ^ m.answer_len;
        free(text);
        yyjson_mut_doc_free(doc);
    }
    if (len_mismatch) state.SkipWithError("document differs in size from the answer");
    state.SetItemsProcessed((int64_t)m.times.size() * state.iterations());
    state.SetLabel("points");
}
BENCHMARK(BM_FloorWriteMatrix)->Unit(benchmark::kMillisecond);

// The floor of the compact range answer: yyjson writing, compact, the same
// finished document (built once, before the timing).
void BM_FloorWriteMatrixCompact(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    answer_out_t out = {};
    out.growable = true;
    out.layout = VL_LAYOUT_COMPACT;
    const char *answer = answer_query_range(db, kRangeRate, kRangeStart, kRangeEnd, fx::kStepMs, &out);
    // The text is read by out.len, not up to a terminator. A null answer gives a null read and
    // then a null doc, which the check below catches.
    yyjson_doc *read = answer ? yyjson_read(answer, out.len, 0) : nullptr;
    // The mutable copy holds its own values and strings, so the parsed document and the answer
    // buffer can both be released before the timing.
    yyjson_mut_doc *doc = read ? yyjson_doc_mut_copy(read, nullptr) : nullptr;
    const size_t answer_len = out.len;
    // Must be evaluated before out.buf is freed, as it still reads the answer's bytes.
    const bool valid = answer && fx::matrix_points(std::string(answer, out.len)) == (int64_t)fx::kSeries * kSteps;
    yyjson_doc_free(read);
    free(out.buf);
    if (!doc || !valid) {
        state.SkipWithError("unexpected answer");
        // Freeing a null document does nothing, so this one exit serves both a failed parse and a
        // wrong point count.
        yyjson_mut_doc_free(doc);
        return;
    }
    size_t len_mismatch = 0;
    // Writing leaves the document unchanged, so one copy serves all iterations and only the
    // serialisation is timed.
    for (auto _ : state) {
        size_t len = 0;
        char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, &len, nullptr);
        len_mismatch |= len ^ answer_len;
        free(text);
    }
    yyjson_mut_doc_free(doc);
    if (len_mismatch) state.SkipWithError("document differs in size from the answer");
    state.SetItemsProcessed((int64_t)fx::kSeries * kSteps * state.iterations());
    state.SetLabel("points");
}
BENCHMARK(BM_FloorWriteMatrixCompact)->Unit(benchmark::kMillisecond);

}  // namespace
