// The parser of templates: text, actions, if, range, with and their
// pipelines, into the tree of template_tree.h, with Go's parse errors.
#include <cstring>

#include "base/go.h"
#include "rules/template_tree.h"

namespace vs::rules {

namespace tmpl {

namespace {

// Newlines count as blanks, so an action may run over several lines.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A recursive descent parser with one cursor, p_, that its methods move forward through s_.
// parse_list and parse_control call each other for nested blocks, and parse_pipe, parse_command
// and parse_operand do so for parentheses. Errors leave by exception from any depth, so no method
// returns a failure. An object is good for one parse, as the cursor and the variable list are not
// reset.
class Parser {
  public:
    // Both strings are kept by reference and must outlive the parser; Template::parse passes its
    // own members.
    Parser(const std::string &name, const std::string &text) : name_(name), s_(text) {}

    std::unique_ptr<TemplateNode> parse() {
        // The plain $ is in scope from the start and stays there, because each block cuts the list
        // back only to the size it had when that block began.
        vars_.push_back("$");
        auto root = parse_list(true);
        return root;
    }

  private:
    // Blocks and parentheses nest at most kMaxDepth deep, so that neither
    // parsing nor executing a hostile template can run out of stack.
    static constexpr int kMaxDepth = 1000;
    // Counts one level for as long as the object lives, so every way out of a block, including an
    // exception, takes it back. If the constructor itself throws, the destructor does not run and
    // the count stays raised, which does not matter because the parse is over.
    struct Nesting {
        Parser *p;
        Nesting(Parser *parser, size_t pos) : p(parser) {
            if (++p->depth_ > kMaxDepth) p->error("max depth exceeded", pos);
        }
        ~Nesting() { p->depth_--; }
    };

    // Parse errors name the line of the token: "template: NAME:LINE: ...".
    [[noreturn]] void error(const std::string &message, size_t pos) {
        size_t line = 1;
        for (size_t i = 0; i < pos && i < s_.size(); i++) line += s_[i] == '\n';
        fail("template: " + name_ + ":" + std::to_string(line) + ": " + message);
    }

    // The word of the action at p (a keyword), or "".
    std::string word_at(size_t p) {
        // Only looks ahead: the callers move p_ past the word themselves once they know it is
        // theirs.
        size_t e = p;
        while (e < s_.size() && is_ident(s_[e])) e++;
        return s_.substr(p, e - p);
    }

    void skip_space() {
        while (p_ < s_.size() && is_space(s_[p_])) p_++;
    }

    // At the end of an action: "}}" or " -}}" (which trims the text after).
    bool at_close() {
        size_t q = p_;
        // The minus counts only after a blank and directly before the braces, which keeps it apart
        // from the sign of a number such as -1. The test q > 0 protects the look at the previous
        // character.
        if (q < s_.size() && s_[q] == '-' && q > 0 && is_space(s_[q - 1]) && s_.compare(q + 1, 2, "}}") == 0)
            return true;
        // compare allows a start equal to the size but throws beyond it, so this works at the end
        // of the text as long as p_ does not pass s_.size().
        return s_.compare(q, 2, "}}") == 0;
    }

    void close_action() {
        skip_space();
        if (p_ < s_.size() && s_[p_] == '-' && s_.compare(p_ + 1, 2, "}}") == 0) {
            // Steps over the minus and both braces; the loop after it then drops the blanks,
            // newlines included, in front of the next text.
            p_ += 3;
            while (p_ < s_.size() && is_space(s_[p_])) p_++;
            return;
        }
        if (s_.compare(p_, 2, "}}") != 0) {
            // Running out of text and meeting a stray character are reported apart, and the end
            // must be tested first because the other message reads s_[p_].
            if (p_ >= s_.size()) error("unclosed action", p_);
            error("unexpected \"" + std::string(1, s_[p_]) + "\" in command", p_);
        }
        p_ += 2;
    }

