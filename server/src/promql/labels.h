// Label sets and label matchers of the query engine.
//
// A label set is a sorted array of name/value pairs with its hash computed
// once, when the set is made: sets are compared and looked up by hash (and
// compared pair by pair only when hashes meet), never re-read from text. A
// label with an empty value is no label: sets never hold one. A set holds
// its pairs in one allocation of its own (the sets the engine makes:
// results, groups), or reads a store's block of a series' pairs in place
// (Labels::Block), so that the store keeps no copies of its own pairs.
//
// A matcher compares one label's value (the empty text when the series has
// no such label); a regular expression is RE2's, fully anchored as
// Prometheus anchors its Go regexps ("^(?:re)$"), so matching takes time
// linear in the value whatever the pattern.
//
// Regular expressions are compiled once: the shapes dashboards use most (a
// literal, an alternation of literals, ".*", ".+", a literal prefix,
// suffix or infix beside ".*") are matched without RE2 at all, as
// Prometheus's FastRegexMatcher matches them, and every other pattern is
// compiled through one cache shared by all queries, bounded in count and in
// bytes. What a query compiles anew is charged to its RegexBudget: RE2's
// max_mem bounds each compilation by what is left of the query's bytes,
// and none starts after its deadline. A "." never matches a newline, as in
// Go (and in the shapes matched without RE2, any other byte matches it, as
// Go reads a byte that is not UTF-8 as U+FFFD).
#ifndef VORLUME_SERVER_PROMQL_LABELS_H
#define VORLUME_SERVER_PROMQL_LABELS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/go.h"

namespace re2 {
class RE2;
}

namespace vs::promql {

constexpr const char *kMetricName = kMetricNameLabel;

// One pair as views: of a set (valid while the set lives), or of texts a
// set is about to be made of (which the set copies).
struct Label {
    std::string_view name, value;
    bool operator==(const Label &o) const { return name == o.name && value == o.value; }
};

class Labels {
  public:
    // A store's block of one series' pairs, which a set may read in place:
    // count entries of four 16-bit numbers (a name's offset and length, its
    // value's offset and length; offsets from the block's start), sorted by
    // name, names distinct, none "__name__", no value empty; and the value
    // of __name__ beside them (empty: none).
    struct Block {
        const void *views;
        uint32_t count;
        std::string_view name;
    };

    Labels() = default;
    // Takes pairs in any order, copying their texts; drops empty values;
    // the last of two pairs with one name wins.
    explicit Labels(std::vector<Label> pairs);
    // Reads the block in place, copying nothing: whoever makes such a set
    // keeps the block and the name's text alive as long as it, and hands it
    // out only by reference (a copy of it owns its pairs, a move keeps
    // reading the block).
    explicit Labels(const Block &block);
    Labels(const Labels &o);
    Labels(Labels &&o) noexcept;
    Labels &operator=(const Labels &o);
    Labels &operator=(Labels &&o) noexcept;
    ~Labels() { release(); }

    // The pairs in order, each made as it is read.
    class Pairs {
      public:
        class iterator {
          public:
            iterator(const Labels *l, size_t i) : l_(l), i_(i) {}
            Label operator*() const { return l_->at(i_); }
            iterator &operator++() {
                i_++;
                return *this;
            }
            bool operator==(const iterator &o) const { return i_ == o.i_; }
            bool operator!=(const iterator &o) const { return i_ != o.i_; }

          private:
            const Labels *l_;
            size_t i_;
        };
        explicit Pairs(const Labels *l) : l_(l) {}
        iterator begin() const { return iterator(l_, 0); }
        iterator end() const { return iterator(l_, l_->size()); }
        size_t size() const { return l_->size(); }
        Label operator[](size_t i) const { return l_->at(i); }

      private:
        const Labels *l_;
    };
    Pairs pairs() const { return Pairs(this); }
    // The i-th pair (i below size()).
    Label at(size_t i) const {
        if (!block_) return static_cast<const Label *>(data_)[i];
        if (i == name_at_) return Label{kNameView, std::string_view(name_, name_len_)};
        return block_pair(i - (i > name_at_));
    }
    uint64_t hash() const { return hash_; }
    // The hash of a set is hash_pair over its pairs in order, from 0: a
    // subset's hash without making the subset.
    static uint64_t hash_pair(uint64_t h, const Label &l);
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    // The value of name, or the empty text.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const { return !get(name).empty(); }

    bool operator==(const Labels &o) const;
    bool operator!=(const Labels &o) const { return !(*this == o); }
    // Prometheus's order: pair by pair, names then values, shorter first.
    static int compare(const Labels &a, const Labels &b);

    // Copies with changes, each a new hashed set.
    Labels without_name() const;                                       // drops __name__
    Labels keep(const std::vector<std::string> &names) const;          // only these
    Labels drop(const std::vector<std::string> &names) const;          // all but these
    Labels with(std::string_view name, std::string_view value) const;  // set (empty: delete)

    // {a="1", b="2"} as Prometheus writes a set in its messages.
    std::string to_string() const;

