// Label sets and matchers; see labels.h.
#include "promql/labels.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/texts.h"

namespace vs::promql {

// Builds immutable-looking sorted label sets with a stored hash, and matchers that test one
// label's value each. New owned sets come out of of_sorted, which trusts its caller for order,
// distinct names and non-empty values; finish then stores the hash that equality checks first.
// Matcher::make picks a cheap shape for a regular expression where it can, and otherwise goes
// through compile_anchored, which asks the shared cache before it touches the query's budget.
// Matching later reads what make stored, so a matcher has to be made before it is used. The cache
// is shared between threads under its mutex; a budget has no lock.
uint64_t hash_bytes64(const void *data, size_t n, uint64_t seed) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Seed 0 gives plain FNV-1a. hash_pair passes each result in as the next seed, so the basis is
    // mixed in again at every link: a chained hash is not the hash of the joined bytes.
    uint64_t h = seed ^ 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

Labels::Labels(std::vector<Label> pairs) {
    // The sort has to be stable: equal names keep their input order, and the loop below relies on
    // that to keep the last one.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Label &a, const Label &b) { return a.name < b.name; });
    // Of two pairs with one name the later wins; empty values are no labels.
    size_t w = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        // This test comes before the empty one, so a later empty value deletes an earlier pair:
        // a="1" then a="" leaves no a at all. Since w never passes i, packing in place overwrites
        // no pair still to be read.
        if (i + 1 < pairs.size() && pairs[i + 1].name == pairs[i].name) continue;
        if (pairs[i].value.empty()) continue;
        pairs[w++] = pairs[i];
    }
    *this = of_sorted(pairs.data(), w);
}

Labels::Labels(const Block &block)
    : data_(block.views),
      name_(block.name.data()),
      name_len_(static_cast<uint32_t>(block.name.size())),
      count_(block.count),
      block_(true) {
    // The name is not in the block, so its place among the sorted pairs is worked out here. With
    // block names "A" and "job", "A" sorts before "__name__": name_at_ is 1 and count_ becomes 3,
    // and at(2) reads block entry 1. Both fields must be set before finish, which walks the pairs
    // through at().
    if (!block.name.empty()) {
        uint32_t at = 0;
        while (at < block.count && block_pair(at).name < kNameView) at++;
        name_at_ = at;
        count_++;
    }
    finish();
}

Labels Labels::of_sorted(const Label *pairs, size_t n) {
    Labels out;
    if (n == 0) return out;
    // One allocation holds the Label array first, where operator new's alignment suits it, then
    // the texts, which need none. The 2 extra bytes a pair are the zero terminators. For a="1" the
    // texts take 1 + 1 + 2 = 4 bytes.
    size_t bytes = n * sizeof(Label);
    for (size_t i = 0; i < n; i++) bytes += pairs[i].name.size() + pairs[i].value.size() + 2;
    char *block = static_cast<char *>(::operator new(bytes));
    Label *refs = reinterpret_cast<Label *>(block);
    char *text = block + n * sizeof(Label);
    auto copy = [&text](std::string_view v) {
        std::memcpy(text, v.data(), v.size());
        text[v.size()] = '\0';
        std::string_view at(text, v.size());
        text += v.size() + 1;
        return at;
    };
    for (size_t i = 0; i < n; i++) {
        std::string_view name = copy(pairs[i].name);
        // The name is copied in a statement of its own so that it lies before its value. The views
        // point into this allocation, not into the Labels object, so a move of the set leaves them
        // valid.
        new (refs + i) Label{name, copy(pairs[i].value)};
    }
    out.data_ = block;
    out.count_ = static_cast<uint32_t>(n);
    out.finish();
    return out;
}

Labels::Labels(const Labels &o) : Labels() {
    // An owned set already has its pairs as a Label array, which of_sorted can read directly.
    if (!o.block_) {
        *this = of_sorted(static_cast<const Label *>(o.data_), o.count_);
        return;
    }
    // A block has no Label array to hand over, so its pairs are first gathered as views. The copy
    // owns its texts and no longer depends on the block.
    std::vector<Label> pairs;
    pairs.reserve(o.count_);
    for (const Label &l : o.pairs()) pairs.push_back(l);
    *this = of_sorted(pairs.data(), pairs.size());
}

