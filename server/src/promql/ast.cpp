// Node types, operator names and the table of functions; see ast.h.
#include "promql/ast.h"

#include <string_view>

namespace vs::promql {

// These words end up in error text: Query::range puts them inside the quotes of its "invalid
// expression type" message, so changing one changes what a user reads. A range selector there
// reads as "range vector".
const char *type_name(ValueType t) {
    switch (t) {
    case ValueType::scalar: return "scalar";
    case ValueType::vector: return "instant vector";
    case ValueType::matrix: return "range vector";
    case ValueType::string: return "string";
    // ValueType::none, which Node::type() returns for a call without a function, comes out here.
    default: return "none";
    }
}

// A range test on the enumerators, so it depends on eql, neq, gtr, lss, gte and lte standing
// together in Op with eql first and lte last. An operator added between them would count as a
// comparison.
bool is_comparison(Op op) { return op >= Op::eql && op <= Op::lte; }
bool is_set_op(Op op) { return op == Op::land || op == Op::lor || op == Op::lunless; }

// The text is found by using the enumerator as an index, so kText must list its entries in the
// order of Op. Op::atan2 is 6 and picks "atan2"; a new operator needs its text at the same place.
const char *op_text(Op op) {
    static const char *const kText[] = {
        "+", "-", "*", "/", "%", "^", "atan2", "==", "!=", ">", "<", ">=", "<=", "and", "or", "unless"};
    // There is no range check, so op has to be one of the named enumerators.
    return kText[static_cast<int>(op)];
}

// Works like op_text: the entries follow the order of Agg, so Agg::topk, enumerator 8, picks
// "topk". Insert into both lists at the same place.
const char *agg_text(Agg a) {
    static const char *const kText[] = {"sum",    "avg",    "count", "min",     "max",          "group",
                                        "stddev", "stdvar", "topk",  "bottomk", "count_values", "quantile"};
    return kText[static_cast<int>(a)];
}

namespace {

// Short names that keep the rows of the table on one line. S is the scalar, so the string type
// takes T.
constexpr ValueType S = ValueType::scalar, V = ValueType::vector, M = ValueType::matrix, T = ValueType::string;

// Every function of Prometheus 2.42: name, arguments, how many more of the
// last may follow, result type, and whether its value depends on the
// evaluation time itself (Prometheus's AtModifierUnsafeFunctions).
const Function kFunctions[] = {
    {"abs", Fn::abs, {V}, 0, V, false},
    {"absent", Fn::absent, {V}, 0, V, false},
    {"absent_over_time", Fn::absent_over_time, {M}, 0, V, false},
    {"acos", Fn::acos, {V}, 0, V, false},
    {"acosh", Fn::acosh, {V}, 0, V, false},
    {"asin", Fn::asin, {V}, 0, V, false},
    {"asinh", Fn::asinh, {V}, 0, V, false},
    {"atan", Fn::atan, {V}, 0, V, false},
    {"atanh", Fn::atanh, {V}, 0, V, false},
    {"avg_over_time", Fn::avg_over_time, {M}, 0, V, false},
    {"ceil", Fn::ceil, {V}, 0, V, false},
    {"changes", Fn::changes, {M}, 0, V, false},
    {"clamp", Fn::clamp, {V, S, S}, 0, V, false},
    {"clamp_max", Fn::clamp_max, {V, S}, 0, V, false},
    {"clamp_min", Fn::clamp_min, {V, S}, 0, V, false},
    {"cos", Fn::cos, {V}, 0, V, false},
    {"cosh", Fn::cosh, {V}, 0, V, false},
    {"count_over_time", Fn::count_over_time, {M}, 0, V, false},
    {"days_in_month", Fn::days_in_month, {V}, 1, V, true},
    {"day_of_month", Fn::day_of_month, {V}, 1, V, true},
    {"day_of_week", Fn::day_of_week, {V}, 1, V, true},
    {"day_of_year", Fn::day_of_year, {V}, 1, V, true},
    {"deg", Fn::deg, {V}, 0, V, false},
    {"delta", Fn::delta, {M}, 0, V, false},
    {"deriv", Fn::deriv, {M}, 0, V, false},
    {"exp", Fn::exp, {V}, 0, V, false},
    {"floor", Fn::floor, {V}, 0, V, false},
    {"histogram_count", Fn::histogram_count, {V}, 0, V, false},
    {"histogram_sum", Fn::histogram_sum, {V}, 0, V, false},
    {"histogram_fraction", Fn::histogram_fraction, {S, S, V}, 0, V, false},
    {"histogram_quantile", Fn::histogram_quantile, {S, V}, 0, V, false},
    {"holt_winters", Fn::holt_winters, {M, S, S}, 0, V, false},
    {"hour", Fn::hour, {V}, 1, V, true},
    {"idelta", Fn::idelta, {M}, 0, V, false},
    {"increase", Fn::increase, {M}, 0, V, false},
    {"irate", Fn::irate, {M}, 0, V, false},
    {"label_replace", Fn::label_replace, {V, T, T, T, T}, 0, V, false},
    {"label_join", Fn::label_join, {V, T, T, T}, -1, V, false},
    {"last_over_time", Fn::last_over_time, {M}, 0, V, false},
    {"ln", Fn::ln, {V}, 0, V, false},
    {"log10", Fn::log10, {V}, 0, V, false},
    {"log2", Fn::log2, {V}, 0, V, false},
    {"max_over_time", Fn::max_over_time, {M}, 0, V, false},
    {"min_over_time", Fn::min_over_time, {M}, 0, V, false},
    {"minute", Fn::minute, {V}, 1, V, true},
    {"month", Fn::month, {V}, 1, V, true},
    {"pi", Fn::pi, {}, 0, S, false},
    {"predict_linear", Fn::predict_linear, {M, S}, 0, V, true},
    {"present_over_time", Fn::present_over_time, {M}, 0, V, false},
    {"quantile_over_time", Fn::quantile_over_time, {S, M}, 0, V, false},
    {"rad", Fn::rad, {V}, 0, V, false},
    {"rate", Fn::rate, {M}, 0, V, false},
    {"resets", Fn::resets, {M}, 0, V, false},
    {"round", Fn::round, {V, S}, 1, V, false},
    {"scalar", Fn::scalar, {V}, 0, S, false},
    {"sgn", Fn::sgn, {V}, 0, V, false},
    {"sin", Fn::sin, {V}, 0, V, false},
    {"sinh", Fn::sinh, {V}, 0, V, false},
    {"sort", Fn::sort, {V}, 0, V, false},
    {"sort_desc", Fn::sort_desc, {V}, 0, V, false},
    {"sqrt", Fn::sqrt, {V}, 0, V, false},
    {"stddev_over_time", Fn::stddev_over_time, {M}, 0, V, false},
    {"stdvar_over_time", Fn::stdvar_over_time, {M}, 0, V, false},
    {"sum_over_time", Fn::sum_over_time, {M}, 0, V, false},
    {"tan", Fn::tan, {V}, 0, V, false},
    {"tanh", Fn::tanh, {V}, 0, V, false},
    {"time", Fn::time, {}, 0, S, true},
    {"timestamp", Fn::timestamp, {V}, 0, V, true},
    {"vector", Fn::vector, {S}, 0, V, false},
    {"year", Fn::year, {V}, 1, V, true},
};

}  // namespace

// A linear scan that compares the text of the names. The pointer returned leads into the static
// table, so a Node may keep it in func without owning it.
const Function *find_function(const std::string &name) {
    for (const Function &f : kFunctions)
        if (name == f.name) return &f;
    // A null result means an unknown name, and the caller has to test for it before using the
    // entry.
    return nullptr;
}

// The type is worked out from the tree on each call and not stored, so it stays right when nodes
// are wrapped or moved. It descends through operands, so those must be in place first.
ValueType Node::type() const {
    switch (kind) {
    case NodeKind::number: return ValueType::scalar;
    case NodeKind::string: return ValueType::string;
    case NodeKind::vector_selector: return ValueType::vector;
    case NodeKind::matrix_selector:
    case NodeKind::subquery: return ValueType::matrix;
    // A call takes the result type from its table row; one with no function yet has none.
    case NodeKind::call: return func ? func->ret : ValueType::none;
    case NodeKind::aggregate: return ValueType::vector;
    case NodeKind::binary:
        // Two scalar operands give a scalar, as in 1 + 2. One vector operand is enough to make the
        // result a vector, as in x + 2.
        return args[0]->type() == ValueType::scalar && args[1]->type() == ValueType::scalar ? ValueType::scalar
                                                                                            : ValueType::vector;
    case NodeKind::unary:
    case NodeKind::paren:
    // A wrapper has the type of what it holds, so putting a step_invariant node around an
    // expression leaves the types above it unchanged.
    case NodeKind::step_invariant: return args[0]->type();
    }
    return ValueType::none;
}

// Nodes other than a matrix selector come back as they are, subqueries included, since those carry
// their own @ and offset.
const Node *selector_of(const Node *n) { return n->kind == NodeKind::matrix_selector ? n->args[0].get() : n; }

// Loops because wrappers can nest, as in ((x)). It stops at a unary node, which changes the value
// and is no mere wrapper.
const Node *unwrap(const Node *n) {
    while (n->kind == NodeKind::paren || n->kind == NodeKind::step_invariant) n = n->args[0].get();
    return n;
}

}  // namespace vs::promql