    // list -> (text | action | if | range | with)*, ended by {{end}},
    // {{else}} or the end of the text (top only). ended_by_ receives which.
    std::unique_ptr<TemplateNode> parse_list(bool top) {
        auto list = std::make_unique<TemplateNode>();
        list->kind = TemplateNode::list_;
        list->pos = p_;
        for (;;) {
            size_t open = s_.find("{{", p_);
            std::string text = s_.substr(p_, open == std::string::npos ? std::string::npos : open - p_);
            size_t action = open;
            // The minus trims only when a blank follows it. In "{{- 3}}" it removes the blanks
            // before the action, while "{{-3}}" is the number -3 and leaves the text alone.
            bool trim_left = open != std::string::npos && s_.compare(open + 2, 1, "-") == 0 &&
                             open + 3 < s_.size() && is_space(s_[open + 3]);
            if (trim_left)
                while (!text.empty() && is_space(text.back())) text.pop_back();
            // Text that is empty, or that trimming has emptied, gets no node.
            if (!text.empty()) {
                auto t = std::make_unique<TemplateNode>();
                t->kind = TemplateNode::text_;
                t->pos = p_;
                t->text = text;
                list->items.push_back(std::move(t));
            }
            if (open == std::string::npos) {
                p_ = s_.size();
                // Only the outermost list may run to the end of the text; inside a block this
                // means that its {{end}} is missing.
                if (!top) error("unexpected EOF", p_);
                ended_by_ = "";
                return list;
            }
            // With trimming, two more characters are skipped: the minus and the blank that was
            // checked after it.
            p_ = action + 2 + (trim_left ? 2 : 0);
            skip_space();
            if (s_.compare(p_, 2, "/*") == 0) {
                size_t end = s_.find("*/", p_ + 2);
                if (end == std::string::npos) error("unclosed comment", p_);
                p_ = end + 2;
                // A comment must be the whole action, so anything but the closing braces after it
                // is an error. It adds no node, but its trim markers still work on the text around
                // it.
                close_action();
                continue;
            }
            size_t pos = p_;
            // The whole identifier is read, so a name that merely begins with "if" or "end" is not
            // taken for the keyword.
            std::string word = word_at(p_);
            if (word == "end" || word == "else") {
                if (top) error("unexpected {{" + word + "}}", pos);
                p_ += word.size();
                ended_by_ = word;
                // After "end" the action is closed here. After "else" the cursor stays just behind
                // the word, because parse_control must still see whether an "if" follows.
                if (word == "end") close_action();
                return list;
            }
            if (word == "if" || word == "range" || word == "with") {
                p_ += word.size();
                list->items.push_back(parse_control(word, pos));
                continue;
            }
            // Caught here for a clear message; otherwise these words would be reported as
            // undefined functions.
            if (word == "define" || word == "template" || word == "block" || word == "break" || word == "continue")
                error("{{" + word + "}} is not supported in rule templates", pos);
            auto a = std::make_unique<TemplateNode>();
            a->kind = TemplateNode::action_;
            a->pos = pos;
            a->pipe = parse_pipe(pos, false);
            if (a->pipe.cmds.empty()) error("missing value for command", pos);
            close_action();
            list->items.push_back(std::move(a));
        }
    }