Labels::Labels(Labels &&o) noexcept
    : data_(o.data_),
      name_(o.name_),
      name_len_(o.name_len_),
      count_(o.count_),
      name_at_(o.name_at_),
      block_(o.block_),
      hash_(o.hash_) {
    // The source turns into an empty set: with data_ null its destructor frees nothing, and hash 0
    // is what finish gives for no pairs, so it equals a default set. Its old name_ and name_at_
    // may stay, as they are read only while block_ is set.
    o.data_ = nullptr;
    o.count_ = 0;
    o.block_ = false;
    o.hash_ = 0;
}

Labels &Labels::operator=(const Labels &o) {
    // The copy is complete before the move assignment releases the old pairs, so a failed
    // allocation leaves this set as it was.
    if (this != &o) *this = Labels(o);
    return *this;
}

Labels &Labels::operator=(Labels &&o) noexcept {
    if (this == &o) return *this;
    // The old allocation must go before data_ and block_ are overwritten, since release decides by
    // them whether there is anything to free.
    release();
    data_ = o.data_;
    name_ = o.name_;
    name_len_ = o.name_len_;
    count_ = o.count_;
    name_at_ = o.name_at_;
    block_ = o.block_;
    hash_ = o.hash_;
    o.data_ = nullptr;
    o.count_ = 0;
    o.block_ = false;
    o.hash_ = 0;
    return *this;
}

void Labels::release() {
    // A block belongs to its store and is never freed here. Labels hold only views, so the array
    // needs no destructor calls before the memory goes.
    if (!block_ && data_) ::operator delete(const_cast<void *>(data_));
    data_ = nullptr;
}

// The bytes 0xff and 0xfe mark the ends of name and value, so name "ab" with value "c" and name
// "a" with value "bc" feed different sequences. Neither byte occurs in valid UTF-8. Callers that
// hash a subset pair by pair must go in the set's order to get the same number.
uint64_t Labels::hash_pair(uint64_t h, const Label &l) {
    h = hash_bytes64(l.name.data(), l.name.size(), h);
    h = hash_bytes64("\xff", 1, h);
    h = hash_bytes64(l.value.data(), l.value.size(), h);
    return hash_bytes64("\xfe", 1, h);
}

// Has to be the last step of making a set, because pairs() depends on the other fields. A set read
// in place and an owned set with the same pairs get the same hash.
void Labels::finish() {
    uint64_t h = 0;
    for (const Label &l : pairs()) h = hash_pair(h, l);
    hash_ = h;
}

std::string_view Labels::get(std::string_view name) const {
    // Without this the scan would find the name as well; here it is answered without decoding
    // entries. A block with no name gives a view of length 0, the same answer as a missing label.
    if (block_ && name == kNameView) return std::string_view(name_, name_len_);
    for (const Label &l : pairs())
        if (l.name == name) return l.value;
    return {};
}

bool Labels::operator==(const Labels &o) const {
    // Different hashes settle the matter at once. Equal hashes do not, so the pairs are still
    // compared and a collision cannot make two different sets equal.
    if (hash_ != o.hash_ || count_ != o.count_) return false;
    for (size_t i = 0; i < count_; i++)
        if (!(at(i) == o.at(i))) return false;
    return true;
}

// The first difference decides, and size counts only when one set is a prefix of the other:
// {a="1", b="2"} sorts before {a="2"}, but after {a="1"}. Hashes play no part in the order.
int Labels::compare(const Labels &a, const Labels &b) {
    size_t n = std::min(a.count_, b.count_);
    for (size_t i = 0; i < n; i++) {
        const Label x = a.at(i), y = b.at(i);
        if (int c = x.name.compare(y.name)) return c < 0 ? -1 : 1;
        if (int c = x.value.compare(y.value)) return c < 0 ? -1 : 1;
    }
    return a.count_ < b.count_ ? -1 : a.count_ > b.count_ ? 1 : 0;
}

