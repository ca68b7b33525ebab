// PromQL's parser: a recursive-descent reading of Prometheus 2.42's yacc
// grammar (promql/parser/generated_parser.y), one function per rule with
// the rule above it, binary operators by precedence climbing over one table.
//
// Reading stops at the first error, which is the error Prometheus reports
// first: syntax errors where its parser meets the token, the checks its
// grammar actions make (unknown function, ranges only after selectors,
// number and duration values, regular expressions) when the rule is
// complete, and the type checks of its checkAST over the finished tree.
#include "promql/parser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/go.h"
#include "promql/lexer.h"

namespace vs::promql {

namespace {

// ---------------------------------------------------------------- numbers

// -------------------------------------------------------------- the parser

struct ParseFail {
    // Byte offset into the query; position_text() turns it into line and column once the failure
    // is caught in parse_expr() or parse_selector().
    int pos;
    std::string message;
};

std::string position_text(std::string_view query, int pos) {
    // An offset equal to the size is valid: it is where the end of input stands.
    if (pos < 0 || pos > static_cast<int>(query.size())) return "invalid position:";
    // Starting last_break at -1 makes the first column 1. For offset 2 in "a\n+", the break is at
    // 1 and the line is 2, so the column is 2 - 1 = 1. Columns count bytes, not characters.
    int line = 1, last_break = -1;
    for (int i = 0; i < pos; i++)
        if (query[i] == '\n') line++, last_break = i;
    return std::to_string(line) + ":" + std::to_string(pos - last_break) + ":";
}

// Binary operators: {token, priority}; ^ alone is right-associative.
struct BinaryRow {
    Tok tok;
    // A higher number binds tighter.
    int prec;
};
// A token without a row here ends an expression. That is how expr() stops at ')' or ',', and also
// at '@', which is_operator() would accept.
constexpr BinaryRow kBinary[] = {
    {Tok::lor, 1}, {Tok::land, 2}, {Tok::lunless, 2}, {Tok::eqlc, 3}, {Tok::neq, 3}, {Tok::lte, 3},
    {Tok::lss, 3}, {Tok::gte, 3},  {Tok::gtr, 3},     {Tok::add, 4},  {Tok::sub, 4}, {Tok::mul, 5},
    {Tok::div, 5}, {Tok::mod, 5},  {Tok::atan2, 5},   {Tok::pow, 6},
};
constexpr int kUnaryOperandPrec = 6;  // a unary operator binds as '*': its operand takes only '^'

const BinaryRow *binary_row(Tok t) {
    for (const BinaryRow &r : kBinary)
        if (r.tok == t) return &r;
    return nullptr;
}

// Tokens that may name a metric (metric_identifier in the grammar).
bool metric_identifier(Tok t) {
    // The words on, ignoring, group_left, group_right, bool and atan2 are missing, so they cannot
    // stand as a bare metric name. An aggregator's name can: primary_expr() comes here when no
    // '(', by or without follows it.
    switch (t) {
    case Tok::identifier:
    case Tok::metric_identifier:
    case Tok::avg:
    case Tok::bottomk:
    case Tok::by:
    case Tok::count:
    case Tok::count_values:
    case Tok::group:
    case Tok::land:
    case Tok::lor:
    case Tok::lunless:
    case Tok::max:
    case Tok::min:
    case Tok::offset:
    case Tok::quantile:
    case Tok::stddev:
    case Tok::stdvar:
    case Tok::sum:
    case Tok::topk:
    case Tok::without:
    case Tok::start:
    case Tok::end: return true;
    default: return false;
    }
}

// Tokens that may name a label in by(...), on(...) and group_left(...)
// (maybe_label in the grammar).
bool maybe_label(Tok t) {
    // Wider than metric_identifier(): it adds on, ignoring, group_left, group_right, bool and
    // atan2. Since it lets names with a colon through, grouping_labels() tests the name's form as
    // well.
    switch (t) {
    case Tok::avg:
    case Tok::kw_bool:
    case Tok::bottomk:
    case Tok::by:
    case Tok::count:
    case Tok::count_values:
    case Tok::group:
    case Tok::group_left:
    case Tok::group_right:
    case Tok::identifier:
    case Tok::ignoring:
    case Tok::land:
    case Tok::lor:
    case Tok::lunless:
    case Tok::max:
    case Tok::metric_identifier:
    case Tok::min:
    case Tok::offset:
    case Tok::on:
    case Tok::quantile:
    case Tok::stddev:
    case Tok::stdvar:
    case Tok::sum:
    case Tok::topk:
    case Tok::start:
    case Tok::end:
    case Tok::atan2: return true;
    default: return false;
    }
}

// The whole text is split into tokens on construction, and the methods then walk the list with
// at_. Each reads one rule, leaves at_ on the first token after it and returns the finished node.
// Errors leave as a ParseFail exception, so no method has to hand back a failure, and half-built
// nodes are freed as the stack unwinds.
class Parser {
  public:
    Parser(std::string_view text, RegexBudget budget = RegexBudget())
        : text_(text), toks_(lex(text)), budget_(budget) {}
    // Tells, after a failure, whether the regex budget ran out of time rather than the query being
    // wrong.
    bool timed_out() const { return budget_.timed_out(); }

