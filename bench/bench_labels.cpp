// Label listings over the full store.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "fixtures.h"

namespace {

// Counts the entries of the answer's "data" array. The yyjson calls pass null along, so text that
// does not parse, or has no such array, counts as 0 and fails the caller's size check instead of
// crashing.
size_t data_size(const char *answer) {
    yyjson_doc *doc = yyjson_read(answer, strlen(answer), 0);
    size_t n = yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc), "data"));
    yyjson_doc_free(doc);
    return n;
}

template <class List>
void run_listing(benchmark::State &state, List list, size_t want) {
    // Copied into a string so that later answers can be compared with this one, whatever becomes
    // of the returned pointer.
    std::string first = list();
    if (data_size(first.c_str()) != want) {
        state.SkipWithError("unexpected answer");
        return;
    }
    size_t len_mismatch = 0;
    // The XOR is zero only for equal lengths, and OR keeps any difference seen. Bytes are compared
    // just once, after the loop, to keep the timed work small.
    for (auto _ : state) len_mismatch |= strlen(list()) ^ first.size();
    if (len_mismatch || first != list()) state.SkipWithError("answer changed");
    state.SetItemsProcessed((int64_t)fx::kSeries * state.iterations());  // series read
}

void BM_LabelNames(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    run_listing(
        state, [db] { return vorlume_get_label_names(db); }, 3);  // __name__, core, mode
}
BENCHMARK(BM_LabelNames);

void BM_LabelValues(benchmark::State &state) {
    vorlume_db *db = fx::full_store();
    run_listing(
        state, [db] { return vorlume_get_label_values(db, "mode"); }, fx::kModes);
}
BENCHMARK(BM_LabelValues);

}  // namespace
