// Node types and operator names; see ast.h.
#include "promql/ast.h"

namespace vs::promql {

const char *type_name(ValueType t) {
    switch (t) {
    case ValueType::scalar: return "scalar";
    case ValueType::vector: return "instant vector";
    case ValueType::matrix: return "range vector";
    case ValueType::string: return "string";
    default: return "none";
    }
}

bool is_comparison(Op op) { return op >= Op::eql && op <= Op::lte; }
bool is_set_op(Op op) { return op == Op::land || op == Op::lor || op == Op::lunless; }

const char *op_text(Op op) {
    static const char *const kText[] = {
        "+", "-", "*", "/", "%", "^", "atan2", "==", "!=", ">", "<", ">=", "<=", "and", "or", "unless"};
    return kText[static_cast<int>(op)];
}

const char *agg_text(Agg a) {
    static const char *const kText[] = {"sum",    "avg",    "count", "min",     "max",          "group",
                                        "stddev", "stdvar", "topk",  "bottomk", "count_values", "quantile"};
    return kText[static_cast<int>(a)];
}

ValueType Node::type() const {
    switch (kind) {
    case NodeKind::number: return ValueType::scalar;
    case NodeKind::string: return ValueType::string;
    case NodeKind::vector_selector: return ValueType::vector;
    case NodeKind::matrix_selector:
    case NodeKind::subquery: return ValueType::matrix;
    case NodeKind::call: return func ? func->ret : ValueType::none;
    case NodeKind::aggregate: return ValueType::vector;
    case NodeKind::binary:
        return args[0]->type() == ValueType::scalar && args[1]->type() == ValueType::scalar ? ValueType::scalar
                                                                                            : ValueType::vector;
    case NodeKind::unary:
    case NodeKind::paren:
    case NodeKind::step_invariant: return args[0]->type();
    }
    return ValueType::none;
}

const Node *selector_of(const Node *n) { return n->kind == NodeKind::matrix_selector ? n->args[0].get() : n; }

const Node *unwrap(const Node *n) {
    while (n->kind == NodeKind::paren || n->kind == NodeKind::step_invariant) n = n->args[0].get();
    return n;
}

}  // namespace vs::promql