    NodePtr parse_query() {
        // start -> EOF (no expression) | expr EOF
        if (peek().type == Tok::eof) fail(0, "no expression found in input");
        NodePtr e = expr(0);
        // expr() simply stops at a token it cannot use, so without this test "a b" would be read
        // as "a" and the rest ignored.
        expect_end();
        return e;
    }

    std::vector<Matcher> parse_metric_selector() {
        // start -> vector_selector EOF
        const Token &t = peek();
        NodePtr sel;
        if (metric_identifier(t.type)) {
            Token name = take();
            sel = vector_selector(&name);
        } else if (t.type == Tok::lbrace) {
            sel = vector_selector(nullptr);
        } else {
            unexpected("", "");
        }
        expect_end();
        // Hands over the matchers and drops the node. Checker does not run on this path, so its
        // rule that a selector needs a non-empty matcher is not applied.
        return std::move(sel->matchers);
    }

    // Being noreturn, it lets callers end a branch with it without returning a value. Parser's own
    // checks and Checker's both fail through it.
    [[noreturn]] void fail(int pos, std::string message) { throw ParseFail{pos, std::move(message)}; }

  private:
    std::string_view text_;
    std::vector<Token> toks_;
    // Index of the next unread token; take() does not move it past the last one.
    size_t at_ = 0;
    RegexBudget budget_;  // the query's matchers and their compilation

    const Token &peek(size_t ahead = 0) const {
        size_t i = at_ + ahead;
        // Looking beyond the end gives the last token, eof or error, so peek(1) needs no bounds
        // test.
        return toks_[i < toks_.size() ? i : toks_.size() - 1];
    }
    Token take() {
        const Token &t = peek();
        // A lexing error surfaces when reading reaches it, not before, so a syntax error earlier
        // in the text is reported first.
        if (t.type == Tok::error) fail(t.pos, t.text);
        // A copy, so the caller may keep the token without tying itself to the list.
        Token copy = t;
        if (at_ < toks_.size() - 1) at_++;
        return copy;
    }
    // Prometheus's "unexpected <token>[ in <context>][, expected <what>]"
    // at the token met; a lexing error is reported as itself.
    [[noreturn]] void unexpected(const char *context, const char *expected) {
        const Token &t = peek();
        // The error token holds a finished message with its own position, so it is not wrapped in
        // "unexpected ...".
        if (t.type == Tok::error) fail(t.pos, t.text);
        std::string msg = "unexpected " + describe(t);
        // An empty string leaves its part of the message out; the callers pass "" and not null.
        if (*context) msg += std::string(" in ") + context;
        if (*expected) msg += std::string(", expected ") + expected;
        fail(t.pos, msg);
    }
    void expect_end() {
        if (peek().type != Tok::eof) unexpected("", "");
    }
    Token expect(Tok type, const char *context, const char *expected) {
        if (peek().type != type) unexpected(context, expected);
        return take();
    }
    // Offset just after the last token taken, used as the end of a node whose last token is no
    // longer at hand. Blanks after that token are not included.
    int last_end() const {
        return at_ > 0 ? toks_[at_ - 1].pos + static_cast<int>(toks_[at_ - 1].text.size()) : 0;
    }

    // How deep an expression may nest: parentheses, operands, arguments
    // and chains of operators all count. Prometheus sets no such bound;
    // here the reading, evaluating and freeing of a tree are recursive,
    // and a hostile text of a million "(" must be refused, not overflow a
    // thread's stack.
    static constexpr int kMaxNesting = 256;
    int nesting_ = 0;
    // Counts one level for as long as a call of expr() lasts, and gives it back on return or when
    // an exception passes. If the constructor itself fails, the count stays raised, which does not
    // matter because that ends the parse.
    struct Nesting {
        Parser *p;
        Nesting(Parser *parser, int pos) : p(parser) {
            if (++p->nesting_ > kMaxNesting) p->too_deep(pos);
        }
        ~Nesting() { p->nesting_--; }
    };
    // For loops that make the tree deeper without recursing: the levels they have added are not in
    // nesting_, so they are passed as chain. At the top level nesting_ is 1, so 255 operators in a
    // row pass and the 256th gives 257 and fails.
    void deeper(int chain, int pos) {
        if (nesting_ + chain > kMaxNesting) too_deep(pos);
    }
    [[noreturn]] void too_deep(int pos) {
        fail(pos, "expression nests deeper than " + std::to_string(kMaxNesting) + " levels");
    }

    // The end position is left to the caller, who knows it only when the rule is complete.
    static NodePtr make(NodeKind kind, int pos) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->pos = pos;
        return n;
    }