namespace {

// The pairs of a set that pass keep(name), as views of it.
template <class F>
std::vector<Label> picked(const Labels &l, F keep) {
    // Pairs are taken in the set's order, so the result meets of_sorted's conditions without
    // another sort. The views are valid only while l is.
    std::vector<Label> out;
    out.reserve(l.size());
    for (const Label &p : l.pairs())
        if (keep(p.name)) out.push_back(p);
    return out;
}

}  // namespace

Labels Labels::without_name() const {
    if (!has(kMetricName)) return *this;
    std::vector<Label> out = picked(*this, [](std::string_view n) { return n != kNameView; });
    return of_sorted(out.data(), out.size());
}

// Names the set lacks are ignored, and an empty list gives the empty set. Each pair searches the
// list from its start, so the cost grows with pairs times names.
Labels Labels::keep(const std::vector<std::string> &names) const {
    std::vector<Label> out = picked(
        *this, [&names](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); });
    return of_sorted(out.data(), out.size());
}

// The metric name gets no special treatment: it stays unless "__name__" is in the list.
Labels Labels::drop(const std::vector<std::string> &names) const {
    std::vector<Label> out = picked(
        *this, [&names](std::string_view n) { return std::find(names.begin(), names.end(), n) == names.end(); });
    return of_sorted(out.data(), out.size());
}

Labels Labels::with(std::string_view name, std::string_view value) const {
    std::vector<Label> out;
    out.reserve(count_ + 1);
    bool done = false;
    for (const Label &l : pairs()) {
        // The first name not below the new one marks its place. On {a="1", c="3"}, setting b
        // inserts before c; setting c pushes the new pair and skips the old; setting c to the
        // empty text only skips the old.
        if (!done && l.name >= name) {
            done = true;
            if (!value.empty()) out.push_back(Label{name, value});
            if (l.name == name) continue;
        }
        out.push_back(l);
    }
    // Reached with done false when every name sorts before the new one, or the set is empty: the
    // pair goes last.
    if (!done && !value.empty()) out.push_back(Label{name, value});
    return of_sorted(out.data(), out.size());
}

