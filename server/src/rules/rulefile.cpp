// Reading and checking rule files.
#include "rules/rulefile.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/platform.h"
#include "base/go.h"
#include "rules/template.h"

namespace vs::rules {

namespace {

// Turns the YAML text of rule files into checked group and rule definitions. load_rule_files()
// expands the patterns and hands each file's text to parse_rule_text(), which loads the YAML and
// lets read_groups() and read_rule() walk it. The helpers below them report a problem by throwing
// a Fault that already carries the position, so the walk needs no error returns; parse_rule_text()
// catches it and adds the file's name. The first fault ends the load, and the caller's groups are
// replaced only when every file has passed.
struct Fault {
    std::string message;
};

std::string position(const YAML::Node &node) {
    YAML::Mark m = node.Mark();
    return std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1) + ": ";
}

[[noreturn]] void fault(const YAML::Node &node, const std::string &message) {
    throw Fault{position(node) + message};
}

// Each scalar is named !!str, numbers and booleans too, since the node's type alone does not tell
// them apart.
const char *yaml_kind(const YAML::Node &node) {
    switch (node.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Scalar: return "!!str";
    default: return "!!null";
    }
}

// An absent or null node reads as "", so callers treat a key without a value like a missing one. A
// list or map is a fault, with what naming the expected type.
std::string scalar(const YAML::Node &node, const char *what) {
    if (!node || node.IsNull()) return "";
    if (!node.IsScalar()) fault(node, std::string("cannot unmarshal ") + yaml_kind(node) + " into " + what);
    return node.Scalar();
}

// The keys of a mapping, each once and each one of `known`.
void check_keys(const YAML::Node &map, std::initializer_list<const char *> known, const char *where) {
    std::set<std::string> seen;
    for (const auto &kv : map) {
        // A key that is itself a list or map becomes "?", which is none of the known names and so
        // ends in a fault.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
        if (!seen.insert(key).second) fault(kv.first, "mapping key \"" + key + "\" already defined");
        bool ok = false;
        for (const char *k : known) ok = ok || key == k;
        if (!ok) fault(kv.first, "field " + key + " not found in " + where);
    }
}

// Absent and null give an empty list. Repeated names are refused before sorting, so the result has
// each name once and in order, as Pairs promises.
Pairs string_map(const YAML::Node &node, const char *what) {
    Pairs out;
    if (!node || node.IsNull()) return out;
    if (!node.IsMap()) fault(node, std::string("cannot unmarshal ") + yaml_kind(node) + " into " + what);
    std::set<std::string> seen;
    for (const auto &kv : node) {
        std::string key = scalar(kv.first, "a name");
        if (!seen.insert(key).second) fault(kv.first, "mapping key \"" + key + "\" already defined");
        out.emplace_back(key, scalar(kv.second, "a string"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// An empty text reaches the parser as it is, so callers leave out absent and null nodes first and
// keep their default for them.
int64_t duration(const YAML::Node &node) {
    std::string text = scalar(node, "a duration");
    int64_t ms = 0;
    std::string error;
    if (!go_parse_model_duration(text, &ms, &error)) fault(node, error);
    return ms;
}

// The node of key in map, for its position; the map itself when absent.
YAML::Node at(const YAML::Node &map, const char *key) {
    // An absent key gives an undefined node, which has no place in the file to report.
    YAML::Node n = map[key];
    return n.IsDefined() ? n : map;
}

// Checks run from the rule's shape to its content: keys, then name, expression, durations, labels
// and last the templates. The first problem throws, so later steps can rely on what earlier ones
// checked, such as exactly one of record and alert being set.
RuleDef read_rule(const YAML::Node &node, const std::string &group, size_t index, const ExprCheck &check) {
    if (!node.IsMap()) fault(node, std::string("cannot unmarshal ") + yaml_kind(node) + " into a rule");
    check_keys(node, {"record", "alert", "expr", "for", "keep_firing_for", "labels", "annotations"}, "a rule");
    RuleDef r;
    std::string record = node["record"] ? scalar(node["record"], "a string") : "";
    std::string alert = node["alert"] ? scalar(node["alert"], "a string") : "";
    // The text decides, not the key's presence: an empty alert beside a filled record still makes
    // a recording rule.
    r.alert = !alert.empty();
    r.name = r.alert ? alert : record;
    // Captures r by reference and reads r.name when called, so the name must be set before the
    // first refusal. The index counts from 0 and the message from 1: index 0 is "rule 1".
    auto where = [&](const YAML::Node &n) {
        return position(n) + "group \"" + group + "\", rule " + std::to_string(index + 1) + ", \"" + r.name +
               "\": ";
    };
    auto refuse = [&](const YAML::Node &n, const std::string &why) { throw Fault{where(n) + why}; };
    if (!record.empty() && !alert.empty()) refuse(node["record"], "only one of 'record' and 'alert' must be set");
    if (record.empty() && alert.empty()) refuse(node, "one of 'record' or 'alert' must be set");
    r.expr = node["expr"] ? scalar(node["expr"], "a string") : "";
    if (r.expr.empty()) refuse(at(node, "expr"), "field 'expr' must be set in rule");
    // The check returns the reason, and an empty string means the expression was accepted.
    if (std::string why = check(r.expr); !why.empty()) refuse(node["expr"], "could not parse expression: " + why);
    if (node["for"] && !node["for"].IsNull()) r.for_ms = duration(node["for"]);
    if (node["keep_firing_for"] && !node["keep_firing_for"].IsNull())
        r.keep_firing_for_ms = duration(node["keep_firing_for"]);
    r.labels = string_map(node["labels"], "a map of labels");
    r.annotations = string_map(node["annotations"], "a map of annotations");
    // These fields make sense only for alerts. A key with a null value counts as not given and
    // passes. Only a recorded name must be a valid metric name, as it becomes the name of a
    // series; an alert's name is not held to that here.
    if (!r.alert) {
        if (node["annotations"] && !node["annotations"].IsNull())
            refuse(node["annotations"], "invalid field 'annotations' in recording rule");
        if (node["for"] && !node["for"].IsNull()) refuse(node["for"], "invalid field 'for' in recording rule");
        if (node["keep_firing_for"] && !node["keep_firing_for"].IsNull())
            refuse(node["keep_firing_for"], "invalid field 'keep_firing_for' in recording rule");
        if (!go_metric_name_valid(r.name)) refuse(node["record"], "invalid recording rule name: " + r.name);
    }
    for (const auto &[k, v] : r.labels) {
        // The metric name's own label is refused although its form is valid: a rule sets that name
        // through record, not through its labels.
        if (!go_label_name_valid(k) || k == kMetricNameLabel) refuse(node["labels"], "invalid label name: " + k);
        if (!utf8_valid(v)) refuse(node["labels"], "invalid label value: " + v);
    }
    for (const auto &[k, v] : r.annotations)
        if (!go_label_name_valid(k)) refuse(node["annotations"], "invalid annotation name: " + k);
    if (r.alert) {
        // Templates are parsed now, so a broken one is refused with its file.
        auto parse = [&](const char *what, const char *key, const Pairs &pairs) {
            for (const auto &[k, v] : pairs) {
                Template t;
                std::string why;
                // Only the outcome of the parse is used. The template object is dropped, and r
                // keeps the text.
                if (!t.parse("__alert_" + r.name, v, &why))
                    refuse(node[key][k], std::string(what) + " \"" + k + "\": " + why);
            }
        };
        parse("label", "labels", r.labels);
        parse("annotation", "annotations", r.annotations);
    }
    return r;
}

void read_groups(const std::string &file, const YAML::Node &root, int64_t default_interval_ms,
                 const ExprCheck &check, std::vector<GroupDef> *groups) {
    // An empty file, or one holding only comments, loads as null and adds no groups.
    if (root.IsNull()) return;
    if (!root.IsMap()) fault(root, std::string("cannot unmarshal ") + yaml_kind(root) + " into a rule file");
    check_keys(root, {"groups"}, "a rule file");
    YAML::Node list = root["groups"];
    if (!list || list.IsNull()) return;
    if (!list.IsSequence())
        fault(list, std::string("cannot unmarshal ") + yaml_kind(list) + " into a list of groups");
    // Made anew for each call, so a name must be unique within one file, while two files may use
    // the same one.
    std::set<std::string> names;
    for (const YAML::Node &g : list) {
        if (!g.IsMap()) fault(g, std::string("cannot unmarshal ") + yaml_kind(g) + " into a group");
        check_keys(g, {"name", "interval", "limit", "rules"}, "a group");
        GroupDef def;
        def.file = file;
        def.name = g["name"] ? scalar(g["name"], "a string") : "";
        if (def.name.empty()) fault(at(g, "name"), "Groupname must not be empty");
        if (!names.insert(def.name).second)
            fault(g, "groupname: \"" + def.name + "\" is repeated in the same file");
        // The caller's default stands in for an absent or null interval. One that is written must
        // be above 0, so "0s" is refused rather than taken as the default.
        def.interval_ms = default_interval_ms;
        if (g["interval"] && !g["interval"].IsNull()) {
            def.interval_ms = duration(g["interval"]);
            if (def.interval_ms <= 0) fault(g["interval"], "interval must be above 0");
        }
        if (g["limit"] && !g["limit"].IsNull()) {
            std::string text = scalar(g["limit"], "an int");
            char *end = nullptr;
            long long v = std::strtoll(text.c_str(), &end, 10);
            // The whole text must be a number, so the parse has to stop at the end of the string:
            // "10" passes, while "10x", "-1" and "" are refused. A null limit never gets here and
            // leaves 0.
            if (text.empty() || *end || v < 0) fault(g["limit"], "cannot unmarshal !!str `" + text + "` into int");
            def.limit = v;
        }
        YAML::Node rules = g["rules"];
        if (rules && !rules.IsNull()) {
            if (!rules.IsSequence())
                fault(rules, std::string("cannot unmarshal ") + yaml_kind(rules) + " into a list of rules");
            for (size_t i = 0; i < rules.size(); i++) def.rules.push_back(read_rule(rules[i], def.name, i, check));
        }
        // Groups are added one by one, so those before a fault are already in *groups when the
        // exception leaves.
        groups->push_back(std::move(def));
    }
}

}  // namespace

// Appends to *groups, and on false may have added the groups ahead of the fault; load_rule_files()
// therefore passes its own list. Fault is not a standard exception and needs its own handler. The
// second one takes errors of yaml-cpp itself, such as broken syntax, which name the line only.
bool parse_rule_text(const std::string &file, const std::string &text, int64_t default_interval_ms,
                     const ExprCheck &check, std::vector<GroupDef> *groups, std::string *error) {
    try {
        YAML::Node root = YAML::Load(text);
        read_groups(file, root, default_interval_ms, check, groups);
        return true;
    } catch (const Fault &f) {
        *error = file + ": " + f.message;
    } catch (const YAML::Exception &e) {
        *error = file + ": yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    }
    return false;
}

bool load_rule_files(const std::vector<std::string> &patterns, int64_t default_interval_ms, const ExprCheck &check,
                     std::vector<GroupDef> *groups, std::string *error) {
    // Collects across all files here and moves the result out at the end, so a fault in the last
    // file leaves the caller's groups as they were.
    std::vector<GroupDef> out;
    for (const std::string &pattern : patterns) {
        std::vector<std::string> files;
        // Without a wildcard the name is taken as it stands and never looked up, so a missing file
        // fails at the open below instead of matching nothing.
        if (pattern.find_first_of("*?[") == std::string::npos) {
            files.push_back(pattern);
        } else {
            if (!fs::glob_paths(pattern, &files)) {
                *error = pattern + ": cannot read the pattern's folder";
                return false;
            }
        }
        for (const std::string &file : files) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                *error = file + ": cannot open the rule file";
                return false;
            }
            std::stringstream text;
            text << in.rdbuf();
            if (!parse_rule_text(file, text.str(), default_interval_ms, check, &out, error)) return false;
        }
    }
    *groups = std::move(out);
    return true;
}

}  // namespace vs::rules
