// The syntax tree of a PromQL expression, as the parser builds it and the
// evaluator walks it, and the record of a function both read (its table is
// functions.cpp's).
//
// One node record serves every kind of node; each kind uses the members its
// comment names. Positions are byte offsets into the query text, for error
// messages only.
#ifndef VORLUME_SERVER_PROMQL_AST_H
#define VORLUME_SERVER_PROMQL_AST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "promql/labels.h"
#include "promql/lexer.h"

namespace vs::promql {

enum class ValueType { none, scalar, vector, matrix, string };

// "scalar", "instant vector", "range vector", "string" as Prometheus
// names the types in its messages.
const char *type_name(ValueType t);

struct Node;
struct Sample;
struct Series;
class Evaluator;
struct RangeArgs;    // functions.cpp
struct ElementArgs;  // functions.cpp

// How the evaluator computes a function: by its own whole call, or by the
// value of one window of a range (for each series and step), or of one
// element of its vector argument. Which rules of evaluation around the
// window or the element apply is said by flags (functions.cpp).
struct FunctionImpl {
    std::vector<Series> (*call)(Evaluator &ev, const Node *n);
    bool (*window)(const Sample *p, size_t n, const RangeArgs &a, double *out);  // false: no value
    double (*element)(double v, const ElementArgs &a);
    unsigned flags;
};

// A function of Prometheus 2.42: what the parser checks a call by, and what
// the evaluator runs. The table is functions.cpp's (kFunctions).
struct Function {
    const char *name;
    std::vector<ValueType> args;
    int variadic;  // 0: exactly args; n > 0: up to n more of the last; -1: any number more
    ValueType ret;
    bool at_unsafe;  // depends on the evaluation time itself: never step-invariant
    FunctionImpl impl;
};

// The function of that name (case-sensitive), or null.
const Function *find_function(const std::string &name);

enum class Card { one_to_one, many_to_one, one_to_many, many_to_many };

struct VectorMatching {
    Card card = Card::one_to_one;
    std::vector<std::string> labels;  // of on(...) or ignoring(...)
    bool on = false;
    std::vector<std::string> include;  // of group_left(...) / group_right(...)
};

enum class NodeKind {
    number,           // value
    string,           // text
    vector_selector,  // name, matchers, offset_ms, at
    matrix_selector,  // args[0] (a vector selector), range_ms
    subquery,         // args[0], range_ms, step_ms (0: the default), offset_ms, at
    call,             // func, args
    aggregate,        // op (an aggregator), args[0] the expression, param (or null), grouping, without
    binary,           // op (an operator), args[0] and args[1], return_bool, matching (vector/vector only)
    unary,            // negate, args[0]
    paren,            // args[0]
    step_invariant,   // args[0]: evaluated once, at the first step, for every step
};

enum class AtKind { none, time, start, end };

using NodePtr = std::unique_ptr<Node>;

struct Node {
    NodeKind kind;
    int pos = 0;      // first byte
    int pos_end = 0;  // past the last byte

    double value = 0;  // number
    std::string text;  // string

    std::string name;               // vector selector: the metric name before the braces
    std::vector<Matcher> matchers;  // vector selector: every matcher, the name's last
    int64_t offset_ms = 0;          // selectors and subqueries: offset as written
    AtKind at = AtKind::none;       // selectors and subqueries
    int64_t at_ms = 0;              // AtKind::time (and start/end once resolved)

    int64_t range_ms = 0;  // matrix selector, subquery
    int64_t step_ms = 0;   // subquery

    const Function *func = nullptr;  // call

    Tok op = Tok::add;  // aggregate, binary: the token, as Prometheus's ItemType
    NodePtr param;      // aggregate: topk/bottomk/quantile/count_values parameter
    std::vector<std::string> grouping;
    bool without = false;
    bool grouped = false;  // by/without was written

    bool return_bool = false;
    std::unique_ptr<VectorMatching> matching;

    bool negate = false;  // unary: - rather than +

    std::vector<NodePtr> args;

    ValueType type() const;
};

// The selector's own @ (for a matrix selector, its vector selector's).
const Node *selector_of(const Node *n);
// Strips parentheses and step-invariant wrappers.
const Node *unwrap(const Node *n);

}  // namespace vs::promql

#endif
