// The executor of templates: walks the tree with a dot and a stack of
// variables, calling the functions of the table; see template_tree.h.
#include <cmath>
#include <cstring>

#include "base/go.h"
#include "rules/template_tree.h"

namespace vs::rules {

namespace tmpl {

namespace {

// Renders one parsed template for one set of alert data, appending to the caller's string as it
// goes. run() dispatches on the node kind; pipelines go through pipe(), command() and call() or
// operand(), and chained field names are resolved by field_of(). Those methods share vars_, whose
// innermost entry is last, so a block restores the scope by cutting the stack back to the size it
// had on entry. A failure at any depth leaves through error() as a thrown Failure, which execute()
// turns into a false return.
class Executor {
  public:
    // name, source and ctx are kept as references and data as a pointer, so all four must outlive
    // the executor.
    Executor(const std::string &name, const std::string &source, const TemplateData &data, const Context &ctx)
        : name_(name), source_(source), ctx_(ctx) {
        root_.kind = Value::data;
        root_.d = &data;
        // "$" sits at the bottom of the stack, below every mark taken later, so it still reaches
        // the root data where with or range has moved the dot.
        vars_.emplace_back("$", root_);
    }

    void run(const TemplateNode &node, const Value &dot, std::string *out) {
        switch (node.kind) {
        case TemplateNode::list_:
            for (const auto &item : node.items) run(*item, dot, out);
            break;
        case TemplateNode::text_: *out += node.text; break;
        case TemplateNode::action_: {
            Value v = pipe(node.pipe, dot);
            // A pipeline that declares or assigns, such as {{ $x := 1 }}, prints nothing; its
            // value goes only to the variable.
            if (node.pipe.decl.empty()) *out += print_value(v);
            break;
        }
        case TemplateNode::if_:
        case TemplateNode::with_: {
            // The mark is taken before the pipeline runs, so a variable declared in the condition
            // is visible in both branches and gone after the block.
            size_t mark = vars_.size();
            Value v = pipe(node.pipe, dot);
            // Only with moves the dot to the tested value, and only for its body; its else branch
            // keeps the outer dot.
            if (truthy(v)) run(*node.body, node.kind == TemplateNode::with_ ? v : dot, out);
            else if (node.else_body) run(*node.else_body, dot, out);
            vars_.resize(mark);
            break;
        }
        case TemplateNode::range_: range(node, dot, out); break;
        }
    }

  private:
    void range(const TemplateNode &node, const Value &dot, std::string *out) {
        size_t mark = vars_.size();
        Pipe p = node.pipe;
        std::vector<std::string> decl = p.decl;
        // The declarations are removed from the copy so that pipe() doesn't bind the variables to
        // the whole collection; they are bound per element below.
        p.decl.clear();
        Value v = pipe(p, dot);
        std::vector<std::pair<Value, Value>> items;  // (key or index, element)
        if (v.kind == Value::map) {
            for (const auto &[k, val] : *v.m) items.emplace_back(Value::str(k), Value::str(val));
        } else if (v.kind == Value::vector) {
            for (size_t n = 0; n < v.v->size(); n++) {
                Value s;
                s.kind = Value::sample;
                // Each sample is copied into its own shared object, so an element doesn't depend
                // on the vector it came from.
                s.sm = std::make_shared<QuerySample>((*v.v)[n]);
                items.emplace_back(Value::integer_of(static_cast<int64_t>(n)), s);
            }
        } else if (v.kind != Value::nil) {
            error(node.pos, "range can't iterate over " + print_value(v));
        }
        // A nil value ends up here too, with no items, and so takes the else branch instead of
        // failing.
        if (items.empty()) {
            if (node.else_body) run(*node.else_body, dot, out);
        }
        for (const auto &[key, element] : items) {
            // Each pass starts from the outer scope and binds afresh. One variable receives the
            // element; two receive the key or index, then the element. Assignments made in the
            // body to variables below the mark carry over to the next pass.
            vars_.resize(mark);
            if (decl.size() == 1) vars_.emplace_back(decl[0], element);
            if (decl.size() == 2) {
                vars_.emplace_back(decl[0], key);
                vars_.emplace_back(decl[1], element);
            }
            size_t inner = vars_.size();
            run(*node.body, element, out);
            vars_.resize(inner);
        }
        vars_.resize(mark);
    }

    // Go's execution error: "template: NAME:LINE:COL: executing "NAME" at <CONTEXT>: MESSAGE".
    [[noreturn]] void error(size_t pos, const std::string &message, const std::string &context = "") {
        size_t line = 1, col = 0;
        for (size_t i = 0; i < pos && i < source_.size(); i++) {
            if (source_[i] == '\n') {
                line++;
                col = 0;
            } else {
                col++;
            }
        }
        std::string where = "template: " + name_ + ":" + std::to_string(line) + ":" + std::to_string(col) +
                            ": executing \"" + name_ + "\"";
        if (!context.empty()) where += " at <" + context + ">";
        throw Failure{where + ": " + message};
    }

    // Runs the commands left to right, handing each result to the next as its last argument, and
    // yields the last result. Variables are bound only after that, so the pipeline itself still
    // sees the old values.
    Value pipe(const Pipe &p, const Value &dot) {
        Value v;
        bool have = false;
        for (const Command &cmd : p.cmds) {
            v = command(cmd, dot, have ? &v : nullptr);
            have = true;
        }
        for (const std::string &var : p.decl) {
            if (p.assign) {
                // Assignment changes the innermost variable of that name in place, so the new
                // value survives the end of an inner block, whereas a declaration pushes a new
                // entry that is cut off with it.
                for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
                    if (it->first == var) {
                        it->second = v;
                        break;
                    }
            } else {
                vars_.emplace_back(var, v);
            }
        }
        return v;
    }