std::string Labels::to_string() const {
    std::string s = "{";
    for (size_t i = 0; i < count_; i++) {
        const Label l = at(i);
        if (i) s += ", ";
        s += l.name;
        s += '=';
        s += go_quote(l.value);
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

// '|' is left out so that make can tell an alternation of literals from a pattern that needs more;
// plain() rejects it separately.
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

bool plain(std::string_view s) {
    for (char c : s)
        if (is_meta(c) || c == '|') return false;
    return true;
}

bool has_newline(std::string_view s) { return s.find('\n') != std::string_view::npos; }

bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// ------------------------------------------------------------ the cache

// RE2's memory bound for one compilation (its program and match caches):
// patterns Go compiles in a few instructions but RE2 expands to a program of
// millions (\p{L}{1000}) still compile; anything larger would cost more
// than Prometheus itself spends on a regex.
constexpr int64_t kMaxMemPerRegex = int64_t{32} << 20;
// Below this much left in a query's budget no compilation is begun.
constexpr size_t kMinCompileBytes = size_t{64} << 10;

// What a compiled pattern holds: its program and parsed form, measured at
// up to 32 bytes an instruction of RE2's (the heap's peak per pattern when
// thousands compile), and the texts of the pattern.
size_t program_bytes(const RE2 &re) {
    // ProgramSize is -1 for a pattern that did not compile, hence the floor at 0. A program of 100
    // instructions from a 20-byte pattern counts as 3200 + 40 + 1024 = 4264 bytes.
    return 32 * static_cast<size_t>(std::max(re.ProgramSize(), 0)) + 2 * re.pattern().size() + 1024;
}

// The compiled patterns every query shares, least recently used evicted
// first. Bounded by count and by program bytes (each entry's match caches
// are bounded by RE2's max_mem); compilation happens outside the lock, so
// one slow pattern never holds up the others' lookups.
class RegexCache {
  public:
    static constexpr size_t kMaxEntries = 2048;
    static constexpr size_t kMaxBytes = size_t{64} << 20;

    std::shared_ptr<const RE2> find(const std::string &anchored) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = map_.find(anchored);
        if (it == map_.end()) return nullptr;
        // splice relinks the node without moving it, so the iterators and key views in map_ stay
        // valid. The returned pointer shares ownership: eviction does not take a pattern from a
        // query that is using it.
        lru_.splice(lru_.begin(), lru_, it->second);
        hits_++;
        return it->second->re;
    }
    void put(const std::string &anchored, std::shared_ptr<const RE2> re, size_t bytes) {
        std::lock_guard<std::mutex> lock(mu_);
        compilations_++;
        // Two threads may compile one pattern at the same time; the second finds the key present
        // and keeps its own RE2, though its compilation is counted. A pattern above 16 MiB is not
        // stored, so that one entry cannot push out most of the others.
        if (bytes > kMaxBytes / 4 || map_.count(anchored)) return;
        // Ends at the latest with an empty list, where an entry of at most 16 MiB always fits.
        // With 60 MiB held and 10 MiB coming, the oldest go until at most 54 MiB remain.
        while (!lru_.empty() && (lru_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes)) {
            bytes_ -= lru_.back().bytes;
            // Must come before pop_back: the map's key is a view of the text inside that entry.
            map_.erase(lru_.back().key);
            lru_.pop_back();
        }
        lru_.push_front(Entry{anchored, std::move(re), bytes});
        // The key must view the entry's own string, not the caller's, which may be gone after the
        // call.
        map_.emplace(lru_.front().key, lru_.begin());
        bytes_ += bytes;
    }
    RegexCacheFigures figures() {
        std::lock_guard<std::mutex> lock(mu_);
        return RegexCacheFigures{lru_.size(), bytes_, hits_, compilations_};
    }

  private:
    struct Entry {
        std::string key;
        std::shared_ptr<const RE2> re;
        size_t bytes;
    };
    std::mutex mu_;
    std::list<Entry> lru_;                                                  // newest first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> map_;  // keys are the entries' own
    size_t bytes_ = 0;
    uint64_t hits_ = 0, compilations_ = 0;
};

RegexCache &shared_cache() {
    static RegexCache *cache = new RegexCache();  // never destroyed: queries may outlive exit's destructors
    return *cache;
}

}  // namespace

bool RegexBudget::count_matcher(std::string *error) {
    // The 10,000th matcher passes and the next is refused. make counts before it looks at the
    // shape, so regexes matched without RE2 use up this limit too.
    if (++matchers_ <= kMaxRegexMatchers) return true;
    if (error)
        *error = "too many regular-expression matchers in one query (the limit is " +
                 std::to_string(kMaxRegexMatchers) + ")";
    return false;
}

RegexCacheFigures regex_cache_figures() { return shared_cache().figures(); }

