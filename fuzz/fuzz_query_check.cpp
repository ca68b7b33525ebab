// The server's query check on arbitrary texts: it ends; what it lets
// through strictly, the store's parser reads; leniently it refuses only
// what the store's parser refuses too; a refusal always has its text, a
// lenient reading of a refused query its warning.
#include "fuzz_util.h"
#include "promql/promql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    const bool has_nul = text.find('\0') != std::string::npos;
    promql_query_t q;
    const bool store_reads = !has_nul && parse_promql(text.c_str(), &q) == 0;

    vs::QueryCheck strict = vs::check_query(text, false);
    vs::QueryCheck lenient = vs::check_query(text, true);
    using Kind = vs::QueryCheck::Kind;
    FUZZ_CHECK(strict.kind != Kind::subset || store_reads, "let through what the store refuses: '%s'",
               text.c_str());
    FUZZ_CHECK(strict.kind != Kind::refused || !strict.error.empty(), "a refusal without a text");
    FUZZ_CHECK(strict.warning.empty(), "a strict reading with a warning: %s", strict.warning.c_str());
    FUZZ_CHECK(strict.kind != Kind::subset || lenient.kind == Kind::subset, "lenient stricter than strict");
    if (strict.kind == Kind::refused && store_reads)
        FUZZ_CHECK(lenient.kind == Kind::subset && !lenient.warning.empty(), "lenient '%s' without a warning",
                   text.c_str());
    if (lenient.kind == Kind::refused) FUZZ_CHECK(!store_reads, "lenient refused what the store reads");

    vs::QueryCheck selector = vs::check_selector(text);
    FUZZ_CHECK(selector.kind != Kind::subset || (strict.kind == Kind::subset && strict.selector),
               "a selector the strict reading does not take: '%s'", text.c_str());
    if (selector.kind == Kind::subset)
        FUZZ_CHECK(!q.agg && !q.func, "a selector with agg %d func %d", q.agg, q.func);
    return 0;
}