    Value command(const Command &cmd, const Value &dot, const Value *final) {
        const Operand &first = cmd.args[0];
        if (first.kind == Operand::function) return call(cmd, dot, final);
        // Only a function can take arguments or a piped value, so both 1 2 and 1 | 2 end in this
        // error.
        if (cmd.args.size() > 1 || final) {
            if (first.kind == Operand::field || first.kind == Operand::variable)
                error(cmd.pos, "can't give argument to non-function " + cmd.source, cmd.source);
            error(cmd.pos, "can't give argument to non-function " + cmd.source, cmd.source);
        }
        return operand(first, dot, cmd);
    }

    Value call(const Command &cmd, const Value &dot, const Value *final) {
        const Operand &fn = cmd.args[0];
        const FunctionRow *row = find_function(fn.name);
        // The piped value counts as an argument: "x" | printf "%s" gives 1 + 1 = 2.
        size_t given = cmd.args.size() - 1 + (final ? 1 : 0);
        if (static_cast<int>(given) < row->min_args ||
            (row->max_args >= 0 && static_cast<int>(given) > row->max_args)) {
            std::string want = std::to_string(row->min_args);
            if (row->max_args < 0) want = "at least " + want;
            error(cmd.pos,
                  "wrong number of args for " + fn.name + ": want " + want + " got " + std::to_string(given),
                  cmd.source);
        }
        if (!row->fn) {
            // and, or: evaluated left to right, stopping at the first that decides.
            bool is_and = fn.name == "and";
            Value v;
            for (size_t n = 1; n <= given; n++) {
                v = n < cmd.args.size() ? operand(cmd.args[n], dot, cmd) : *final;
                // For or "" "x", the empty string is not truthy and the loop goes on, then "x" is
                // and is returned. Later operands are not evaluated, so they can't fail. If none
                // decides, the last value is the result.
                if (truthy(v) != is_and) return v;
            }
            return v;
        }
        std::vector<Value> args;
        // Arguments are evaluated outside the try, so a failure in one keeps its own position and
        // text and isn't wrapped as an error of this function.
        for (size_t n = 1; n < cmd.args.size(); n++) args.push_back(operand(cmd.args[n], dot, cmd));
        if (final) args.push_back(*final);
        try {
            return row->fn(args, ctx_);
        } catch (const Failure &f) {
            error(cmd.pos, "error calling " + fn.name + ": " + f.message, cmd.source);
        }
    }

    Value operand(const Operand &op, const Value &dot, const Command &cmd) {
        Value v;
        switch (op.kind) {
        case Operand::dot: return dot;
        case Operand::field: v = dot; break;
        case Operand::variable:
            // The search runs from the top of the stack, so an inner declaration hides an outer
            // one of the same name.
            for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
                if (it->first == op.name) {
                    v = it->second;
                    break;
                }
            break;
        case Operand::function: {
            // A bare function name used as an argument is called with no arguments, through a
            // one-word command so that the same count check applies.
            Command sub;
            sub.pos = op.pos;
            sub.source = op.name;
            sub.args.push_back(op);
            return call(sub, dot, nullptr);
        }
        case Operand::string: return Value::str(op.text);
        case Operand::integer: return Value::integer_of(op.i);
        case Operand::number: return Value::num(op.f);
        case Operand::boolean: return Value::boolean_of(op.b);
        case Operand::nil: error(op.pos, "nil is not a command", cmd.source);
        case Operand::pipe: v = pipe(*op.sub, dot); break;
        }
        // Fields apply one after another: .Labels.job goes from the data to its label map, then to
        // the label's string.
        for (const std::string &field : op.fields) v = field_of(v, field, op, cmd);
        return v;
    }

    Value field_of(const Value &v, const std::string &field, const Operand &op, const Command &cmd) {
        switch (v.kind) {
        case Value::data:
            if (field == "Labels") return Value::labels(v.d->labels);
            if (field == "ExternalLabels") return Value::labels(v.d->external_labels);
            if (field == "ExternalURL") return Value::str(v.d->external_url);
            if (field == "Value") return Value::num(v.d->value);
            break;
        case Value::map: {
            // missingkey=zero, as Prometheus sets it: a missing label is "".
            auto it = v.m->find(field);
            return Value::str(it == v.m->end() ? "" : it->second);
        }
        case Value::sample:
            if (field == "Labels") return Value::labels(v.sm->labels);
            if (field == "Value") return Value::num(v.sm->value);
            break;
        case Value::nil: error(op.pos, "nil pointer evaluating interface {}." + field, cmd.source);
        default: break;
        }
        // error() doesn't return, so every path through this method either yields a value or
        // throws.
        error(op.pos, "can't evaluate field " + field + " in type " + go_type(v), cmd.source);
    }

    const std::string &name_;
    const std::string &source_;
    const Context &ctx_;
    Value root_;
    std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

}  // namespace tmpl

bool Template::execute(const TemplateData &data, const TemplateQuery &query, std::string *out,
                       std::string *error) const {
    using namespace tmpl;
    // Text is appended as nodes run, so after a failure *out may hold the part written before it;
    // the return value tells whether it is complete.
    out->clear();
    if (!root_) {
        *error = "template not parsed";
        return false;
    }
    Context ctx{&query};
    try {
        Executor ex(name_, source_, data, ctx);
        Value root;
        root.kind = Value::data;
        root.d = &data;
        ex.run(*root_, root, out);
        return true;
    } catch (const Failure &f) {
        *error = "error executing template " + name_ + ": " + f.message;
        return false;
    }
}

}  // namespace vs::rules