std::shared_ptr<const re2::RE2> compile_anchored(const std::string &pattern, std::string *error,
                                                 RegexBudget *budget) {
    // The group keeps the anchors around the whole pattern: "a|b" becomes "^(?:a|b)$", while
    // "^a|b$" would accept "ax".
    const std::string anchored = "^(?:" + pattern + ")$";
    // A hit comes before the budget checks, so a cached pattern is served even past the deadline
    // or with no bytes left.
    if (auto re = shared_cache().find(anchored)) return re;
    int64_t max_mem = kMaxMemPerRegex;
    if (budget) {
        if (budget->expired()) {
            // The flag lets the caller tell a timeout from a bad pattern, as both come back as
            // null.
            budget->set_timed_out();
            if (error) *error = "query timed out while compiling its regular expressions";
            return nullptr;
        }
        if (budget->bytes_left() < kMinCompileBytes) {
            if (error) *error = "the query's regular expressions need more memory than a query may take";
            return nullptr;
        }
        max_mem = std::min<int64_t>(max_mem, static_cast<int64_t>(budget->bytes_left()));
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(max_mem);
    auto re = std::make_shared<const RE2>(anchored, options);
    if (!re->ok()) {
        if (!error) return nullptr;
        // Too large under a lowered limit is put down to the query's budget; too large at the full
        // 32 MiB is put down to the pattern itself.
        if (re->error_code() == RE2::ErrorPatternTooLarge && max_mem < kMaxMemPerRegex)
            *error = "the query's regular expressions need more memory than a query may take";
        else if (re->error_code() == RE2::ErrorPatternTooLarge)
            *error = "error parsing regexp: expression too large";
        else
            *error = std::string("error parsing regexp: ") + go_regexp_error(re->error_code()) + ": `" +
                     re->error_arg() + "`";
        return nullptr;
    }
    const size_t bytes = program_bytes(*re);
    // Charges the estimate for the finished program, not the limit it was given. A failed
    // compilation charges nothing and is not cached, so it is tried anew each time.
    if (budget) budget->spend(bytes);
    shared_cache().put(anchored, re, bytes);
    return re;
}

bool Matcher::make(MatchOp op, std::string name, std::string value, Matcher *out, std::string *error,
                   RegexBudget *budget) {
    // Every field is set again, so a reused matcher keeps nothing of its last pattern. After a
    // false return out must not be matched with: it may have the general shape and no RE2.
    out->op_ = op;
    out->name_ = std::move(name);
    out->value_ = std::move(value);
    out->re_.reset();
    out->set_.clear();
    out->prefix_.clear();
    out->suffix_.clear();
    out->infix_.clear();
    out->shape_ = Shape::literal;
    if (op != MatchOp::re && op != MatchOp::nre) return true;
    if (budget && !budget->count_matcher(error)) return false;
    // Reads the stored text, because value has been moved from.
    const std::string &p = out->value_;
    const std::string_view v = p;
    // The shapes matched without RE2; a pattern that is not UTF-8 goes to
    // RE2 for Go's error.
    if (utf8_valid(v)) {
        if (plain(v)) return true;
        bool literals = true;
        for (char c : v) literals = literals && !is_meta(c);
        if (literals) {
            out->shape_ = Shape::set;
            // An empty alternative is kept: "b|a|" gives "", "a", "b" after sorting, and so also
            // matches a series without the label. The sort is what binary_search needs later.
            size_t start = 0;
            for (;;) {
                size_t bar = p.find('|', start);
                out->set_.push_back(p.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
                if (bar == std::string::npos) break;
                start = bar + 1;
            }
            std::sort(out->set_.begin(), out->set_.end());
            return true;
        }
        if (v == ".*" || v == ".+") {
            out->shape_ = v == ".*" ? Shape::any : Shape::some;
            return true;
        }
        const bool lead = v.size() > 2 && v.substr(0, 2) == ".*";
        // In "a\.*" the dot is escaped and the star repeats a literal dot, so this is no trailing
        // ".*" and the pattern goes on to RE2.
        const bool trail = v.size() > 2 && v.substr(v.size() - 2) == ".*" && v[v.size() - 3] != '\\';
        // An infix match refuses any value with a newline, so an infix that itself holds one could
        // never match; such a pattern is left to RE2. Prefixes and suffixes need no such test,
        // since only the rest of the value is searched for newlines.
        if (lead && trail && v.size() > 4 && plain(v.substr(2, v.size() - 4)) &&
            !has_newline(v.substr(2, v.size() - 4))) {
            out->shape_ = Shape::affix;
            out->infix_ = p.substr(2, p.size() - 4);
            return true;
        }
        if (lead && !trail && plain(v.substr(2))) {
            out->shape_ = Shape::affix;
            out->suffix_ = p.substr(2);
            return true;
        }
        if (trail && !lead && plain(v.substr(0, v.size() - 2))) {
            out->shape_ = Shape::affix;
            out->prefix_ = p.substr(0, p.size() - 2);
            return true;
        }
    }
    out->shape_ = Shape::general;
    out->re_ = compile_anchored(p, error, budget);
    if (!out->re_) return false;
    // A literal run at the start, outside any alternation, must begin every
    // match (less its last character when a repetition follows it).
    if (p.find('|') == std::string::npos) {
        // "foo[0-9]" gives "foo"; "abc+d" gives "ab", as the filter stays one character short of
        // the repetition. For "é*" dropping one byte would split the character, so the loop below
        // backs up to its start and the prefix is empty.
        size_t run = 0;
        while (run < p.size() && !is_meta(p[run])) run++;
        if (run < p.size() && is_quantifier(p[run]) && run > 0) run--;
        while (run > 0 && (static_cast<unsigned char>(p[run]) & 0xC0) == 0x80) run--;  // whole characters
        out->prefix_ = p.substr(0, run);
    }
    return true;
}

bool Matcher::regex_matches(std::string_view v) const {
    switch (shape_) {
    case Shape::literal: return v == value_;
    case Shape::set: return std::binary_search(set_.begin(), set_.end(), v);
    case Shape::any: return !has_newline(v);
    case Shape::some: return !v.empty() && !has_newline(v);
    case Shape::affix:
        // make fills exactly one of the three texts for this shape, so the first non-empty one
        // tells which form it is. The newline test covers the part ".*" stands for: "foo.*"
        // refuses "foo" followed by a newline.
        if (!prefix_.empty())
            return v.size() >= prefix_.size() && v.substr(0, prefix_.size()) == prefix_ &&
                   !has_newline(v.substr(prefix_.size()));
        if (!suffix_.empty())
            return v.size() >= suffix_.size() && v.substr(v.size() - suffix_.size()) == suffix_ &&
                   !has_newline(v.substr(0, v.size() - suffix_.size()));
        return !has_newline(v) && v.find(infix_) != std::string_view::npos;
    case Shape::general:
        // A cheap test that spares an RE2 run for values that cannot match; an empty prefix lets
        // every value through to RE2.
        if (v.size() < prefix_.size() || v.substr(0, prefix_.size()) != prefix_) return false;
        return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), *re_);
    }
    return false;
}