    // expr -> unary_expr | expr binary_op bin_modifier expr
    //   binary_op by priority, lowest first: or; and unless; == != <= < >= >;
    //   + -; * / % atan2; ^ (right-associative)
    NodePtr expr(int min_prec) {
        // Parentheses, arguments and operands all come back through expr(), so counting here
        // covers them.
        Nesting level(this, peek().pos);
        NodePtr lhs = unary_expr();
        for (int chain = 1;; chain++) {
            const BinaryRow *row = binary_row(peek().type);
            // An operator weaker than min_prec is left for the caller up the stack. In a * b + c,
            // the call that reads b has min_prec 6, meets '+' with 4 and returns, so '+' takes a *
            // b as its left side.
            if (!row || row->prec < min_prec) return lhs;
            Token op = take();
            deeper(chain, op.pos);  // a chain a + b + c + ... is a tree as deep as it is long
            auto bin = make(NodeKind::binary, lhs->pos);
            bin->op = row->tok;
            bin_modifier(bin.get());
            // Asking for one level more makes equal operators group to the left: in a - b - c the
            // right side is read with 5 and stops at the second '-' (4), giving (a - b) - c. For
            // '^' the level stays 6, so a ^ b ^ c becomes a ^ (b ^ c).
            NodePtr rhs = expr(row->tok == Tok::pow ? row->prec : row->prec + 1);
            bin->pos_end = rhs->pos_end;
            bin->args.push_back(std::move(lhs));
            bin->args.push_back(std::move(rhs));
            lhs = std::move(bin);
            (void)op;
        }
    }

    // bin_modifier -> [BOOL] [ (ON | IGNORING) grouping_labels
    //                          [ (GROUP_LEFT | GROUP_RIGHT) [grouping_labels] ] ]
    void bin_modifier(Node *bin) {
        // Created for all binary nodes, even without a modifier, because the Checker reads it
        // without testing for null. It is the Checker that removes it where an operand is not a
        // vector.
        bin->matching = std::make_unique<VectorMatching>();
        if (peek().type == Tok::kw_bool) {
            take();
            bin->return_bool = true;
        }
        if (peek().type == Tok::on || peek().type == Tok::ignoring) {
            bin->matching->on = take().type == Tok::on;
            bin->matching->labels = grouping_labels();
            if (peek().type == Tok::group_left || peek().type == Tok::group_right) {
                bin->matching->card = take().type == Tok::group_left ? Card::many_to_one : Card::one_to_many;
                // A '(' straight after group_left or group_right is taken as its label list, not
                // as the start of the right operand.
                if (peek().type == Tok::lparen) bin->matching->include = grouping_labels();
            }
        }
    }

    // grouping_labels -> '(' [ grouping_label { ',' grouping_label } [','] ] ')'
    // grouping_label  -> maybe_label (a valid label name)
    std::vector<std::string> grouping_labels() {
        std::vector<std::string> out;
        if (peek().type != Tok::lparen) unexpected("grouping opts", "\"(\"");
        take();
        // An empty list is allowed, so on() and by () are valid.
        if (peek().type == Tok::rparen) {
            take();
            return out;
        }
        for (;;) {
            if (!maybe_label(peek().type) || !go_label_name_valid(peek().text))
                unexpected("grouping opts", "label");
            // The label keeps the query's spelling, also when the word is a keyword: by (SUM)
            // groups by "SUM".
            out.push_back(take().text);
            if (peek().type == Tok::comma) {
                take();
                // One trailing comma is accepted here, unlike in a function's arguments.
                if (peek().type == Tok::rparen) {
                    take();
                    return out;
                }
                continue;
            }
            if (peek().type == Tok::rparen) {
                take();
                return out;
            }
            unexpected("grouping opts", "\",\" or \")\"");
        }
    }

    // unary_expr -> ('+' | '-') expr   (binding as '*': -a*b is (-a)*b, -a^b is -(a^b))
    //             | postfix_expr
    // A number after a unary operator is one signed number literal.
    NodePtr unary_expr() {
        if (peek().type == Tok::add || peek().type == Tok::sub) {
            Token op = take();
            NodePtr operand = expr(kUnaryOperandPrec);
            // The sign goes into the literal, so -1 is a number node and --1 folds twice to 1. In
            // -1^2 the operand is a power and in -(1) a paren node, so these get a unary node.
            if (operand->kind == NodeKind::number) {
                if (op.type == Tok::sub) operand->value = -operand->value;
                // The literal now starts at its sign.
                operand->pos = op.pos;
                return operand;
            }
            auto u = make(NodeKind::unary, op.pos);
            u->negate = op.type == Tok::sub;
            u->pos_end = operand->pos_end;
            u->args.push_back(std::move(operand));
            return u;
        }
        return postfix_expr();
    }

    // postfix_expr -> primary_expr { matrix_selector | subquery_expr | offset_expr | at_expr }
    NodePtr postfix_expr() {
        NodePtr e = primary_expr();
        for (int chain = 1;; chain++) {
            switch (peek().type) {
            case Tok::lbracket:
                // Only brackets wrap the expression in a new node; offset and '@' change a node
                // that is already there, so they cannot deepen the tree.
                deeper(chain, peek().pos);
                e = range_or_subquery(std::move(e));
                break;
            case Tok::offset: offset_expr(e.get()); break;
            case Tok::at: at_expr(e.get()); break;
            default: return e;
            }
        }
    }