    // control -> pipeline '}}' list ('{{else}}' list | '{{else if' ...)? '{{end}}'
    std::unique_ptr<TemplateNode> parse_control(const std::string &word, size_t pos) {
        Nesting nesting(this, pos);
        auto n = std::make_unique<TemplateNode>();
        n->kind = word == "if" ? TemplateNode::if_ : word == "range" ? TemplateNode::range_ : TemplateNode::with_;
        n->pos = pos;
        // Taken before the pipeline is parsed, so that variables declared in it go out of scope
        // with the block. After "{{with $x := 1}}...{{end}}" a use of $x is undefined again,
        // unless an outer block had declared it.
        size_t mark = vars_.size();
        n->pipe = parse_pipe(pos, word == "range");
        if (n->pipe.cmds.empty()) error("missing value for " + word, pos);
        close_action();
        n->body = parse_list(false);
        // ended_by_ is overwritten by each nested list, so it speaks of this body only directly
        // after the call. A list inside a block returns with "end" or "else" and nothing else.
        if (ended_by_ == "else") {
            skip_space();
            std::string next = word_at(p_);
            if (next == "if" && word == "if") {
                // {{else if x}} is {{else}}{{if x}}...{{end}}{{end}}
                size_t at = p_;
                p_ += 2;
                // The inner block consumes the one {{end}} that the chain shares, so this block
                // returns without looking for its own. Each link adds a nesting level while the
                // outer ones are still open, so a long chain of else-ifs also counts toward
                // kMaxDepth.
                auto inner = parse_control("if", at);
                n->else_body = std::make_unique<TemplateNode>();
                n->else_body->kind = TemplateNode::list_;
                n->else_body->items.push_back(std::move(inner));
                vars_.resize(mark);
                return n;
            }
            // Any other word after "else" is refused here, because only the closing braces may
            // follow.
            close_action();
            n->else_body = parse_list(false);
            // A second {{else}} in the same block ends the list as well, and is caught here.
            if (ended_by_ != "end") error("expected end; found {{else}}", p_);
        }
        vars_.resize(mark);
        return n;
    }

    // pipeline -> ($x ':=' | $x '=' | $i ',' $e ':=')? command ('|' command)*
    Pipe parse_pipe(size_t pos, bool range) {
        Pipe pipe;
        pipe.pos = pos;
        skip_space();
        // Declarations.
        size_t save = p_;
        std::vector<std::string> names;
        // A leading $ may open a declaration or just be an operand, so the loop looks past the
        // name and the blanks for := or = before it moves the cursor.
        while (p_ < s_.size() && s_[p_] == '$') {
            size_t q = p_ + 1;
            while (q < s_.size() && is_ident(s_[q])) q++;
            std::string var = s_.substr(p_, q - p_);
            size_t r = q;
            while (r < s_.size() && is_space(s_[r])) r++;
            // The second comparison keeps "==" from being read as an assignment.
            if (s_.compare(r, 2, ":=") == 0 || (s_.compare(r, 1, "=") == 0 && s_.compare(r, 2, "==") != 0)) {
                names.push_back(var);
                pipe.assign = s_[r] == '=';
                p_ = r + (pipe.assign ? 1 : 2);
                break;
            }
            // A comma is accepted only in range and only after the first name, so "$i, $e :="
            // collects two names at most.
            if (range && names.empty() && r < s_.size() && s_[r] == ',') {
                names.push_back(var);
                p_ = r + 1;
                skip_space();
                continue;
            }
            // The variable was an operand after all: the names are dropped and the cursor goes
            // back, so that parse_command reads it again.
            names.clear();
            p_ = save;
            break;
        }
        if (!names.empty() && p_ == save) names.clear();
        for (const std::string &var : names) {
            // An assignment changes a variable that must already be in scope, while a declaration
            // may introduce a new name.
            if (pipe.assign) {
                if (std::find(vars_.begin(), vars_.end(), var) == vars_.end())
                    error("undefined variable \"" + var + "\"", save);
            }
        }
        pipe.decl = names;
        for (;;) {
            skip_space();
            // The pipeline stops in front of its terminator without consuming it. An action closes
            // with braces and a parenthesis with ')', so the caller checks that the right one
            // follows.
            if (at_close() || p_ >= s_.size() || s_[p_] == ')') break;
            pipe.cmds.push_back(parse_command());
            skip_space();
            if (p_ < s_.size() && s_[p_] == '|') {
                p_++;
                continue;
            }
            break;
        }
        // New names enter the scope only after the commands are parsed. In "{{$x := $x}}" the
        // right side therefore means an earlier $x, and is an error if there is none.
        if (!pipe.assign)
            for (const std::string &var : names) vars_.push_back(var);
        if (!names.empty() && pipe.cmds.empty()) error("missing value for command", pos);
        return pipe;
    }

