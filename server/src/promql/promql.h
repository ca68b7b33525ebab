// What a query asks, before the store is asked.
//
// The store's parser reads one aggregation around one rate or irate around
// one selector from the front of a text and ignores the rest, so a query
// beyond that subset would be answered as if the rest were not there. The
// check reads the same subset strictly, compares what it read with what the
// store's parser read (and where that parser stopped), and names the first
// construct the subset cannot answer. Queries made only of number literals
// and arithmetic are answered here, as scalars.
#ifndef VORLUME_SERVER_PROMQL_H
#define VORLUME_SERVER_PROMQL_H

#include <string>
#include <string_view>

namespace vs {

struct QueryCheck {
    enum class Kind {
        subset,   // the store answers it; warning may name what it ignores
        scalar,   // number literals and arithmetic: value holds the answer
        refused,  // error holds the refusal text
    } kind = Kind::refused;
    double value = 0;
    std::string error;      // "unsupported: ..." or "parse error: ..."
    std::string warning;    // lenient reading: what the store ignores
    bool selector = false;  // a plain selector: no aggregation, function or range
};

// Checks one query text. Lenient, a refused query that the store's parser
// still reads is handed to the store, with a warning naming what it ignores.
QueryCheck check_query(std::string_view text, bool lenient);

// A series selector of match[]: refused unless it is a plain selector the
// subset reads exactly (an aggregation, function or range is refused too).
QueryCheck check_selector(std::string_view text);

}  // namespace vs

#endif