    // matrix_selector -> expr '[' duration ']'
    // subquery_expr   -> expr '[' duration ':' [duration] ']'
    NodePtr range_or_subquery(NodePtr e) {
        // Kept because the errors about a misplaced range point at the '[' and not at the
        // expression before it.
        Token open = take();
        if (peek().type != Tok::duration) unexpected("subquery selector", "duration");
        int64_t range = duration();
        if (peek().type == Tok::rbracket) {
            Token close = take();
            // These checks wait until the ']' is read, since until then the brackets may turn out
            // to be a subquery, which takes other expressions too.
            const char *err = nullptr;
            if (e->kind != NodeKind::vector_selector) err = "ranges only allowed for vector selectors";
            else if (e->offset_ms != 0) err = "no offset modifiers allowed before range";
            else if (e->at != AtKind::none) err = "no @ modifiers allowed before range";
            if (err) fail(open.pos, err);
            auto m = make(NodeKind::matrix_selector, e->pos);
            m->range_ms = range;
            // The closing bracket is one byte long, so its offset plus one is the end.
            m->pos_end = close.pos + 1;
            m->args.push_back(std::move(e));
            return m;
        }
        if (peek().type != Tok::colon) unexpected("subquery or range", "\":\" or \"]\"");
        take();
        // Zero means that no step was written, as in [5m:]. It cannot be confused with a written
        // step, because duration() refuses 0.
        int64_t step = 0;
        if (peek().type == Tok::duration) {
            step = duration();
            if (peek().type != Tok::rbracket) unexpected("subquery selector", "\"]\"");
        } else if (peek().type != Tok::rbracket) {
            unexpected("subquery selector", "duration or \"]\"");
        }
        Token close = take();
        auto s = make(NodeKind::subquery, e->pos);
        s->range_ms = range;
        s->step_ms = step;
        s->pos_end = close.pos + 1;
        s->args.push_back(std::move(e));
        return s;
    }

    // duration -> DURATION   (greater than 0)
    int64_t duration() {
        Token t = take();
        int64_t ms;
        std::string err;
        if (!go_parse_model_duration(t.text, &ms, &err)) fail(t.pos, err);
        // Besides being meaningless as a range, 0 is used for "not set" in step_ms and offset_ms,
        // so it must not get through as a written value.
        if (ms == 0) fail(t.pos, "duration must be greater than 0");
        return ms;
    }

    // The vector selector that an offset or @ modifies: the selector itself,
    // a matrix selector's, or a subquery; else the error.
    Node *modified(Node *e, const char *what) {
        switch (e->kind) {
        case NodeKind::vector_selector:
        case NodeKind::subquery: return e;
        // In a[5m] offset 1m the offset is stored on the selector a inside the range, so it has a
        // single place. A parenthesized selector falls to the default: (a) offset 5m is an error.
        case NodeKind::matrix_selector: return e->args[0].get();
        default:
            fail(e->pos,
                 std::string(what) +
                     " modifier must be preceded by an instant vector selector or range vector selector or a "
                     "subquery");
        }
    }

    // offset_expr -> expr OFFSET ['-'] duration
    void offset_expr(Node *e) {
        take();
        bool negative = false;
        if (peek().type == Tok::sub) {
            take();
            negative = true;
        }
        if (peek().type != Tok::duration) unexpected("offset", "duration");
        int64_t d = duration();
        Node *target = modified(e, "offset");
        // Relies on 0 meaning "no offset yet"; duration() does not return 0, so a second offset is
        // always noticed.
        if (target->offset_ms != 0) fail(e->pos, "offset may not be set multiple times");
        target->offset_ms = negative ? -d : d;
        // The end is moved on the outer node e, even if the offset went to the selector inside it.
        // Checker::op_pos() counts on this end to find the operator that follows.
        e->pos_end = last_end();
    }

    // at_expr -> expr '@' signed_or_unsigned_number | expr '@' (START | END) '(' ')'
    void at_expr(Node *e) {
        take();
        AtKind kind = AtKind::time;
        double ts = 0;
        if (peek().type == Tok::start || peek().type == Tok::end) {
            // start() and end() carry no time of their own; ts stays 0 and at_ms is not written
            // for them.
            kind = take().type == Tok::start ? AtKind::start : AtKind::end;
            expect(Tok::lparen, "@", "timestamp");
            expect(Tok::rparen, "@", "timestamp");
        } else {
            bool negative = false;
            if (peek().type == Tok::add || peek().type == Tok::sub) {
                negative = take().type == Tok::sub;
                // After a sign the message has no context, while without one it asks for a
                // timestamp.
                if (peek().type != Tok::number) unexpected("", "");
            } else if (peek().type != Tok::number) {
                unexpected("@", "timestamp");
            }
            ts = number_token();
            if (negative) ts = -ts;
            // Must come before the conversion to an integer below, as NaN and infinity have no
            // integer value. The number is in seconds and may have a fraction: @ 1.5 is stored as
            // 1500 ms.
            if (std::isinf(ts) || std::isnan(ts) || ts >= 9223372036854775807.0 || ts <= -9223372036854775808.0) {
                fail(e->pos, "timestamp out of bounds for @ modifier: " + go_format_float(ts, 'f', 6));
            }
        }
        // The value is checked before the target, so a bad timestamp after an unsuitable
        // expression is reported as a bad timestamp.
        Node *target = modified(e, "@");
        if (target->at != AtKind::none) fail(e->pos, "@ <timestamp> may not be set multiple times");
        target->at = kind;
        // Seconds below 2^63 can still be milliseconds beyond it; such a
        // time selects nothing, as Prometheus's wrapped one does, and is
        // held at +-2^62 ms so that offsets and windows stay in range.
        if (kind == AtKind::time)
            target->at_ms = static_cast<int64_t>(std::clamp(std::round(ts * 1000.0), -0x1p62, 0x1p62));
        e->pos_end = last_end();
    }