  private:
    static constexpr std::string_view kNameView = kMetricNameLabel;
    static constexpr uint32_t kNoName = UINT32_MAX;
    // Pairs sorted, distinct and none empty already: copies their texts.
    static Labels of_sorted(const Label *pairs, size_t n);
    Label block_pair(size_t i) const {
        uint16_t v[4];
        std::memcpy(v, static_cast<const unsigned char *>(data_) + 8 * i, sizeof v);
        const char *base = static_cast<const char *>(data_);
        return Label{std::string_view(base + v[0], v[1]), std::string_view(base + v[2], v[3])};
    }
    void release();
    void finish();

    // Owned: count_ Labels, then their texts (each zero-terminated), one
    // allocation. Read in place: the block's views (block_ set).
    const void *data_ = nullptr;
    const char *name_ = nullptr;  // in place: __name__'s value
    uint32_t name_len_ = 0;
    uint32_t count_ = 0;          // pairs, __name__ among them
    uint32_t name_at_ = kNoName;  // in place: where __name__ stands among the pairs
    bool block_ = false;
    uint64_t hash_ = 0;
};

// A 64-bit hash of bytes (FNV-1a), the building block of every set hash.
uint64_t hash_bytes64(const void *data, size_t n, uint64_t seed);

enum class MatchOp { eq, neq, re, nre };

// What one query may spend on its matchers: at most kMaxRegexMatchers
// regular-expression matchers, compilations that begin before the
// deadline, and RE2 memory (programs and their match caches) of at most
// `bytes` for the patterns it compiles anew. Patterns the shared cache
// holds, and shapes matched without RE2, cost nothing. One per query and
// its thread.
class RegexBudget {
  public:
    // Prometheus has no such cap; 10,000 regexes already take it a second
    // and 650 MB of compiled programs.
    static constexpr size_t kMaxRegexMatchers = 10000;
    // What a query's new compilations may take unless the caller says.
    static constexpr size_t kDefaultBytes = size_t{256} << 20;

    explicit RegexBudget(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
        size_t bytes = kDefaultBytes)
        : deadline_(deadline), bytes_left_(bytes) {}

    // Counts one regex matcher; false with the refusal's text past the cap.
    bool count_matcher(std::string *error);
    bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }
    size_t bytes_left() const { return bytes_left_; }
    void spend(size_t bytes) { bytes_left_ = bytes > bytes_left_ ? 0 : bytes_left_ - bytes; }
    bool timed_out() const { return timed_out_; }
    void set_timed_out() { timed_out_ = true; }

  private:
    std::chrono::steady_clock::time_point deadline_;
    size_t bytes_left_;
    size_t matchers_ = 0;
    bool timed_out_ = false;
};

class Matcher {
  public:
    Matcher() = default;
    // False (with Go's regexp error text, or the budget's refusal) when a
    // regular expression does not compile. Without a budget a pattern
    // compiles within RE2's own bound alone.
    static bool make(MatchOp op, std::string name, std::string value, Matcher *out, std::string *error,
                     RegexBudget *budget = nullptr);

    MatchOp op() const { return op_; }
    const std::string &name() const { return name_; }
    const std::string &value() const { return value_; }
    bool matches(std::string_view v) const;
    // The literal values an = or a regex of literals alternated ("a|b|c")
    // selects; false when the matcher is neither or selects the empty value.
    bool literal_values(std::vector<std::string> *out) const;
    // Passes every value but the empty one and those with a newline (=~".+",
    // != ""): a series passes when it has the label, the newline aside.
    bool passes_any_label() const;
    // Reads RE2 to match (not one of the shapes matched without it).
    bool uses_re2() const { return re_ != nullptr; }
    std::string to_string() const;  // name="value", Prometheus's form

  private:
    // How a regular expression is matched: the first five never run RE2.
    enum class Shape : uint8_t { literal, set, any, some, affix, general };
    bool regex_matches(std::string_view v) const;

    MatchOp op_ = MatchOp::eq;
    Shape shape_ = Shape::literal;
    std::string name_, value_;
    std::vector<std::string> set_;         // Shape::set: the alternatives, sorted
    std::string prefix_, suffix_, infix_;  // Shape::affix; prefix_ also filters general
    std::shared_ptr<const re2::RE2> re_;   // Shape::general only
};

// RE2 for ^(?:pattern)$ from the shared cache, or null with Go's regexp
// error text in *error; with a budget, new compilations are charged to it.
std::shared_ptr<const re2::RE2> compile_anchored(const std::string &pattern, std::string *error,
                                                 RegexBudget *budget = nullptr);

// The shared cache's figures, for tests and the server's own counters.
struct RegexCacheFigures {
    size_t entries = 0, bytes = 0;
    uint64_t hits = 0, compilations = 0;
};
RegexCacheFigures regex_cache_figures();

// A series' labels pass every matcher.
bool matches_all(const std::vector<Matcher> &ms, const Labels &labels);

}  // namespace vs::promql

#endif
