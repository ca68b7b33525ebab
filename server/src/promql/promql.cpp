// The query check: a strict reading of the subset, compared with the
// store's own parser, and the scalar arithmetic of number literals.
//
// The strict reading follows the store's steps (aggregation word and "("
// together, in lower case; rate or irate the same way; metric name;
// selector; range) but refuses, instead of passing over, whatever the store
// would misread: a name or value beyond the store's cut, a regular
// expression, an escape other than \" and \\, a range unit other than
// s, m, h and d, a range outside rate or irate, a rate without one, and any
// text after the closing parentheses. A query the strict reading accepts
// must also be read the same way by the store's parser, record for record,
// with the parser stopping where the strict reading did; otherwise it is
// refused rather than answered differently.
#include "promql/promql.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"

namespace vs {

namespace {

// ------------------------------------------------------------ refusals

enum class Why {
    // The one kind whose detail is the whole message. Both message functions return early for it,
    // because its table row has no supported text.
    syntax,
    grouping,
    offset,
    at_modifier,
    binary,
    function,
    spelling,
    subquery,
    range_unit,
    range_outside,
    rate_without_range,
    parens,
    regex,
    quotes,
    escape,
    long_metric,
    long_label,
    long_value,
    many_matchers,
    // The fallback for text that no more specific kind describes; its detail quotes the start of
    // that text.
    trailing,
};

// What each refusal names ("%s": the construct as written) and what the
// store answers instead.
struct RefusalText {
    Why why;
    // Holds at most one "%s", since only the first is replaced.
    const char *construct;
    // Null only in the syntax row; the other rows need it, because it is appended to their
    // messages.
    const char *supported;
};

constexpr const char *kShape =
    "vorlume answers one of sum, avg, min, max, count around one of rate, irate around one selector";

// Each value of Why needs a row here, in any order. The message functions read row->supported
// without testing row, so a new kind goes in the enum and in this table together.
constexpr RefusalText kRefusals[] = {
    {Why::syntax, "%s", nullptr},
    {Why::grouping, "grouping with %s (...)", "vorlume aggregates over all selected series"},
    {Why::offset, "offset modifier", "vorlume evaluates at the query time"},
    {Why::at_modifier, "@ modifier", "vorlume evaluates at the query time"},
    {Why::binary, "binary operator \"%s\"",
     "vorlume answers one selector, aggregation or rate; arithmetic only between number literals"},
    {Why::function, "function %s(...)", kShape},
    {Why::spelling, "%s written with a blank or in capitals before \"(\"",
     "vorlume reads sum(, avg(, min(, max(, count(, rate( and irate( in lower case, directly before the "
     "parenthesis"},
    {Why::subquery, "subquery %s", "vorlume reads a range of one number and a unit inside rate or irate"},
    {Why::range_unit, "range %s", "vorlume reads one whole number and the unit s, m, h or d, such as [5m]"},
    {Why::range_outside, "range selector %s outside rate or irate",
     "vorlume answers instant vectors; a range is read only inside rate(...) or irate(...)"},
    {Why::rate_without_range, "%s(...) without a range", "write the window, such as rate(x[5m])"},
    {Why::parens, "parentheses around an expression", kShape},
    {Why::regex, "regular-expression matcher %s", "vorlume matches labels with = and != only"},
    {Why::quotes, "label value in %s quotes", "vorlume reads values in double quotes"},
    {Why::escape, "escape %s in a label value", "vorlume reads \\\" and \\\\ in double-quoted values"},
    {Why::long_metric, "metric name of %s characters", "vorlume keeps metric names of at most 127 characters"},
    {Why::long_label, "label name of %s characters", "vorlume keeps label names of at most 63 characters"},
    {Why::long_value, "label value of %s characters", "vorlume keeps label values of at most 127 characters"},
    {Why::many_matchers, "more than 16 label matchers (%s)", "vorlume reads at most 16 matchers"},
    {Why::trailing, "%s after the expression", kShape},
};

// A refusal as data, turned into text late, so that the same finding can become an error in strict
// use or a warning in lenient use.
struct Refusal {
    Why why;
    std::string detail;
};

// Looks up the row for the kind and puts the detail into its construct: grouping with the detail
// "by" gives "grouping with by (...)". A construct without "%s", such as the offset one, drops the
// detail. The row is handed back so that the caller can add its supported text.
std::string construct_text(const Refusal &r, const RefusalText **row) {
    for (const RefusalText &t : kRefusals) {
        if (t.why != r.why) continue;
        *row = &t;
        std::string out = t.construct;
        size_t at = out.find("%s");
        if (at != std::string::npos) out.replace(at, 2, r.detail);
        return out;
    }
    *row = nullptr;
    return r.detail;
}

// For x[5m] the text is "unsupported: range selector [5m] outside rate or irate", then a dash and
// what is answered instead.
std::string refusal_error(const Refusal &r) {
    const RefusalText *row;
    std::string construct = construct_text(r, &row);
    if (r.why == Why::syntax) return "parse error: invalid PromQL: " + construct;
    return "unsupported: " + construct + " \u2014 " + row->supported;
}

// The lenient counterpart of refusal_error: the query is still answered by the store's reading, so
// the text tells what that reading passed over.
std::string refusal_warning(const Refusal &r) {
    const RefusalText *row;
    std::string construct = construct_text(r, &row);
    if (r.why == Why::syntax) return "read leniently: " + construct;
    return "ignored: " + construct + " \u2014 " + row->supported;
}

// ------------------------------------------------------------ characters

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; }
// The colon belongs to metric names only; a label name stops in front of it.
bool is_metric_char(char c) { return is_label_char(c) || c == ':'; }

// ------------------------------------------------------------ strict reading

constexpr const char *kAggregations[] = {"sum", "avg", "min", "max", "count"};
// The order of this table and of kAggregations matters: prefix() returns 1 + the index, and
// same_reading compares that number directly with the agg and func of the store's parser.
constexpr const char *kFunctions[] = {"rate", "irate"};

struct Subset {
    std::string metric;
    // 0 for none, else 1 + the index in kAggregations or kFunctions.
    int agg = 0, func = 0;
    bool has_range = false;
    std::string range_text;  // as written, brackets included
    // The value for a query without a range. same_reading compares it even when has_range is
    // false, so it has to equal what the store's parser reports for such a query, or plain
    // selectors would be refused.
    int64_t range_ms = 60000;
    std::vector<label_matcher_t> matchers;
    size_t end = 0;  // where the selector and range (and the blanks after them) end
};

// One cursor moves forward through the text and is not moved back. Each step leaves it behind what
// it consumed, and on a refusal it stays near the construct that caused it, which is what
// classify_rest looks at. An object serves one read().
class Reader {
  public:
    explicit Reader(std::string_view text) : t_(text) {}

