// Label sets and label matchers of the query engine.
//
// A label set is a sorted array of name/value pairs with its hash computed
// once, when the set is made: sets are compared and looked up by hash (and
// compared pair by pair only when hashes meet), never re-read from text. A
// label with an empty value is no label: sets never hold one.
//
// A matcher compares one label's value (the empty text when the series has
// no such label); a regular expression is RE2's, fully anchored as
// Prometheus anchors its Go regexps ("^(?:re)$"), so matching takes time
// linear in the value whatever the pattern.
#ifndef VORLUME_SERVER_PROMQL_LABELS_H
#define VORLUME_SERVER_PROMQL_LABELS_H

#include <cstdint>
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

struct Label {
    std::string name, value;
    bool operator==(const Label &o) const { return name == o.name && value == o.value; }
};

class Labels {
  public:
    Labels() = default;
    // Takes pairs in any order; drops empty values; the last of two pairs
    // with one name wins.
    explicit Labels(std::vector<Label> pairs);

    const std::vector<Label> &pairs() const { return pairs_; }
    uint64_t hash() const { return hash_; }
    bool empty() const { return pairs_.empty(); }
    size_t size() const { return pairs_.size(); }
    // The value of name, or the empty text.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const { return !get(name).empty(); }

    bool operator==(const Labels &o) const { return hash_ == o.hash_ && pairs_ == o.pairs_; }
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
    void finish();
    std::vector<Label> pairs_;
    uint64_t hash_ = 0;
};

// A 64-bit hash of bytes (FNV-1a), the building block of every set hash.
uint64_t hash_bytes64(const void *data, size_t n, uint64_t seed);

enum class MatchOp { eq, neq, re, nre };

class Matcher {
  public:
    Matcher() = default;
    // False (with Go's regexp error text) when a regular expression does
    // not compile.
    static bool make(MatchOp op, std::string name, std::string value, Matcher *out, std::string *error);

    MatchOp op() const { return op_; }
    const std::string &name() const { return name_; }
    const std::string &value() const { return value_; }
    bool matches(std::string_view v) const;
    // The literal values an = or a regex of literals alternated ("a|b|c")
    // selects; false when the matcher is neither or selects the empty value.
    bool literal_values(std::vector<std::string> *out) const;
    std::string to_string() const;  // name="value", Prometheus's form

  private:
    MatchOp op_ = MatchOp::eq;
    std::string name_, value_;
    std::shared_ptr<const re2::RE2> re_;  // re and nre only
};

// RE2 for ^(?:pattern)$, or null with Go's regexp error text in *error.
std::shared_ptr<const re2::RE2> compile_anchored(const std::string &pattern, std::string *error);

// A series' labels pass every matcher.
bool matches_all(const std::vector<Matcher> &ms, const Labels &labels);

}  // namespace vs::promql

#endif
