// Expressions back to text; see printer.h.
//
// Each kind of node has one function that appends its text, so a tree is
// written in one pass in time linear in its text. pretty_text first writes
// the one-line text once to learn every node's length (a node is split when
// its one-line text is longer than kMaxLine), then lays the tree out.
#include "promql/printer.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "base/texts.h"
#include "promql/eval.h"

namespace vs::promql {

namespace {

constexpr size_t kMaxLine = 100;  // Prometheus's maxCharactersPerLine
constexpr const char *kIndent = "  ";

// The one-line length of every node written, for the layout.
using Lengths = std::unordered_map<const Node *, size_t>;

void put(const Node &n, std::string *out, Lengths *lengths);

// ------------------------------------------------------------ the pieces

void put_list(const std::vector<std::string> &names, std::string *out) {
    for (size_t i = 0; i < names.size(); i++) {
        if (i) *out += ", ";
        *out += names[i];
    }
}

// " @ 123.457", " @ start()", " @ end()" and " offset 5m", " offset -5m",
// in that order, after a selector or a subquery.
void put_at_offset(const Node &n, std::string *out) {
    switch (n.at) {
    case AtKind::none: break;
    case AtKind::time: {
        char buf[48];
        snprintf(buf, sizeof buf, " @ %.3f", static_cast<double>(n.at_ms) / 1000.0);
        *out += buf;
        break;
    }
    case AtKind::start: *out += " @ start()"; break;
    case AtKind::end: *out += " @ end()"; break;
    }
    if (n.offset_ms > 0) *out += " offset " + go_model_duration_text(n.offset_ms);
    else if (n.offset_ms < 0) *out += " offset -" + go_model_duration_text(-n.offset_ms);
}

// The grouping of an aggregation, with the space before its operand:
// "sum by (a, b) ", "sum without () ", "sum".
void put_agg_head(const Node &n, std::string *out) {
    *out += token_text(n.op);
    if (n.without || !n.grouping.empty()) {
        *out += n.without ? " without (" : " by (";
        put_list(n.grouping, out);
        *out += ") ";
    }
}

// The operator of a binary expression with its modifiers: "+", "> bool",
// "* on (a) group_left (b)". An empty ignoring() is not written.
void put_operator(const Node &n, std::string *out) {
    *out += token_text(n.op);
    if (n.return_bool) *out += " bool";
    const VectorMatching *vm = n.matching.get();
    if (!vm || (vm->labels.empty() && !vm->on)) return;
    *out += vm->on ? " on (" : " ignoring (";
    put_list(vm->labels, out);
    *out += ')';
    if (vm->card == Card::many_to_one || vm->card == Card::one_to_many) {
        *out += vm->card == Card::many_to_one ? " group_left (" : " group_right (";
        put_list(vm->include, out);
        *out += ')';
    }
}

// "[5m:1m] @ 100.000 offset 1h", the subquery's part after its operand.
void put_subquery_suffix(const Node &n, std::string *out) {
    *out += '[' + go_model_duration_text(n.range_ms) + ':';
    if (n.step_ms != 0) *out += go_model_duration_text(n.step_ms);
    *out += ']';
    put_at_offset(n, out);
}

// -------------------------------------------------------- one line a kind

void put_number(const Node &n, std::string *out) { *out += go_format_float(n.value, 'g'); }

void put_string(const Node &n, std::string *out) { *out += go_quote(n.text); }

// The name, then the other matchers sorted by their text; a __name__="x"
// that the written name x made is not written again.
void put_selector_body(const Node &n, std::string *out) {
    std::vector<std::string> shown;
    for (const Matcher &m : n.matchers)
        if (!(m.name() == kMetricNameLabel && m.op() == MatchOp::eq && m.value() == n.name))
            shown.push_back(m.to_string());
    *out += n.name;
    if (shown.empty()) return;
    std::sort(shown.begin(), shown.end());
    *out += '{';
    for (size_t i = 0; i < shown.size(); i++) {
        if (i) *out += ',';
        *out += shown[i];
    }
    *out += '}';
}

void put_vector_selector(const Node &n, std::string *out) {
    put_selector_body(n, out);
    put_at_offset(n, out);
}

// The selector's @ and offset follow the range: x[5m] @ 10.000 offset 1m.
void put_matrix_selector(const Node &n, std::string *out) {
    const Node &v = *n.args[0];
    put_selector_body(v, out);
    *out += '[' + go_model_duration_text(n.range_ms) + ']';
    put_at_offset(v, out);
}

void put_subquery(const Node &n, std::string *out, Lengths *lengths) {
    put(*n.args[0], out, lengths);
    put_subquery_suffix(n, out);
}

void put_call(const Node &n, std::string *out, Lengths *lengths) {
    *out += n.func->name;
    *out += '(';
    for (size_t i = 0; i < n.args.size(); i++) {
        if (i) *out += ", ";
        put(*n.args[i], out, lengths);
    }
    *out += ')';
}

void put_aggregate(const Node &n, std::string *out, Lengths *lengths) {
    put_agg_head(n, out);
    *out += '(';
    if (n.param) {
        put(*n.param, out, lengths);
        *out += ", ";
    }
    put(*n.args[0], out, lengths);
    *out += ')';
}

void put_binary(const Node &n, std::string *out, Lengths *lengths) {
    put(*n.args[0], out, lengths);
    *out += ' ';
    put_operator(n, out);
    *out += ' ';
    put(*n.args[1], out, lengths);
}

void put_unary(const Node &n, std::string *out, Lengths *lengths) {
    *out += n.negate ? '-' : '+';
    put(*n.args[0], out, lengths);
}

void put_paren(const Node &n, std::string *out, Lengths *lengths) {
    *out += '(';
    put(*n.args[0], out, lengths);
    *out += ')';
}

void put(const Node &n, std::string *out, Lengths *lengths) {
    const size_t start = out->size();
    switch (n.kind) {
    case NodeKind::number: put_number(n, out); break;
    case NodeKind::string: put_string(n, out); break;
    case NodeKind::vector_selector: put_vector_selector(n, out); break;
    case NodeKind::matrix_selector: put_matrix_selector(n, out); break;
    case NodeKind::subquery: put_subquery(n, out, lengths); break;
    case NodeKind::call: put_call(n, out, lengths); break;
    case NodeKind::aggregate: put_aggregate(n, out, lengths); break;
    case NodeKind::binary: put_binary(n, out, lengths); break;
    case NodeKind::unary: put_unary(n, out, lengths); break;
    case NodeKind::paren: put_paren(n, out, lengths); break;
    case NodeKind::step_invariant: put(*n.args[0], out, lengths); break;
    }
    if (lengths) (*lengths)[&n] = out->size() - start;
}

// ------------------------------------------------------------ the layout

class Layout {
  public:
    explicit Layout(const Lengths &lengths) : lengths_(lengths) {}