    // The subset at the front of the text, or the first refusal.
    bool read(Subset *out, Refusal *why);

  private:
    // Gives NUL past the end, so one or two characters of lookahead need no bounds test. NUL can
    // stand for the end because check_query refuses texts that contain one.
    char at(size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
    char cur() const { return at(p_); }
    void blanks() {
        while (p_ < t_.size() && is_space(t_[p_])) p_++;
    }
    int prefix(const char *const *words, size_t n);
    bool selector(Subset *out, Refusal *why);
    bool range(Subset *out, Refusal *why);
    Refusal classify_rest(const Subset &s, size_t opened);
    std::string_view word_at(size_t i) const;

    std::string_view t_;
    // Does not pass t_.size(): substr accepts a start equal to the size but throws for one beyond
    // it.
    size_t p_ = 0;
};

std::string_view Reader::word_at(size_t i) const {
    size_t j = i;
    while (j < t_.size() && is_metric_char(t_[j])) j++;
    return t_.substr(i, j - i);
}

// 1 + the index of the word at the cursor that is directly followed by
// "(", moving past both; 0 without one.
int Reader::prefix(const char *const *words, size_t n) {
    for (size_t i = 0; i < n; i++) {
        size_t len = strlen(words[i]);
        // No blank is allowed between word and parenthesis. In "sum (x)" nothing matches, so "sum"
        // is then read as a metric name, and classify_rest recognises the spelling from that.
        if (t_.substr(p_, len) == words[i] && at(p_ + len) == '(') {
            p_ += len + 1;
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

// Expects the cursor on "{" and leaves it after the matching "}". An empty pair of braces passes
// here and is judged in read(), which knows whether there is a metric name. On false, matchers
// read before the refusal remain in out.
bool Reader::selector(Subset *out, Refusal *why) {
    p_++;  // '{'
    for (;;) {
        blanks();
        // Tested at the top of the loop, so it closes both an empty list and one with a trailing
        // comma, as in {a="b",}.
        if (cur() == '}') {
            p_++;
            return true;
        }
        if (p_ >= t_.size()) {
            *why = {Why::syntax, "unclosed \"{\""};
            return false;
        }
        size_t name_start = p_;
        while (is_label_char(cur())) p_++;
        size_t name_len = p_ - name_start;
        if (name_len == 0 || is_digit(t_[name_start])) {
            *why = {Why::syntax,
                    name_len == 0 ? "label matcher without a label name" : "label name beginning with a digit"};
            return false;
        }
        // One character less than the buffer, which keeps room for the terminating NUL.
        if (name_len > VL_LABEL_KEY_MAX - 1) {
            *why = {Why::long_label, std::to_string(name_len)};
            return false;
        }
        // Zeroing the record supplies the NUL after the copied name and value, and leaves negate
        // at 0 for "=".
        label_matcher_t m{};
        memcpy(m.name, t_.data() + name_start, name_len);
        blanks();
        // Has to come before the test for a plain "=", which would otherwise take the first
        // character of "=~" and report a missing quote instead of the regular expression.
        if ((cur() == '=' || cur() == '!') && at(p_ + 1) == '~') {
            *why = {Why::regex, std::string(t_.substr(p_, 2))};
            return false;
        }
        if (cur() == '!' && at(p_ + 1) == '=') {
            m.negate = 1;
            p_ += 2;
        } else if (cur() == '=') {
            p_++;
        } else {
            *why = {Why::syntax, "expected = or != after the label name " + std::string(m.name)};
            return false;
        }
        blanks();
        if (cur() == '\'' || cur() == '`') {
            *why = {Why::quotes, cur() == '\'' ? "single" : "back"};
            return false;
        }
        if (cur() != '"') {
            *why = {Why::syntax, "label value without double quotes"};
            return false;
        }
        p_++;
        std::string value;
        for (;;) {
            if (p_ >= t_.size()) {
                *why = {Why::syntax, "unterminated quoted label value"};
                return false;
            }
            char c = t_[p_];
            if (c == '"') break;
            if (c == '\\') {
                // NUL when the backslash is the last character; the refusal then names the
                // backslash alone.
                char e = at(p_ + 1);
                if (e != '"' && e != '\\') {
                    *why = {Why::escape, e ? "\\" + std::string(1, e) : std::string("\\")};
                    return false;
                }
                value += e;
                p_ += 2;
                continue;
            }
            value += c;
            p_++;
        }
        p_++;  // closing '"'
        // Measured after the escapes are resolved: a\"b counts as 3 characters, not 4.
        if (value.size() > VL_LABEL_VALUE_MAX - 1) {
            *why = {Why::long_value, std::to_string(value.size())};
            return false;
        }
        memcpy(m.value, value.data(), value.size());
        out->matchers.push_back(m);
        // Tested after the push, so the first matcher beyond the limit is refused, before
        // same_reading could index the store's array with it.
        if (out->matchers.size() > VL_MAX_MATCHERS) {
            *why = {Why::many_matchers, std::to_string(out->matchers.size()) + " or more"};
            return false;
        }
        blanks();
        if (cur() == ',') {
            p_++;
            continue;
        }
        // Goes round once more so that the test at the top consumes the brace.
        if (cur() == '}') continue;
        *why = {Why::syntax, p_ >= t_.size() ? "unclosed \"{\"" : "expected \",\" or \"}\" after a label matcher"};
        return false;
    }
}

// Expects the cursor on "[" and moves it past "]" only on success. The text between must be
// blanks, digits, one unit letter and blanks: " 5m " gives 5 * 60000 = 300000 ms.
bool Reader::range(Subset *out, Refusal *why) {
    size_t open = p_;
    size_t close = t_.find(']', open);
    std::string written(
        t_.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open + 1));
    if (close == std::string_view::npos) {
        *why = {Why::syntax, "unclosed \"[\""};
        return false;
    }
    std::string_view inside = t_.substr(open + 1, close - open - 1);
    // Tested before the number is read, so that [5m:1m] is named a subquery and not a bad range
    // unit.
    if (inside.find(':') != std::string_view::npos) {
        *why = {Why::subquery, written};
        return false;
    }
    size_t i = 0;
    while (i < inside.size() && is_space(inside[i])) i++;
    size_t digits = i;
    while (i < inside.size() && is_digit(inside[i])) i++;
    int64_t unit_ms = 0;
    if (i < inside.size()) {
        switch (inside[i]) {
        case 's': unit_ms = 1000; break;
        case 'm': unit_ms = 60000; break;
        case 'h': unit_ms = 3600000; break;
        case 'd': unit_ms = 86400000; break;
        }
    }
    // Steps over the unit letter. For "1h30m" this is 2 while the size is 5, so the compound range
    // is refused; for a bare "5" it lies beyond the size, and the missing unit refuses it as well.
    size_t after = i + 1;
    while (after < inside.size() && is_space(inside[after])) after++;
    // At most 18 digits always fit in an int64_t, so strtoll below cannot overflow; the product
    // with the unit still can and is checked separately.
    if (i == digits || unit_ms == 0 || after != inside.size() || i - digits > 18) {
        *why = {Why::range_unit, written};
        return false;
    }
    int64_t n = std::strtoll(std::string(inside.substr(digits, i - digits)).c_str(), nullptr, 10);
    if (__builtin_mul_overflow(n, unit_ms, &out->range_ms)) {
        *why = {Why::range_unit, written};
        return false;
    }
    out->has_range = true;
    out->range_text = written;
    p_ = close + 1;
    return true;
}

// The first construct in what follows the subset (after the closing
// parentheses that were found).
Refusal Reader::classify_rest(const Subset &s, size_t opened) {
    // The callers come here only with text left over, so there is a character to classify. The
    // tests run from specific to general, and the first that fits decides the message.
    blanks();
    char c = cur();
    std::string_view w = word_at(p_);
    if (!w.empty() && !is_digit(w[0])) {
        // Reached for both positions of the clause: in "sum by (job) (x)" the word sum was taken
        // as a metric name, and in "sum(x) by (job)" the aggregation is already closed.
        if (w == "by" || w == "without") return {Why::grouping, std::string(w)};
        if (w == "offset") return {Why::offset, ""};
        if (w == "and" || w == "or" || w == "unless" || w == "bool" || w == "on" || w == "ignoring" ||
            w == "group_left" || w == "group_right")
            return {Why::binary, std::string(w)};
    }
    if (c == '@') return {Why::at_modifier, ""};
    if (c == '(' && opened == 0 && s.metric.empty() && s.matchers.empty()) return {Why::parens, ""};
    // A name directly before "(" was read as a metric but is really a call. Matchers or a range in
    // between rule that out.
    if (c == '(' && !s.metric.empty() && s.matchers.empty() && !s.has_range) {
        // A subset word is read only in lower case and directly before its
        // parenthesis; written so in the wrong place it is still a function.
        bool direct = s.end > 0 && !is_space(t_[s.end - 1]);
        // Folded to lower case for the comparison only; the message quotes the name as written.
        // SUM(x) and "sum (x)" are spelling refusals, while the inner sum of rate(sum(x)) is
        // spelled correctly and is reported as a function.
        std::string lower;
        for (char ch : s.metric) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        bool subset_word = false;
        for (const char *name : kAggregations) subset_word |= lower == name;
        for (const char *name : kFunctions) subset_word |= lower == name;
        if (subset_word && !(direct && lower == s.metric)) return {Why::spelling, s.metric};
        return {Why::function, s.metric};
    }
    // The two-character operators come first, or ">=" would be reported as ">".
    static constexpr const char *kOperators[] = {"==", "!=", ">=", "<=", "+", "-", "*", "/", "%", "^", ">", "<"};
    for (const char *op : kOperators)
        if (t_.substr(p_, strlen(op)) == op) return {Why::binary, op};
    // One closing parenthesis more than was opened, or one where a metric name was expected, as in
    // "sum()".
    if (c == ')') return {Why::syntax, "unexpected \")\""};
    // Quotes at most 40 characters, with dots when more follows, to keep the message short.
    std::string rest(t_.substr(p_, 40));
    return {Why::trailing, "\"" + rest + (t_.size() - p_ > 40 ? "...\"" : "\"")};
}

// Reads from left to right: aggregation, function, name, matchers, range, closing parentheses. The
// rules on how these combine are checked last, so a construct outside the subset is reported
// before a rule that the rest breaks.
bool Reader::read(Subset *out, Refusal *why) {
    blanks();
    out->agg = prefix(kAggregations, std::size(kAggregations));
    if (out->agg) blanks();
    out->func = prefix(kFunctions, std::size(kFunctions));
    blanks();
    size_t name_start = p_;
    while (is_metric_char(cur())) p_++;
    out->metric = std::string(t_.substr(name_start, p_ - name_start));
    if (out->metric.size() > VL_NAME_MAX - 1) {
        *why = {Why::long_metric, std::to_string(out->metric.size())};
        return false;
    }
    blanks();
    if (cur() == '{' && !selector(out, why)) return false;
    blanks();
    if (cur() == '[' && !range(out, why)) return false;
    blanks();
    // Recorded before the closing parentheses, since this is the position compared with the one
    // where the store's parser stopped.
    out->end = p_;
    size_t opened = (out->agg ? 1 : 0) + (out->func ? 1 : 0);
    // Nothing selects a series. Leftover text is classified, so "(x)" is reported for its
    // parentheses; at the end of the text the message depends on whether a prefix was opened.
    if (out->metric.empty() && out->matchers.empty()) {
        if (p_ < t_.size()) *why = classify_rest(*out, opened);
        else *why = {Why::syntax, opened ? "unclosed \"(\"" : "no metric name and no label matcher"};
        return false;
    }
    // The closing parentheses of the prefixes.
    for (size_t i = 0; i < opened; i++) {
        blanks();
        if (cur() != ')') {
            *why = p_ >= t_.size() ? Refusal{Why::syntax, "unclosed \"(\""} : classify_rest(*out, opened - i);
            return false;
        }
        p_++;
    }
    blanks();
    if (p_ < t_.size()) {
        *why = classify_rest(*out, 0);
        return false;
    }
    // Left until here because the name loop also accepts digits: "5 * x" reads 5 as a name and is
    // refused for its operator, which says more than a complaint about the name.
    if (!out->metric.empty() && is_digit(out->metric[0])) {
        *why = {Why::syntax, "metric name beginning with a digit"};
        return false;
    }
    // An aggregation does not help: sum(x[5m]) is refused here as well as x[5m].
    if (out->has_range && !out->func) {
        *why = {Why::range_outside, out->range_text};
        return false;
    }
    if (out->func && !out->has_range) {
        *why = {Why::rate_without_range, kFunctions[out->func - 1]};
        return false;
    }
    return true;
}

// Whether the store's parser read the same query the strict reading did.
bool same_reading(const Subset &s, const promql_query_t &q, size_t end) {
    // The count is compared before the loop, so both arrays can be indexed up to the same bound.
    // The order of the matchers counts too.
    if (end != s.end || s.metric != q.metric || s.agg != q.agg || s.func != q.func || s.range_ms != q.range_ms ||
        s.matchers.size() != q.matcher_count)
        return false;
    for (size_t i = 0; i < s.matchers.size(); i++) {
        const label_matcher_t &a = s.matchers[i], &b = q.matchers[i];
        if (strcmp(a.name, b.name) != 0 || strcmp(a.value, b.value) != 0 || a.negate != b.negate) return false;
    }
    return true;
}

// ------------------------------------------------------------ scalars

// Arithmetic over number literals: + - * / with the usual precedence,
// unary signs and parentheses. Numbers are decimal (with a fraction and an
// exponent), hexadecimal integers, Inf and NaN, as PromQL writes them.
class Arithmetic {
  public:
    explicit Arithmetic(std::string_view text) : t_(text) {}
    // Succeeds only when the whole text is consumed: "1 + x" fails, and check_query goes on to
    // read it as a query. On false, the value in out means nothing.
    bool evaluate(double *out) {
        if (!sum(out)) return false;
        blanks();
        return p_ == t_.size();
    }

  private:
    void blanks() {
        while (p_ < t_.size() && is_space(t_[p_])) p_++;
    }
    bool take(char c) {
        blanks();
        if (p_ < t_.size() && t_[p_] == c) {
            p_++;
            return true;
        }
        return false;
    }
    // Lowest precedence, grouping from the left: 10 - 4 - 3 is 3. Operands come from product(), so
    // * and / are done first.
    bool sum(double *v) {
        if (!product(v)) return false;
        for (;;) {
            double r;
            if (take('+')) {
                if (!product(&r)) return false;
                *v += r;
            } else if (take('-')) {
                if (!product(&r)) return false;
                *v -= r;
            } else {
                return true;
            }
        }
    }
    bool product(double *v) {
        if (!unary(v)) return false;
        for (;;) {
            double r;
            if (take('*')) {
                if (!unary(&r)) return false;
                *v *= r;
            } else if (take('/')) {
                if (!unary(&r)) return false;
                *v /= r;
            } else {
                return true;
            }
        }
    }
    bool unary(double *v) {
        // Signs and parentheses recurse through here, so the limit bounds the stack that a long
        // run of "(" or "-" can use. Returning without counting down is harmless, because a false
        // result ends the whole evaluation.
        if (++depth_ > 256) return false;
        bool ok;
        // A sign binds to the next operand only and may be repeated: --3 is 3, and -2*3 is (-2)*3.
        if (take('-')) {
            ok = unary(v);
            *v = -*v;
        } else if (take('+')) {
            ok = unary(v);
        } else if (take('(')) {
            ok = sum(v) && take(')');
        } else {
            ok = number(v);
        }
        depth_--;
        return ok;
    }
    bool number(double *v) {
        blanks();
        std::string_view rest = t_.substr(p_);
        // Matches without regard to case: setting bit 0x20 turns a capital letter into its small
        // one, so w must be given in lower case. A following name character rules the word out,
        // which keeps a metric called "info" from being read as infinity.
        auto word = [&](std::string_view w) {
            if (rest.size() < w.size() || (rest.size() > w.size() && is_metric_char(rest[w.size()]))) return false;
            for (size_t i = 0; i < w.size(); i++)
                if ((rest[i] | 0x20) != w[i]) return false;
            return true;
        };
        if (word("inf")) {
            *v = INFINITY;
            p_ += 3;
            return true;
        }
        if (word("nan")) {
            *v = NAN;
            p_ += 3;
            return true;
        }
        size_t i = 0;
        if (rest.size() > 2 && rest[0] == '0' && (rest[1] | 0x20) == 'x') {
            i = 2;
            while (i < rest.size() && isxdigit(static_cast<unsigned char>(rest[i]))) i++;
            // Needs at least one hex digit and allows at most 16 after the "0x", as many as an
            // unsigned 64-bit value holds. For 0x1f, i is 4 and the value 31.
            if (i == 2 || i > 18) return false;
            if (i < rest.size() && is_metric_char(rest[i])) return false;
            *v = static_cast<double>(std::strtoull(std::string(rest.substr(2, i - 2)).c_str(), nullptr, 16));
            p_ += i;
            return true;
        }
        // Counts digits on both sides of the point, so ".5" and "5." are numbers and "." alone is
        // not.
        size_t digits = 0;
        while (i < rest.size() && is_digit(rest[i])) i++, digits++;
        if (i < rest.size() && rest[i] == '.') {
            i++;
            while (i < rest.size() && is_digit(rest[i])) i++, digits++;
        }
        if (digits == 0) return false;
        if (i < rest.size() && (rest[i] | 0x20) == 'e') {
            size_t j = i + 1;
            if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) j++;
            size_t exp = j;
            while (j < rest.size() && is_digit(rest[j])) j++;
            // An "e" without digits after it fails the whole literal: "1e" is not read as 1.
            if (j == exp) return false;
            i = j;
        }
        if (i < rest.size() && is_metric_char(rest[i])) return false;  // 5m, 1x: not a number
        *v = std::strtod(std::string(rest.substr(0, i)).c_str(), nullptr);
        p_ += i;
        return true;
    }

    std::string_view t_;
    size_t p_ = 0;
    int depth_ = 0;
};

QueryCheck refused(const Refusal &r) {
    QueryCheck c;
    c.kind = QueryCheck::Kind::refused;
    c.error = refusal_error(r);
    return c;
}

}  // namespace

QueryCheck check_query(std::string_view text, bool lenient) {
    QueryCheck c;
    // Comes first: the Reader takes NUL for the end of the text, and the store's parser gets a C
    // string that would stop there, so both could accept a mere front part of the query.
    if (text.find('\0') != std::string_view::npos) return refused({Why::syntax, "NUL byte in the query"});
    // Before the query reading, which would take the digits of "1 + 2" for a metric name.
    if (Arithmetic(text).evaluate(&c.value)) {
        c.kind = QueryCheck::Kind::scalar;
        return c;
    }
    // Gives the store's parser a terminated string. It must live as long as end is used, since the
    // stop position is computed as a distance from its start.
    std::string copy(text);
    promql_query_t q;
    const char *end = nullptr;
    bool store_reads = parse_promql_end(copy.c_str(), &q, &end) == 0;

    Subset s;
    Refusal why{Why::syntax, ""};
    Reader reader(text);
    if (reader.read(&s, &why)) {
        // store_reads is tested first because q and end are not relied on after a failed parse.
        if (store_reads && same_reading(s, q, static_cast<size_t>(end - copy.c_str()))) {
            c.kind = QueryCheck::Kind::subset;
            c.selector = !s.agg && !s.func && !s.has_range;
            return c;
        }
        // Both readings may succeed and still differ; this replaces the empty reason, and in
        // lenient use it becomes the warning.
        why = {Why::syntax, "the query is not read as it is written"};
    }
    // Lenient use overrides the strict refusal only if the store's parser can read the text;
    // otherwise there is nothing to answer with.
    if (!lenient || !store_reads) return refused(why);
    c.kind = QueryCheck::Kind::subset;
    c.warning = refusal_warning(why);
    // Taken from q and not from s, because a refused strict reading may have filled s only in
    // part.
    c.selector = !q.agg && !q.func;
    return c;
}

// Builds on the strict check, so a refusal found there is returned with its own message; only
// accepted queries that are not plain selectors, such as sum(x) or 5, get the messages below.
QueryCheck check_selector(std::string_view text) {
    QueryCheck c = check_query(text, false);
    if (c.kind == QueryCheck::Kind::subset && !c.selector)
        return refused({Why::syntax, "a series selector is a metric name and label matchers only"});
    if (c.kind == QueryCheck::Kind::scalar)
        return refused({Why::syntax, "a series selector names series, not a number"});
    return c;
}

}  // namespace vs