    // command -> operand (space operand)*
    Command parse_command() {
        Command cmd;
        cmd.pos = p_;
        for (;;) {
            skip_space();
            if (p_ >= s_.size()) error("unclosed action", p_);
            if (at_close() || s_[p_] == '|' || s_[p_] == ')') break;
            cmd.args.push_back(parse_operand());
            // Operands must be set apart by blanks: "a""b" is refused at the second opening quote.
            if (p_ < s_.size() && !is_space(s_[p_]) && !at_close() && s_[p_] != '|' && s_[p_] != ')')
                error("unexpected \"" + std::string(1, s_[p_]) + "\" in operand", p_);
        }
        if (cmd.args.empty()) error("missing value for command", cmd.pos);
        // Blanks before the terminator were already skipped, so they are cut off again: "{{ len .X
        // }}" keeps "len .X" as its source.
        size_t end = p_;
        while (end > cmd.pos && is_space(s_[end - 1])) end--;
        cmd.source = s_.substr(cmd.pos, end - cmd.pos);
        return cmd;
    }

    // Collects a chain such as .A.B as the fields "A" and "B". It also serves variables and
    // parentheses, as in $x.A and (first .X).A, and does nothing when no field follows.
    void parse_fields(Operand *op) {
        while (p_ < s_.size() && s_[p_] == '.' && p_ + 1 < s_.size() && is_ident(s_[p_ + 1])) {
            size_t q = ++p_;
            while (p_ < s_.size() && is_ident(s_[p_])) p_++;
            op->fields.push_back(s_.substr(q, p_ - q));
        }
    }

    Operand parse_operand() {
        Operand op;
        op.pos = p_;
        // Needs a character at p_; parse_command has checked for the end of the text before each
        // call.
        char c = s_[p_];
        if (c == '.') {
            if (p_ + 1 < s_.size() && is_ident(s_[p_ + 1])) {
                op.kind = Operand::field;
                parse_fields(&op);
            } else {
                op.kind = Operand::dot;
                p_++;
            }
        } else if (c == '$') {
            size_t q = p_ + 1;
            while (q < s_.size() && is_ident(s_[q])) q++;
            op.kind = Operand::variable;
            op.name = s_.substr(p_, q - p_);
            // Names are stored with their $ and looked up while parsing, so an undefined variable
            // is reported even in a branch that would not be executed.
            if (std::find(vars_.begin(), vars_.end(), op.name) == vars_.end())
                error("undefined variable \"" + op.name + "\"", p_);
            p_ = q;
            parse_fields(&op);
        } else if (c == '"' || c == '`') {
            op.kind = Operand::string;
            op.text = parse_string();
        } else if (c == '\'') {
            // A character constant holds one byte and becomes its integer value: 'A' is 65.
            op.kind = Operand::integer;
            if (p_ + 2 >= s_.size() || s_[p_ + 2] != '\'') error("malformed character constant", p_);
            op.i = static_cast<unsigned char>(s_[p_ + 1]);
            // A minus that belongs to the closing braces does not get this far, since
            // parse_command tests at_close first.
            p_ += 3;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
            size_t q = p_ + 1;
            // A sign inside the number is taken only after an e, so "1e-3" is one token. In "1-3"
            // the token ends after the 1, and parse_command then rejects the minus for want of a
            // blank.
            while (q < s_.size() && (is_ident(s_[q]) || s_[q] == '.' ||
                                     ((s_[q] == '-' || s_[q] == '+') && (s_[q - 1] == 'e' || s_[q - 1] == 'E'))))
                q++;
            std::string text = s_.substr(p_, q - p_);
            char *end = nullptr;
            // The test for x comes in because e is also a hex digit: 0x1e has to be the integer 30
            // and not a floating-point number.
            if (text.find_first_of(".eE") == std::string::npos || text.find_first_of("xX") != std::string::npos) {
                op.kind = Operand::integer;
                // Base 0 lets the prefix choose the base, so 0x10 is 16 and 010 is 8.
                op.i = std::strtoll(text.c_str(), &end, 0);
            } else {
                op.kind = Operand::number;
                op.f = std::strtod(text.c_str(), &end);
            }
            // The conversion must use up the whole token. "12ab" stops at the a and a lone minus
            // converts nothing, so both are errors.
            if (!end || *end) error("bad number syntax: \"" + text + "\"", p_);
            p_ = q;
        } else if (c == '(') {
            // Parentheses recurse through parse_pipe just as blocks do through parse_list, and
            // share the same depth limit.
            Nesting nesting(this, p_);
            p_++;
            op.kind = Operand::pipe;
            op.sub = std::make_shared<Pipe>(parse_pipe(op.pos, false));
            skip_space();
            if (p_ >= s_.size() || s_[p_] != ')') error("unclosed left paren", op.pos);
            p_++;
            parse_fields(&op);
        } else if (is_ident(c)) {
            std::string word = word_at(p_);
            p_ += word.size();
            if (word == "true" || word == "false") {
                op.kind = Operand::boolean;
                op.b = word == "true";
            } else if (word == "nil") {
                op.kind = Operand::nil;
            } else {
                // Checking the name here makes a misspelt function a parse error. The number of
                // arguments is not checked at this point.
                if (!find_function(word)) error("function \"" + word + "\" not defined", op.pos);
                op.kind = Operand::function;
                op.name = word;
            }
        } else {
            error("unexpected \"" + std::string(1, c) + "\" in operand", p_);
        }
        return op;
    }

