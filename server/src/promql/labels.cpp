// Label sets and matchers; see labels.h.
#include "promql/labels.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/texts.h"

namespace vs::promql {

uint64_t hash_bytes64(const void *data, size_t n, uint64_t seed) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = seed ^ 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

Labels::Labels(std::vector<Label> pairs) : pairs_(std::move(pairs)) {
    std::stable_sort(pairs_.begin(), pairs_.end(), [](const Label &a, const Label &b) { return a.name < b.name; });
    // Of two pairs with one name the later wins; empty values are no labels.
    size_t w = 0;
    for (size_t i = 0; i < pairs_.size(); i++) {
        if (i + 1 < pairs_.size() && pairs_[i + 1].name == pairs_[i].name) continue;
        if (pairs_[i].value.empty()) continue;
        if (w != i) pairs_[w] = std::move(pairs_[i]);
        w++;
    }
    pairs_.resize(w);
    finish();
}

void Labels::finish() {
    uint64_t h = 0;
    for (const Label &l : pairs_) {
        h = hash_bytes64(l.name.data(), l.name.size(), h);
        h = hash_bytes64("\xff", 1, h);
        h = hash_bytes64(l.value.data(), l.value.size(), h);
        h = hash_bytes64("\xfe", 1, h);
    }
    hash_ = h;
}

std::string_view Labels::get(std::string_view name) const {
    for (const Label &l : pairs_)
        if (l.name == name) return l.value;
    return {};
}

int Labels::compare(const Labels &a, const Labels &b) {
    size_t n = std::min(a.pairs_.size(), b.pairs_.size());
    for (size_t i = 0; i < n; i++) {
        if (int c = a.pairs_[i].name.compare(b.pairs_[i].name)) return c < 0 ? -1 : 1;
        if (int c = a.pairs_[i].value.compare(b.pairs_[i].value)) return c < 0 ? -1 : 1;
    }
    return a.pairs_.size() < b.pairs_.size() ? -1 : a.pairs_.size() > b.pairs_.size() ? 1 : 0;
}

Labels Labels::without_name() const {
    Labels out;
    for (const Label &l : pairs_)
        if (l.name != kMetricName) out.pairs_.push_back(l);
    if (out.pairs_.size() == pairs_.size()) return *this;
    out.finish();
    return out;
}

Labels Labels::keep(const std::vector<std::string> &names) const {
    Labels out;
    for (const Label &l : pairs_)
        if (std::find(names.begin(), names.end(), l.name) != names.end()) out.pairs_.push_back(l);
    out.finish();
    return out;
}

Labels Labels::drop(const std::vector<std::string> &names) const {
    Labels out;
    for (const Label &l : pairs_)
        if (std::find(names.begin(), names.end(), l.name) == names.end()) out.pairs_.push_back(l);
    out.finish();
    return out;
}

Labels Labels::with(std::string_view name, std::string_view value) const {
    Labels out;
    bool done = false;
    for (const Label &l : pairs_) {
        if (!done && l.name >= name) {
            done = true;
            if (!value.empty()) out.pairs_.push_back(Label{std::string(name), std::string(value)});
            if (l.name == name) continue;
        }
        out.pairs_.push_back(l);
    }
    if (!done && !value.empty()) out.pairs_.push_back(Label{std::string(name), std::string(value)});
    out.finish();
    return out;
}

std::string Labels::to_string() const {
    std::string s = "{";
    for (size_t i = 0; i < pairs_.size(); i++) {
        if (i) s += ", ";
        s += pairs_[i].name;
        s += '=';
        s += go_quote(pairs_[i].value);
    }
    return s + "}";
}

namespace {

// Go's regexp/syntax error texts for RE2's error codes: RE2 is the parent
// of Go's regexp package, and the two name the same failures.
const char *go_regexp_error(RE2::ErrorCode code) {
    switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    default: return "invalid regular expression";
    }
}

bool is_meta(char c) {
    switch (c) {
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '\\': return true;
    default: return false;
    }
}

}  // namespace

std::shared_ptr<const re2::RE2> compile_anchored(const std::string &pattern, std::string *error) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    auto re = std::make_shared<const RE2>("^(?:" + pattern + ")$", options);
    if (!re->ok()) {
        if (error)
            *error = std::string("error parsing regexp: ") + go_regexp_error(re->error_code()) + ": `" +
                     re->error_arg() + "`";
        return nullptr;
    }
    return re;
}

bool Matcher::make(MatchOp op, std::string name, std::string value, Matcher *out, std::string *error) {
    out->op_ = op;
    out->name_ = std::move(name);
    out->value_ = std::move(value);
    out->re_.reset();
    if (op == MatchOp::re || op == MatchOp::nre) {
        out->re_ = compile_anchored(out->value_, error);
        if (!out->re_) return false;
    }
    return true;
}

bool Matcher::matches(std::string_view v) const {
    switch (op_) {
    case MatchOp::eq: return v == value_;
    case MatchOp::neq: return v != value_;
    case MatchOp::re: return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), *re_);
    case MatchOp::nre: return !RE2::FullMatch(re2::StringPiece(v.data(), v.size()), *re_);
    }
    return false;
}

bool Matcher::literal_values(std::vector<std::string> *out) const {
    out->clear();
    if (op_ == MatchOp::eq) {
        if (value_.empty()) return false;
        out->push_back(value_);
        return true;
    }
    if (op_ != MatchOp::re) return false;
    for (char c : value_)
        if (is_meta(c)) return false;
    size_t start = 0;
    for (;;) {
        size_t bar = value_.find('|', start);
        std::string part = value_.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (part.empty()) return false;  // an empty alternative selects series without the label
        out->push_back(std::move(part));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return true;
}

std::string Matcher::to_string() const {
    static const char *const ops[] = {"=", "!=", "=~", "!~"};
    return name_ + ops[static_cast<int>(op_)] + go_quote(value_);
}

bool matches_all(const std::vector<Matcher> &ms, const Labels &labels) {
    for (const Matcher &m : ms)
        if (!m.matches(labels.get(m.name()))) return false;
    return true;
}

}  // namespace vs::promql
