// Node types; see ast.h.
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

// Works bottom up and stores nothing, so the answer follows the tree as it is now, also after
// nodes have been wrapped.
ValueType Node::type() const {
    switch (kind) {
    case NodeKind::number: return ValueType::scalar;
    case NodeKind::string: return ValueType::string;
    case NodeKind::vector_selector: return ValueType::vector;
    case NodeKind::matrix_selector:
    case NodeKind::subquery: return ValueType::matrix;
    // A call with no function record has no type.
    case NodeKind::call: return func ? func->ret : ValueType::none;
    case NodeKind::aggregate: return ValueType::vector;
    case NodeKind::binary:
        // One vector operand is enough to make the result a vector.
        return args[0]->type() == ValueType::scalar && args[1]->type() == ValueType::scalar ? ValueType::scalar
                                                                                            : ValueType::vector;
    case NodeKind::unary:
    case NodeKind::paren:
    case NodeKind::step_invariant: return args[0]->type();
    }
    return ValueType::none;
}

// A vector selector or a subquery carries its own offset and @, so it comes back unchanged.
const Node *selector_of(const Node *n) { return n->kind == NodeKind::matrix_selector ? n->args[0].get() : n; }

// Stops at the first other kind: ((x)) gives x, but (-(x)) gives the unary node.
const Node *unwrap(const Node *n) {
    while (n->kind == NodeKind::paren || n->kind == NodeKind::step_invariant) n = n->args[0].get();
    return n;
}

}  // namespace vs::promql