    // Also reads the words inf and nan, which the lexer marks as numbers.
    double number_token() {
        Token t = take();
        double v;
        std::string err;
        if (!parse_number(t.text, &v, &err)) fail(t.pos, "error parsing number: " + err);
        return v;
    }

    // primary_expr -> NUMBER | STRING | paren_expr | aggregate_expr | function_call | vector_selector
    NodePtr primary_expr() {
        const Token &t = peek();
        switch (t.type) {
        case Tok::number: {
            // The literal's position is copied before number_token() moves on; the end then comes
            // from last_end().
            int pos = t.pos;
            auto n = make(NodeKind::number, pos);
            n->value = number_token();
            n->pos_end = last_end();
            return n;
        }
        case Tok::string: {
            Token s = take();
            auto n = make(NodeKind::string, s.pos);
            // The lexer has already checked the escapes, which unquote() requires. The end below
            // is taken from the raw text, so it includes the quotes.
            n->text = unquote(s.text);
            n->pos_end = s.pos + static_cast<int>(s.text.size());
            return n;
        }
        case Tok::lparen: return paren_expr();
        case Tok::lbrace: return vector_selector(nullptr);
        default: break;
        }
        if (is_aggregator(t.type) &&
            (peek(1).type == Tok::lparen || peek(1).type == Tok::by || peek(1).type == Tok::without))
            return aggregate_expr();
        // Only a plain identifier can be called. A name with a colon followed by '(' is read as a
        // metric, and the '(' is then unexpected.
        if (t.type == Tok::identifier && peek(1).type == Tok::lparen) return function_call();
        if (metric_identifier(t.type)) {
            Token name = take();
            return vector_selector(&name);
        }
        unexpected("", "");
    }

    // paren_expr -> '(' expr ')'
    NodePtr paren_expr() {
        Token open = take();
        NodePtr inner = expr(0);
        if (peek().type != Tok::rparen) unexpected("", "");
        Token close = take();
        // Parentheses stay in the tree as a node of their own, so later rules can tell (a) from a:
        // (a)[5m] is refused, as the node is not a vector selector.
        auto p = make(NodeKind::paren, open.pos);
        p->pos_end = close.pos + 1;
        p->args.push_back(std::move(inner));
        return p;
    }

    // function_call_body -> '(' [ expr { ',' expr } ] ')'   (no trailing comma)
    std::vector<NodePtr> call_body() {
        std::vector<NodePtr> args;
        // The callers have already seen the '(', so it is taken without a test.
        take();  // '('
        if (peek().type == Tok::rparen) {
            take();
            return args;
        }
        for (;;) {
            args.push_back(expr(0));
            if (peek().type == Tok::comma) {
                // Kept for its position: the error for f(a,) points at the comma, not at the ')'.
                Token comma = take();
                if (peek().type == Tok::rparen)
                    fail(comma.pos, "trailing commas not allowed in function call args");
                continue;
            }
            if (peek().type == Tok::rparen) {
                take();
                return args;
            }
            unexpected("", "");
        }
    }

    // function_call -> IDENTIFIER function_call_body
    NodePtr function_call() {
        Token name = take();
        auto c = make(NodeKind::call, name.pos);
        // The arguments are read before the name is looked up, so a syntax error inside the
        // parentheses is reported ahead of an unknown function.
        c->args = call_body();
        c->pos_end = last_end();
        c->func = find_function(name.text);
        if (!c->func) fail(name.pos, "unknown function with name " + go_quote(name.text));
        return c;
    }

    // aggregate_expr -> aggregate_op aggregate_modifier function_call_body
    //                 | aggregate_op function_call_body [aggregate_modifier]
    // aggregate_modifier -> (BY | WITHOUT) grouping_labels
    NodePtr aggregate_expr() {
        Token op = take();
        auto a = make(NodeKind::aggregate, op.pos);
        a->op = op.type;
        // The clause may stand before or after the arguments, not in both places. A second one is
        // left unread, and the caller finds it unexpected.
        bool modifier_first = false;
        if (peek().type == Tok::by || peek().type == Tok::without) {
            a->without = take().type == Tok::without;
            a->grouping = grouping_labels();
            // Tells by () with an empty list apart from no clause at all.
            a->grouped = true;
            modifier_first = true;
        }
        if (peek().type != Tok::lparen) unexpected("aggregation", "");
        std::vector<NodePtr> args = call_body();
        if (!modifier_first && (peek().type == Tok::by || peek().type == Tok::without)) {
            a->without = take().type == Tok::without;
            a->grouping = grouping_labels();
            a->grouped = true;
        }
        a->pos_end = last_end();
        // Counted only after a trailing clause has been read, so a syntax error in that clause
        // comes first.
        if (args.empty()) fail(a->pos, "no arguments for aggregate expression provided");
        size_t want = 1;
        if (a->op == Tok::topk || a->op == Tok::bottomk || a->op == Tok::count_values || a->op == Tok::quantile)
            want = 2;
        if (args.size() != want)
            fail(a->pos, "wrong number of arguments for aggregate expression provided, expected " +
                             std::to_string(want) + ", got " + std::to_string(args.size()));
        // With two arguments the first is the parameter: topk(3, x) puts 3 in param and x, at
        // index want - 1 = 1, in args. The Checker relies on param being set for these four
        // operators.
        if (want == 2) a->param = std::move(args[0]);
        a->args.push_back(std::move(args[want - 1]));
        return a;
    }