    // Prometheus's Pretty(level): what a node writes when its parent has
    // started a new line for it at that level (level 0: the top).
    std::string pretty(const Node &n, int level) const {
        switch (n.kind) {
        case NodeKind::aggregate: return aggregate(n, level);
        case NodeKind::binary: return binary(n, level);
        case NodeKind::call: return call(n, level);
        case NodeKind::paren: return paren(n, level);
        case NodeKind::subquery: return subquery(n, level);
        case NodeKind::unary: return unary(n, level);
        case NodeKind::step_invariant: return pretty(*n.args[0], level);
        default: return indent(level) + line(n);
        }
    }

  private:
    static std::string indent(int level) {
        std::string s;
        for (int i = 0; i < level; i++) s += kIndent;
        return s;
    }
    static std::string line(const Node &n) {
        std::string s;
        put(n, &s, nullptr);
        return s;
    }
    bool split(const Node &n) const { return lengths_.at(&n) > kMaxLine; }

    std::string aggregate(const Node &n, int level) const {
        std::string s = indent(level);
        if (!split(n)) return s + line(n);
        put_agg_head(n, &s);
        s += "(\n";
        if (n.param) s += pretty(*n.param, level + 1) + ",\n";
        return s + pretty(*n.args[0], level + 1) + "\n" + indent(level) + ")";
    }
    std::string binary(const Node &n, int level) const {
        if (!split(n)) return indent(level) + line(n);
        std::string op;
        put_operator(n, &op);
        return pretty(*n.args[0], level + 1) + "\n" + indent(level) + op + "\n" + pretty(*n.args[1], level + 1);
    }
    std::string call(const Node &n, int level) const {
        std::string s = indent(level);
        if (!split(n)) return s + line(n);
        s += n.func->name;
        s += "(\n";
        for (size_t i = 0; i < n.args.size(); i++) {
            if (i) s += ",\n";
            s += pretty(*n.args[i], level + 1);
        }
        return s + "\n" + indent(level) + ")";
    }
    std::string paren(const Node &n, int level) const {
        if (!split(n)) return indent(level) + line(n);
        return indent(level) + "(\n" + pretty(*n.args[0], level + 1) + "\n" + indent(level) + ")";
    }
    // Prometheus writes a subquery that fits without its indent.
    std::string subquery(const Node &n, int level) const {
        if (!split(n)) return line(n);
        std::string s = pretty(*n.args[0], level);
        put_subquery_suffix(n, &s);
        return s;
    }
    // The operand's layout, its indent moved before the sign: "-sum(\n...)".
    std::string unary(const Node &n, int level) const {
        std::string child = pretty(*n.args[0], level);
        const size_t first = child.find_first_not_of(" \t\r\n\v\f");
        const size_t last = child.find_last_not_of(" \t\r\n\v\f");
        child = first == std::string::npos ? std::string() : child.substr(first, last - first + 1);
        return indent(level) + (n.negate ? "-" : "+") + child;
    }

    const Lengths &lengths_;
};

}  // namespace

std::string expr_text(const Node &n) {
    std::string out;
    put(n, &out, nullptr);
    return out;
}

std::string pretty_text(const Node &n) {
    Lengths lengths;
    std::string one_line;
    put(n, &one_line, &lengths);
    return Layout(lengths).pretty(n, 0);
}

}  // namespace vs::promql
