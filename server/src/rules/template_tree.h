// The inside of Go's text/template (template.h), shared by its files as Go
// splits its package: the tree the parser builds (template_parse.cpp),
// the values the executor computes with (template_exec.cpp), fmt's texts of
// them (template_values.cpp), and the record of a function of the table
// (template_funcs.cpp). Not for other files.
#ifndef VORLUME_SERVER_RULES_TEMPLATE_TREE_H
#define VORLUME_SERVER_RULES_TEMPLATE_TREE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rules/template.h"

namespace vs::rules {

namespace tmpl {

// ------------------------------------------------------------ the tree

struct Pipe;

struct Operand {
    enum Kind { dot, field, variable, function, string, integer, number, boolean, nil, pipe } kind = nil;
    size_t pos = 0;
    std::string name;                 // variable ("$x", "$"), function or literal text
    std::vector<std::string> fields;  // the field chain after it
    std::string text;                 // a string's value
    int64_t i = 0;
    double f = 0;
    bool b = false;
    std::shared_ptr<Pipe> sub;  // a parenthesized pipeline
};

struct Command {
    size_t pos = 0;
    std::string source;  // its text, for error contexts
    std::vector<Operand> args;
};

struct Pipe {
    size_t pos = 0;
    std::vector<std::string> decl;  // variables declared (or assigned) by it
    bool assign = false;            // "=" rather than ":="
    std::vector<Command> cmds;
};

}  // namespace tmpl

struct TemplateNode {
    enum Kind { list_, text_, action_, if_, range_, with_ } kind = list_;
    size_t pos = 0;
    std::string text;
    tmpl::Pipe pipe;
    std::vector<std::unique_ptr<TemplateNode>> items;  // list
    std::unique_ptr<TemplateNode> body, else_body;     // if, range, with
};

namespace tmpl {

// ------------------------------------------------------------ values

struct Value {
    enum Kind { nil, boolean, integer, number, string, map, data, vector, sample } kind = nil;
    bool b = false;
    int64_t i = 0;
    double f = 0;
    std::string s;
    std::shared_ptr<const LabelMap> m;
    std::shared_ptr<const std::vector<QuerySample>> v;
    std::shared_ptr<const QuerySample> sm;
    const TemplateData *d = nullptr;

    static Value str(std::string text) {
        Value v;
        v.kind = string;
        v.s = std::move(text);
        return v;
    }
    static Value num(double x) {
        Value v;
        v.kind = number;
        v.f = x;
        return v;
    }
    static Value integer_of(int64_t x) {
        Value v;
        v.kind = integer;
        v.i = x;
        return v;
    }
    static Value boolean_of(bool x) {
        Value v;
        v.kind = boolean;
        v.b = x;
        return v;
    }
    static Value labels(const LabelMap &map) {
        Value v;
        v.kind = Value::map;
        v.m = std::make_shared<LabelMap>(map);
        return v;
    }
};

const char *go_type(const Value &v);      // Go's name of its type: "float64", "map[string]string"
bool truthy(const Value &v);              // as if and with take it
std::string print_value(const Value &v);  // fmt's %v

// fmt.Sprintf of Go values.
std::string go_printf(const std::string &format, const std::vector<Value> &args);

// An execution or parse error: its text, without the template's name.
struct Failure {
    std::string message;
};
[[noreturn]] void fail(std::string message);

// Prometheus's convertToFloat.
double to_float(const Value &v);
// The string a function takes, or the error of another type.
std::string to_string_arg(const Value &v, const char *function);

// ------------------------------------------------------------ the functions

struct Context {
    const TemplateQuery *query;
};

using Function = Value (*)(const std::vector<Value> &args, const Context &ctx);

struct FunctionRow {
    const char *name;
    int min_args, max_args;  // max -1: any number
    Function fn;
};

// The function of that name, or null.
const FunctionRow *find_function(const std::string &name);

}  // namespace tmpl

}  // namespace vs::rules

#endif