    // vector_selector -> metric_identifier [label_matchers] | label_matchers
    // label_matchers  -> '{' [ label_matcher { ',' label_matcher } [','] ] '}'
    // label_matcher   -> IDENTIFIER ('=' | '!=' | '=~' | '!~') STRING
    NodePtr vector_selector(const Token *name) {
        auto v = make(NodeKind::vector_selector, name ? name->pos : peek().pos);
        if (name) v->name = name->text;
        // Without a name the end stays 0 only until the '}' is reached; the callers that pass null
        // have seen a '{' first.
        v->pos_end = name ? name->pos + static_cast<int>(name->text.size()) : 0;
        if (peek().type == Tok::lbrace) {
            take();
            bool first = true;
            for (;;) {
                // Reached with '}' at once for "{}". In later rounds a closing brace is also
                // caught here, before the comma is asked for.
                if (peek().type == Tok::rbrace) {
                    v->pos_end = take().pos + 1;
                    break;
                }
                if (!first) {
                    if (peek().type != Tok::comma) unexpected("label matching", "\",\" or \"}\"");
                    take();
                    // Accepts one trailing comma, as in {a="b",}. A comma alone, {,}, fails below
                    // because an identifier is due.
                    if (peek().type == Tok::rbrace) {
                        v->pos_end = take().pos + 1;
                        break;
                    }
                }
                first = false;
                if (peek().type != Tok::identifier) unexpected("label matching", "identifier or \"}\"");
                Token label = take();
                MatchOp op;
                switch (peek().type) {
                case Tok::eql: op = MatchOp::eq; break;
                case Tok::neq: op = MatchOp::neq; break;
                case Tok::eql_regex: op = MatchOp::re; break;
                case Tok::neq_regex: op = MatchOp::nre; break;
                default: unexpected("label matching", "label matching operator");
                }
                take();
                if (peek().type != Tok::string) unexpected("label matching", "string");
                Token value = take();
                Matcher m;
                std::string err;
                // Fails here for a bad regular expression, at the label's position. All matchers
                // of the query draw on the one budget_, so many patterns cannot each use up the
                // full allowance.
                if (!Matcher::make(op, label.text, unquote(value.text), &m, &err, &budget_)) fail(label.pos, err);
                v->matchers.push_back(std::move(m));
            }
        }
        // The name becomes an ordinary equality matcher and must be added last:
        // Checker::selector() skips the last matcher of a named selector when it looks for a
        // second name.
        if (name) {
            Matcher m;
            Matcher::make(MatchOp::eq, kMetricName, name->text, &m, nullptr);
            v->matchers.push_back(std::move(m));
        }
        return v;
    }
};

// ------------------------------------------------------------- type checks

// Prometheus's checkAST: the type rules of the finished tree, in its order.
class Checker {
  public:
    // Fails through the parser so that type errors travel the same way as syntax errors. The text
    // is needed to find where an operator stands.
    explicit Checker(Parser *p, std::string_view text) : p_(p), text_(text) {}

    // Returns the node's type after checking everything below it. Children go first, so the
    // innermost error is the one reported. It also changes binary nodes, so it must run once, on a
    // finished tree.
    ValueType check(Node *n) {
        ValueType t = n->type();
        switch (n->kind) {
        case NodeKind::aggregate:
            expect(n->args[0].get(), ValueType::vector, "aggregation expression");
            // The parameter's type depends on the operator: a number for topk, bottomk and
            // quantile, a string for count_values. The other operators have no parameter to look
            // at.
            if (n->op == Tok::topk || n->op == Tok::bottomk || n->op == Tok::quantile)
                expect(n->param.get(), ValueType::scalar, "aggregation parameter");
            if (n->op == Tok::count_values) expect(n->param.get(), ValueType::string, "aggregation parameter");
            break;
        case NodeKind::binary: binary(n); break;
        case NodeKind::call: call(n); break;
        case NodeKind::paren: check(n->args[0].get()); break;
        case NodeKind::unary: {
            ValueType c = check(n->args[0].get());
            if (c != ValueType::scalar && c != ValueType::vector)
                p_->fail(n->pos, std::string("unary expression only allowed on expressions of type scalar or "
                                             "instant vector, got \"") +
                                     type_name(c) + "\"");
            break;
        }
        case NodeKind::subquery: {
            ValueType c = check(n->args[0].get());
            if (c != ValueType::vector)
                p_->fail(n->pos, std::string("subquery is only allowed on instant vector, got ") +
                                     raw_type_name(c) + " instead");
            break;
        }
        // Needs no type test, as the parser builds this node over a vector selector and nothing
        // else.
        case NodeKind::matrix_selector: check(n->args[0].get()); break;
        case NodeKind::vector_selector: selector(n); break;
        default: break;
        }
        return t;
    }

  private:
    Parser *p_;
    std::string_view text_;

