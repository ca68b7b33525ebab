// Expressions back to text, as Prometheus 2.42 prints them.
//
// expr_text is Prometheus's String(): one line, every node as the parser
// keeps it (parentheses as written, so the text reads back as the same
// tree), matchers sorted, grouping as "sum by (a) (x)", numbers as Go's %v,
// durations as Prometheus writes them. /api/v1/rules shows a rule's query
// this way. pretty_text is its Pretty(0), which /api/v1/format_query
// answers: a node whose text is longer than 100 characters is split, its
// operands one level deeper on lines of their own, indented two spaces a
// level.
#ifndef VORLUME_SERVER_PROMQL_PRINTER_H
#define VORLUME_SERVER_PROMQL_PRINTER_H

#include <cstdint>
#include <string>

#include "promql/ast.h"

namespace vs::promql {

std::string expr_text(const Node &n);
std::string pretty_text(const Node &n);

}  // namespace vs::promql

#endif
