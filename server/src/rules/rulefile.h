// Rule files: Prometheus's format, read with yaml-cpp and checked as
// `promtool check rules` checks them.
//
//   groups:
//   - name: host            # unique in its file
//     interval: 15s         # default: --rule-evaluation-interval
//     limit: 0              # most series (or alerts) a rule may give; 0: no limit
//     rules:
//     - record: job:up:sum  # or: alert: HostDown, with for, keep_firing_for, annotations
//       expr: sum by (job) (up)
//       labels: {team: ops}
//
// Any other key, a value of the wrong type, a name that is not a metric or
// label name, an expression the query engine refuses and a template that
// does not parse refuse the whole set of files, with the file, the line and
// column, and the reason ("rules.yml: 6:11: group "g", rule 1, "A": could
// not parse expression: ...").
#ifndef VORLUME_SERVER_RULES_RULEFILE_H
#define VORLUME_SERVER_RULES_RULEFILE_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vs::rules {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // sorted by name

struct RuleDef {
    bool alert = false;
    std::string name;  // the recorded metric, or the alert's name
    std::string expr;
    int64_t for_ms = 0;
    int64_t keep_firing_for_ms = 0;
    Pairs labels;
    Pairs annotations;
};

struct GroupDef {
    std::string file;  // as the glob named it
    std::string name;
    int64_t interval_ms = 60000;
    int64_t limit = 0;
    std::vector<RuleDef> rules;
};

// The query engine's reading of an expression: "" when it takes it, its
// parse error otherwise.
using ExprCheck = std::function<std::string(const std::string &expr)>;

// Reads every file the patterns name (globs as rule_files takes them; a
// pattern without wildcards must name a readable file), in order. False
// with one line naming the file, line and reason on the first fault.
bool load_rule_files(const std::vector<std::string> &patterns, int64_t default_interval_ms, const ExprCheck &check,
                     std::vector<GroupDef> *groups, std::string *error);

// Reads one file's text (for the tests), as load_rule_files would.
bool parse_rule_text(const std::string &file, const std::string &text, int64_t default_interval_ms,
                     const ExprCheck &check, std::vector<GroupDef> *groups, std::string *error);

}  // namespace vs::rules

#endif