    // Go's ValueType String() ("vector", "matrix"), which this message uses
    // unlike the others.
    static const char *raw_type_name(ValueType t) {
        switch (t) {
        case ValueType::scalar: return "scalar";
        case ValueType::vector: return "vector";
        case ValueType::matrix: return "matrix";
        case ValueType::string: return "string";
        default: return "none";
        }
    }

    void expect(Node *n, ValueType want, const std::string &context) {
        // Checks the child fully before comparing its type, so an error inside an argument wins
        // over the argument being of the wrong type.
        ValueType t = check(n);
        if (t != want)
            p_->fail(n->pos,
                     "expected type " + std::string(type_name(want)) + " in " + context + ", got " + type_name(t));
    }

    int op_pos(Node *n) {
        // Operators have no position in the tree, so it is found again: in "a  + b" the left side
        // ends at 1, and skipping two blanks gives 3.
        int pos = n->args[0]->pos_end;
        while (pos < static_cast<int>(text_.size()) &&
               (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r'))
            pos++;
        return pos;
    }

    void binary(Node *n) {
        // Both sides are checked first, then the rules follow in a fixed order. Several can be
        // broken at once, and the order decides which message is given.
        ValueType lt = check(n->args[0].get());
        ValueType rt = check(n->args[1].get());
        if (n->return_bool && !is_comparison(n->op))
            p_->fail(op_pos(n), "bool modifier can only be used on comparison operators");
        if (is_comparison(n->op) && !n->return_bool && lt == ValueType::scalar && rt == ValueType::scalar)
            p_->fail(op_pos(n), "comparisons between scalars must use BOOL modifier");
        // Set by the parser for all binary nodes, but removed further down unless both sides are
        // vectors. A second check of such a node would therefore read a null pointer.
        VectorMatching *m = n->matching.get();
        // Set operators match many to many without being told. A written group_left or group_right
        // is left as it is, so that it can be refused below.
        if (is_set_op(n->op) && m->card == Card::one_to_one) m->card = Card::many_to_many;
        // The overlap counts only for on(...); with ignoring(...) the same label may be in both
        // lists.
        for (const std::string &l1 : m->labels)
            for (const std::string &l2 : m->include)
                if (l1 == l2 && m->on)
                    p_->fail(op_pos(n),
                             "label " + go_quote(l1) + " must not occur in ON and GROUP clause at once");
        if (lt != ValueType::scalar && lt != ValueType::vector)
            p_->fail(n->args[0]->pos, "binary expression must contain only scalar and instant vector types");
        if (rt != ValueType::scalar && rt != ValueType::vector)
            p_->fail(n->args[1]->pos, "binary expression must contain only scalar and instant vector types");
        if (lt != ValueType::vector || rt != ValueType::vector) {
            if (!m->labels.empty()) p_->fail(n->pos, "vector matching only allowed between instant vectors");
            // From here on a null matching means that at least one side is a scalar. Only a
            // non-empty label list was refused above; an empty one is dropped silently.
            n->matching.reset();
        } else if (is_set_op(n->op)) {
            if (m->card == Card::one_to_many || m->card == Card::many_to_one)
                p_->fail(n->pos, std::string("no grouping allowed for \"") + token_text(n->op) + "\" operation");
            if (m->card != Card::many_to_many) p_->fail(n->pos, "set operations must always be many-to-many");
        }
        // Comes after the label test, so a set operator on scalars that also names labels gets the
        // message about vector matching.
        if ((lt == ValueType::scalar || rt == ValueType::scalar) && is_set_op(n->op))
            p_->fail(n->pos, std::string("set operator \"") + token_text(n->op) +
                                 "\" not allowed in binary scalar expression");
    }

    void call(Node *n) {
        const Function *f = n->func;
        int nargs = static_cast<int>(f->args.size());
        int have = static_cast<int>(n->args.size());
        std::string quoted = go_quote(f->name);
        if (f->variadic == 0) {
            if (nargs != have)
                p_->fail(n->pos, "expected " + std::to_string(nargs) + " argument(s) in call to " + quoted +
                                     ", got " + std::to_string(have));
        } else {
            // With variadic set, the last declared argument is optional. Two declared and variadic
            // 1 allow 1 to 2 arguments, since 1 + 1 = 2; a negative variadic sets no upper limit.
            int na = nargs - 1;
            if (na > have) {
                p_->fail(n->pos, "expected at least " + std::to_string(na) + " argument(s) in call to " + quoted +
                                     ", got " + std::to_string(have));
            } else if (f->variadic > 0 && na + f->variadic < have) {
                p_->fail(n->pos, "expected at most " + std::to_string(na + f->variadic) +
                                     " argument(s) in call to " + quoted + ", got " + std::to_string(have));
            }
        }
        for (int i = 0; i < have; i++) {
            int k = i;
            if (k >= nargs) {
                if (f->variadic == 0) break;
                // Arguments beyond the declared ones must have the type of the last declared one.
                k = nargs - 1;
            }
            expect(n->args[i].get(), f->args[k], "call to function " + quoted);
        }
    }

    void selector(Node *n) {
        if (!n->name.empty()) {
            // Stops before the last matcher, which is the one the parser made from the name
            // itself. Any earlier one on the metric name is a second name, as in a{__name__="b"}.
            for (size_t i = 0; i + 1 < n->matchers.size(); i++)
                if (n->matchers[i].name() == kMetricName)
                    p_->fail(n->pos, "metric name must not be set twice: " + go_quote(n->name) + " or " +
                                         go_quote(n->matchers[i].value()));
            return;
        }
        // A matcher that accepts the empty string also accepts series without the label, so one
        // that does not is required: {a=~".+"} passes, while {a=""} and {a=~".*"} are refused.
        for (const Matcher &m : n->matchers)
            if (!m.matches("")) return;
        p_->fail(n->pos, "vector selector must contain at least one non-empty matcher");
    }
};

}  // namespace

// ------------------------------------------------------------- exported

bool parse_number(std::string_view s, double *out, std::string *error) {
    int64_t i;
    // Integers are tried first, and whatever that refuses is read as a float. An integer beyond
    // 2^53 is rounded to the nearest double.
    if (go_parse_int(s, &i)) {
        *out = static_cast<double>(i);
        return true;
    }
    double v;
    // On failure *out is left alone and *error is written, so error must not be null.
    switch (go_parse_float(s, &v)) {
    case FloatParse::ok: break;
    case FloatParse::invalid:
        *error = "strconv.ParseFloat: parsing " + go_quote(s) + ": invalid syntax";
        return false;
    case FloatParse::out_of_range:
        *error = "strconv.ParseFloat: parsing " + go_quote(s) + ": value out of range";
        return false;
    }
    *out = v;
    return true;
}

// Expects a token that the lexer has accepted, quotes included. It does not report malformed
// escapes; its bounds tests only keep it inside the text.
std::string unquote(std::string_view q) {
    if (q.size() < 2) return std::string();
    char quote = q[0];
    std::string_view body = q.substr(1, q.size() - 2);
    // Backquoted text has no escapes, so it is taken as it stands.
    if (quote == '`') return std::string(body);
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); i++) {
        char c = body[i];
        if (c != '\\' || i + 1 >= body.size()) {
            out += c;
            continue;
        }
        char e = body[++i];
        auto hex = [&](size_t n) {
            uint32_t v = 0;
            // Moves the outer index along with the digits, so the main loop goes on after the
            // escape. Whatever is not 0-9 or a-f is taken as A-F, which holds because the lexer
            // let no other character through.
            for (size_t k = 0; k < n && i + 1 < body.size(); k++) {
                char h = body[++i];
                v = v * 16 + static_cast<uint32_t>(h >= '0' && h <= '9'   ? h - '0'
                                                   : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                                          : h - 'A' + 10);
            }
            return v;
        };
        switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': out += static_cast<char>(hex(2)); break;
        case 'u':
        case 'U': {
            uint32_t r = hex(e == 'u' ? 4 : 8);
            // Writes the code point as UTF-8, its length chosen by size. 0xE9 takes two bytes:
            // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            if (r < 0x80) {
                out += static_cast<char>(r);
            } else if (r < 0x800) {
                out += static_cast<char>(0xC0 | (r >> 6));
                out += static_cast<char>(0x80 | (r & 0x3F));
            } else if (r < 0x10000) {
                out += static_cast<char>(0xE0 | (r >> 12));
                out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (r & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (r >> 18));
                out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (r & 0x3F));
            }
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                uint32_t v = static_cast<uint32_t>(e - '0');
                // Octal escapes have three digits, the first already in e: "\101" gives 1, 8, 65,
                // the letter A. The lexer's limit of 255 makes the result fit one byte.
                for (int k = 0; k < 2 && i + 1 < body.size(); k++)
                    v = v * 8 + static_cast<uint32_t>(body[++i] - '0');
                out += static_cast<char>(v);
            } else {
                out += e;  // \\ \' \"
            }
        }
    }
    return out;
}