    std::string parse_string() {
        char quote = s_[p_++];
        std::string out;
        for (;;) {
            // A newline ends a "..." string with an error, while a string in backquotes may run
            // over several lines.
            if (p_ >= s_.size() || (quote == '"' && s_[p_] == '\n')) error("unterminated quoted string", p_);
            char c = s_[p_++];
            if (c == quote) return out;
            // Between backquotes a backslash is an ordinary character, which suits regular
            // expressions.
            if (quote == '`' || c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= s_.size()) error("unterminated quoted string", p_);
            char e = s_[p_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                // Two characters must remain for \x: "\x41" gives the single byte 0x41, the letter
                // A.
                if (p_ + 2 > s_.size()) error("invalid syntax", p_);
                out += static_cast<char>(std::strtol(s_.substr(p_, 2).c_str(), nullptr, 16));
                p_ += 2;
                break;
            }
            default: error("invalid syntax", p_);
            }
        }
    }

    const std::string &name_;
    const std::string &s_;
    // The cursor must not pass s_.size(), because compare and substr throw when they start beyond
    // it.
    size_t p_ = 0;
    std::string ended_by_;
    std::vector<std::string> vars_;  // in scope while parsing
    int depth_ = 0;
};

// The variables Prometheus defines in front of every rule template.
constexpr const char *kDefinitions =
    "{{$labels := .Labels}}{{$externalLabels := .ExternalLabels}}{{$externalURL := .ExternalURL}}"
    "{{$value := .Value}}";

}  // namespace

}  // namespace tmpl

Template::Template() = default;
// Defined here, where template_tree.h gives the node type in full, which destroying the tree
// requires.
Template::~Template() = default;
Template::Template(Template &&) noexcept = default;
Template &Template::operator=(Template &&) noexcept = default;

// Returns true and leaves *error alone, or returns false with the message in it, so error must
// point to a string. Only tmpl::Failure is caught; other exceptions, such as running out of
// memory, pass through to the caller.
bool Template::parse(const std::string &name, const std::string &text, std::string *error) {
    name_ = name;
    // The definitions contain no newline, so line numbers in error messages still match the given
    // text. Offsets such as pos do count them, and must be read against source_, not against text.
    source_ = std::string(tmpl::kDefinitions) + text;
    try {
        tmpl::Parser parser(name_, source_);
        root_ = parser.parse();
        return true;
    } catch (const tmpl::Failure &f) {
        // A throw skips the assignment to root_, so a tree from an earlier parse would survive
        // beside the new source_ if it were not dropped here.
        root_.reset();
        *error = f.message;
        return false;
    }
}

}  // namespace vs::rules
