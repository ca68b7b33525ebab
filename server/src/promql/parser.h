// Reading PromQL: query text to a checked syntax tree, as Prometheus 2.42
// reads it. The grammar is written once, in parser.cpp, above the function
// of each rule; operator priorities are one table there.
//
// Errors are Prometheus's texts with its position prefix, "1:5: parse
// error: unexpected ...": the first error met while reading, then, for a
// text that reads, the first of the type checks.
#ifndef VORLUME_SERVER_PROMQL_PARSER_H
#define VORLUME_SERVER_PROMQL_PARSER_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "promql/ast.h"

namespace vs::promql {

// The tree of an expression, or null with the error text in *error.
NodePtr parse_expr(std::string_view text, std::string *error);
// The same for a query: its regular expressions compile before the
// deadline and within regex_bytes of new RE2 memory (labels.h's
// RegexBudget); *timed_out says the deadline ended the reading.
NodePtr parse_expr(std::string_view text, std::string *error, std::chrono::steady_clock::time_point deadline,
                   size_t regex_bytes, bool *timed_out);

// A series selector (match[], federation): its matchers, the metric name's
// last, as Prometheus's ParseMetricSelector reads it. False with the error.
bool parse_selector(std::string_view text, std::vector<Matcher> *out, std::string *error);

// A number literal as Prometheus reads one: Go's ParseInt with base prefix
// (010 is 8, 0x1f is 31), else Go's ParseFloat. False with Go's error text.
bool parse_number(std::string_view text, double *out, std::string *error);

// Go's strconv.Unquote as Prometheus's strutil extends it to '...'
// strings; the lexer has checked the escapes.
std::string unquote(std::string_view quoted);

}  // namespace vs::promql

#endif