NodePtr parse_expr(std::string_view text, std::string *error) {
    // Without a deadline of its own, the caller gets one that does not come, and the default
    // memory allowance for patterns.
    return parse_expr(text, error, std::chrono::steady_clock::time_point::max(), RegexBudget::kDefaultBytes,
                      nullptr);
}

NodePtr parse_expr(std::string_view text, std::string *error, std::chrono::steady_clock::time_point deadline,
                   size_t regex_bytes, bool *timed_out) {
    Parser p(text, RegexBudget(deadline, regex_bytes));
    // Cleared before parsing, so it is defined on success too; the pointer may be null.
    if (timed_out) *timed_out = false;
    try {
        NodePtr root = p.parse_query();
        // Part of building the tree, not just a test: it sets the cardinality of set operators and
        // removes matching from scalar operations. The tree must not be used before it has run.
        Checker(&p, text).check(root.get());
        return root;
    } catch (const ParseFail &f) {
        *error = position_text(text, f.pos) + " parse error: " + f.message;
        // Lets the caller tell a query that ran out of time from one that is wrong, as both return
        // null with a message.
        if (timed_out) *timed_out = p.timed_out();
        return nullptr;
    }
}

bool parse_selector(std::string_view text, std::vector<Matcher> *out, std::string *error) {
    // Uses the default budget. On failure *out keeps what it held, because it is assigned only
    // after the whole selector has been read.
    Parser p(text);
    try {
        *out = p.parse_metric_selector();
        return true;
    } catch (const ParseFail &f) {
        *error = position_text(text, f.pos) + " parse error: " + f.message;
        return false;
    }
}

}  // namespace vs::promql