bool Matcher::matches(std::string_view v) const {
    switch (op_) {
    case MatchOp::eq: return v == value_;
    case MatchOp::neq: return v != value_;
    case MatchOp::re: return regex_matches(v);
    // An exact negation, so !~"a" passes the empty text of a missing label, and !~".*" passes a
    // value with a newline.
    case MatchOp::nre: return !regex_matches(v);
    }
    return false;
}

bool Matcher::literal_values(std::vector<std::string> *out) const {
    out->clear();
    if (op_ == MatchOp::eq || (op_ == MatchOp::re && shape_ == Shape::literal)) {
        // The empty value also selects series that lack the label, which a list of values to look
        // up cannot express.
        if (value_.empty()) return false;
        out->push_back(value_);
        return true;
    }
    if (op_ != MatchOp::re || shape_ != Shape::set) return false;
    // An empty alternative selects series without the label.
    if (std::find(set_.begin(), set_.end(), std::string()) != set_.end()) return false;
    *out = set_;
    // unique removes only neighbours, which is enough as set_ is sorted: =~"b|a|b" gives "a", "b".
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return true;
}

bool Matcher::passes_any_label() const {
    return (op_ == MatchOp::neq && value_.empty()) || (op_ == MatchOp::re && shape_ == Shape::some);
}

std::string Matcher::to_string() const {
    // Indexed by the operator's number, so the order must follow MatchOp's.
    static const char *const ops[] = {"=", "!=", "=~", "!~"};
    return name_ + ops[static_cast<int>(op_)] + go_quote(value_);
}

// A missing label is tested as the empty text, so x!="a" passes a series without x. An empty list
// of matchers passes every series.
bool matches_all(const std::vector<Matcher> &ms, const Labels &labels) {
    for (const Matcher &m : ms)
        if (!m.matches(labels.get(m.name()))) return false;
    return true;
}

}  // namespace vs::promql
