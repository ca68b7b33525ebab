// Go's text/template, as alerting rules' labels and annotations use it.
//
// The parser turns the text into a tree of nodes (text, actions, if, range,
// with) whose pipelines hold commands of operands; the executor walks it
// with a dot and a stack of variables. Every node keeps its byte position,
// so an execution error names the line and column Go would name, and the
// source text of its command as Go's context. Functions are one table of {name, arity, implementation}.
#include "rules/template.h"

#include <re2/re2.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/platform.h"
#include "base/go.h"

namespace vs::rules {

// ------------------------------------------------------------ the tree

namespace {

struct Pipe;

// One argument of a command, told apart by kind; the other members have meaning only for the kinds
// that set them. A field chain can follow a field, a variable or a parenthesized pipe. For
// .Labels.job the kind is field, name stays empty and fields holds "Labels" and "job", resolved
// one after the other starting from the dot.
struct Operand {
    enum Kind { dot, field, variable, function, string, integer, number, boolean, nil, pipe } kind = nil;
    size_t pos = 0;
    std::string name;                 // variable ("$x", "$"), function or literal text
    std::vector<std::string> fields;  // the field chain after it
    std::string text;                 // a string's value
    int64_t i = 0;
    double f = 0;
    bool b = false;
    // Shared rather than unique so that an Operand can be copied: the executor copies whole pipes
    // in range() and single operands in operand().
    std::shared_ptr<Pipe> sub;  // a parenthesized pipeline
};

// args is never empty once parse_command has returned, and Executor::command reads args[0] without
// a check on the strength of that. The first operand decides the meaning: a function takes the
// rest as arguments, while anything else has to stand alone.
struct Command {
    size_t pos = 0;
    std::string source;  // its text, for error contexts
    std::vector<Operand> args;
};

// Commands run left to right, and each result becomes the last argument of the next command. The
// value of the last command is the value of the pipe and goes to every name in decl. Under range,
// decl instead names the variables that receive the key and element.
struct Pipe {
    size_t pos = 0;
    std::vector<std::string> decl;  // variables declared (or assigned) by it
    bool assign = false;            // "=" rather than ":="
    std::vector<Command> cmds;
};

}  // namespace

// One node type for the whole tree. A list uses items, a text node uses text, an action uses pipe,
// and the three control kinds use pipe, body and else_body. else_body stays null when the block
// has no {{else}}, so the executor tests it before running it.
struct TemplateNode {
    enum Kind { list_, text_, action_, if_, range_, with_ } kind = list_;
    size_t pos = 0;
    std::string text;
    Pipe pipe;
    std::vector<std::unique_ptr<TemplateNode>> items;  // list
    std::unique_ptr<TemplateNode> body, else_body;     // if, range, with
};

namespace {

// ------------------------------------------------------------ values

struct Value {
    // kind says which member below is live, and a default Value is nil. Maps, vectors and samples
    // sit behind shared pointers to const, so copying a Value into a variable or argument list
    // does not copy the data. A function that wants to change one has to copy it first. d owns
    // nothing and points at the caller's TemplateData, which must outlive the Value.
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
    // Copies the map, so the Value does not depend on the lifetime of the sample or template data
    // it came from.
    static Value labels(const LabelMap &map) {
        Value v;
        v.kind = Value::map;
        v.m = std::make_shared<LabelMap>(map);
        return v;
    }
};

// Go's names for the types, as they appear in error messages and in printf's mismatch text, for
// example "%!d(string=x)".
const char *go_type(const Value &v) {
    switch (v.kind) {
    case Value::nil: return "<nil>";
    case Value::boolean: return "bool";
    case Value::integer: return "int";
    case Value::number: return "float64";
    case Value::string: return "string";
    case Value::map: return "map[string]string";
    case Value::data: return "*template.tmplData";
    case Value::vector: return "template.queryResult";
    case Value::sample: return "*template.sample";
    }
    return "?";
}

// The single rule for truth, used by if, with, and, or and not. Zero, nil and anything empty are
// false, so {{with query "up"}} skips its body when the query returns no samples. NaN differs from
// 0 and therefore counts as true.
bool truthy(const Value &v) {
    switch (v.kind) {
    case Value::nil: return false;
    case Value::boolean: return v.b;
    case Value::integer: return v.i != 0;
    case Value::number: return v.f != 0;
    case Value::string: return !v.s.empty();
    case Value::map: return !v.m->empty();
    case Value::vector: return !v.v->empty();
    case Value::data:
    case Value::sample: return true;
    }
    return false;
}

}  // namespace

// Works on bytes, so a multi-byte UTF-8 character becomes one escape for each byte: "a b/é" gives
// "a+b%2F%C3%A9". The unsigned loop variable matters: a negative char would be invalid for isalnum
// and would print as more than two hex digits, while hex has room for exactly "%XX" and its
// terminator.
std::string go_query_escape(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string go_time_text(int64_t ns, TimeLayout layout) {
    // In the RFC 3339 layout 0 stands for Go's zero time rather than the Unix epoch. The other
    // layout has no such case, so there 0 prints as 1970-01-01 00:00:00 +0000 UTC.
    if (ns == 0 && layout == TimeLayout::rfc3339) return "0001-01-01T00:00:00Z";
    // Rounds down rather than toward zero, so that the fraction below is never negative. For ns =
    // -1 this gives secs = -1 and frac = 999999999, which is 23:59:59.999999999 on the last day of
    // 1969.
    int64_t secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
    long frac = static_cast<long>(ns - secs * 1000000000);
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    gmtime_r(&t, &tm);
    char out[64];
    strftime(out, sizeof out, layout == TimeLayout::rfc3339 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
    std::string s = out;
    // Go drops trailing zeros, so half a second is ".5" and a whole second has no fraction at all.
    // frac is not 0 here, so at least one other digit stops the trimming loop before it reaches
    // the point.
    if (frac) {
        snprintf(out, sizeof out, ".%09ld", frac);
        std::string f = out;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return s + (layout == TimeLayout::rfc3339 ? "Z" : " +0000 UTC");
}

namespace {

// C's printf into a string as long as the text it makes.
std::string c_format(const char *format, ...) {
    // The first vsnprintf uses up args, so the possible second pass needs its own copy.
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    char small[128];
    const int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    // n is the full length without the terminator, so 127 characters fit the small buffer and 128
    // do not. The second pass writes n characters plus a terminator, and that terminator lands on
    // the one the string already keeps at data()[size()]. A negative n, an encoding error, leaves
    // the result empty.
    if (n >= static_cast<int>(sizeof small)) {
        out.resize(static_cast<size_t>(n));
        vsnprintf(out.data(), out.size() + 1, format, again);
    } else if (n > 0) {
        out.assign(small, static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// fmt's %v.
std::string print_value(const Value &v) {
    switch (v.kind) {
    case Value::nil: return "<nil>";
    case Value::boolean: return v.b ? "true" : "false";
    case Value::integer: return std::to_string(v.i);
    case Value::number: return go_format_float(v.f, 'g');
    case Value::string: return v.s;
    // Entries are written as key:value with blanks between them, for example map[instance:db1
    // job:node], and an empty map is map[].
    case Value::map: {
        std::string out = "map[";
        bool first = true;
        for (const auto &[k, val] : *v.m) {
            if (!first) out += ' ';
            first = false;
            out += k + ":" + val;
        }
        return out + "]";
    }
    case Value::data: return "&{...}";
    // Wraps each element in a temporary sample Value so that the sample case below does the
    // formatting. Two samples come out as [&{map[...] 1} &{map[...] 2}].
    case Value::vector: {
        std::string out = "[";
        for (size_t n = 0; n < v.v->size(); n++) {
            Value s;
            s.kind = Value::sample;
            s.sm = std::make_shared<QuerySample>((*v.v)[n]);
            if (n) out += ' ';
            out += print_value(s);
        }
        return out + "]";
    }
    case Value::sample:
        return "&{" + print_value(Value::labels(v.sm->labels)) + " " + go_format_float(v.sm->value, 'g') + "}";
    }
    return "";
}

// The one exception type for template errors. Parser errors and positioned execution errors travel
// up to Template::parse and Template::execute, which turn them into a false return and a message.
// Failures raised inside a template function are first caught by Executor::call, which adds the
// position.
struct Failure {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

// Prometheus's convertToFloat.
double to_float(const Value &v) {
    switch (v.kind) {
    case Value::number: return v.f;
    case Value::integer: return static_cast<double>(v.i);
    // Text is accepted so that label values can be humanized as well. strtod stops at the first
    // character it cannot use, so "12abc" leaves end on the 'a' and is refused instead of being
    // read as 12.
    case Value::string: {
        const char *s = v.s.c_str();
        char *end = nullptr;
        double x = std::strtod(s, &end);
        // Go's ParseFloat takes neither blanks nor hexadecimal without a p exponent.
        if (v.s.empty() || *end || std::isspace(static_cast<unsigned char>(s[0])) ||
            v.s.find_first_of("xX") != std::string::npos)
            fail("strconv.ParseFloat: parsing " + go_quote(v.s) + ": invalid syntax");
        return x;
    }
    default: fail(std::string("can't convert ") + go_type(v) + " to float");
    }
}

// Nothing is converted to a string implicitly: a number passed where text is expected is an error.
// The function name is used only in that message.
std::string to_string_arg(const Value &v, const char *function) {
    if (v.kind != Value::string)
        fail(std::string("wrong type for value; expected string; got ") + go_type(v) + " in " + function);
    return v.s;
}

// ------------------------------------------------------------ fmt's printf

std::string go_printf(const std::string &format, const std::vector<Value> &args) {
    // Copies plain text and, at each '%', reads flags, width, precision and verb in that order;
    // next is the index of the argument the following directive will take. Mistakes in the format
    // do not raise a failure but show up in the output, as in Go: "%d of %s" with the single
    // argument 3 gives "3 of %!s(MISSING)".
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        size_t start = i++;
        std::string flags;
        while (i < format.size() && std::strchr("-+# 0", format[i])) flags += format[i++];
        std::string width, precision;
        bool has_precision = false;
        // Go's parsenum: a number that passes a million ends the format.
        auto number = [&](std::string *digits) {
            long n = 0;
            for (; i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])); i++) {
                // The limit is tested before a further digit is added, so a collected number can
                // reach at most 10000009. That keeps the later std::stoul calls within range.
                // Jumping to the end of the format makes the check below report "%!(NOVERB)" and
                // finish.
                if (n > 1000000) {
                    i = format.size();
                    return;
                }
                n = n * 10 + (format[i] - '0');
                *digits += format[i];
            }
        };
        number(&width);
        // The point alone counts as a precision of zero, so "%.s" cuts a string down to nothing.
        // That is why has_precision is kept apart from the digits.
        if (i < format.size() && format[i] == '.') {
            has_precision = true;
            i++;
            number(&precision);
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = format[i];
        // Tested before an argument is taken, so "%%" uses none. Flags and width in front of the
        // second '%' are dropped.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += std::string("%!") + verb + "(MISSING)";
            continue;
        }
        const Value &a = args[next++];
        // Everything except the verb, so that a length modifier or a default precision can still
        // be put in between. "%-8.3f" is kept as "%-8.3".
        std::string directive = "%" + flags + width + (has_precision ? "." + precision : "");
        auto bad = [&] { return std::string("%!") + verb + "(" + go_type(a) + "=" + print_value(a) + ")"; };
        // Go counts a string's precision and width in characters (runes), and
        // pads with zeros on the left under the 0 flag.
        auto runes = [](const std::string &s, size_t *cut_at, size_t most) {
            // A byte of the form 10xxxxxx continues a character, and every other byte starts one.
            // The walk stops on the first byte of the character numbered most, so a cut never
            // splits one: for "héllo" and most = 2 it stops at byte 3, leaving "hé". Only pad uses
            // the returned count, and it passes SIZE_MAX so that the whole string is counted.
            size_t n = 0, at = 0;
            for (; at < s.size(); at++)
                if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && n++ == most) break;
            if (cut_at) *cut_at = at;
            return n;
        };
        auto truncate = [&](std::string s) {
            size_t at;
            if (has_precision) {
                // The leading "0" lets an empty precision read as 0, where std::stoul would throw
                // on an empty string. pad does the same for a width that was not given.
                runes(s, &at, std::stoul("0" + precision));
                s.resize(at);
            }
            return s;
        };
        auto pad = [&](std::string s) {
            const size_t want = std::stoul("0" + width), have = runes(s, nullptr, SIZE_MAX);
            if (have >= want) return s;
            const bool left = flags.find('-') != std::string::npos;
            // '-' wins over '0', since zeros on the right would change what the text says. "%05s"
            // turns "ab" into "000ab", while "%-05s" gives "ab" and three blanks.
            const char fill = !left && flags.find('0') != std::string::npos ? '0' : ' ';
            return left ? s + std::string(want - have, ' ') : std::string(want - have, fill) + s;
        };
        (void)start;
        switch (verb) {
        case 'v':
            // A number with any flag, width or precision is formatted as %g, so "%.3v" acts like
            // "%.3g". A plain %v prints the number as an action would. Strings obey the precision,
            // while the remaining kinds are only padded.
            if (a.kind == Value::number && (has_precision || !flags.empty() || !width.empty()))
                out += go_printf_float((directive + "g").c_str(), a.f);
            else out += pad(a.kind == Value::string ? truncate(a.s) : print_value(a));
            break;
        case 's': out += a.kind == Value::string ? pad(truncate(a.s)) : bad(); break;
        case 'q': out += a.kind == Value::string ? pad(go_quote(truncate(a.s))) : bad(); break;
        case 't': out += a.kind == Value::boolean ? pad(a.b ? "true" : "false") : bad(); break;
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            if (a.kind == Value::integer) {
                // The argument is passed as long long, so the directive needs the matching "ll"
                // before its verb: "%05d" becomes "%05lld", and 42 prints as 00042.
                out += c_format((directive + "ll" + verb).c_str(), static_cast<long long>(a.i));
            } else if (a.kind == Value::string && (verb == 'x' || verb == 'X')) {
                // The precision counts the bytes written in hex.
                const size_t n = has_precision ? std::min<size_t>(a.s.size(), std::stoul("0" + precision))
                                               : a.s.size();
                std::string hex;
                // The mask undoes sign extension where char is signed. Without it the byte 0xC3
                // would print as ffffffc3.
                for (size_t k = 0; k < n; k++) hex += c_format(verb == 'x' ? "%02x" : "%02X", a.s[k] & 0xFF);
                out += pad(hex);
            } else {
                out += bad();
            }
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            // Integers are not converted: "%f" with 3 prints "%!f(int=3)". A template has to pass
            // a float, such as 3.0 or .Value.
            if (a.kind != Value::number) {
                out += bad();
            } else if ((verb == 'g' || verb == 'G') && !has_precision) {
                // Without a precision Go prints the shortest digits that read back as the same
                // number, whereas C's %g would stop at six. This path therefore avoids the C
                // directive and applies the width itself.
                out += pad(go_format_float(a.f, 'g'));
            } else {
                // Reached for the e and f verbs only, because g without a precision was handled
                // above. Six digits is their default.
                if (!has_precision) directive += ".6";
                out += go_printf_float((directive + verb).c_str(), a.f);
            }
            break;
        default: out += std::string("%!") + verb + "(" + go_type(a) + "=" + print_value(a) + ")";
        }
    }
    // Arguments that no directive took are listed at the end, for example "%!(EXTRA int=3,
    // string=x)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t n = next; n < args.size(); n++) {
            if (n > next) out += ", ";
            out += std::string(go_type(args[n])) + "=" + print_value(args[n]);
        }
        out += ")";
    }
    return out;
}

// ------------------------------------------------------------ the functions

struct Context {
    // Borrowed for the duration of one execution. It is null in the empty Context that functions
    // here pass when they call f_print or f_urlquery directly, which do not read it.
    const TemplateQuery *query;
};

using Function = Value (*)(const std::vector<Value> &args, const Context &ctx);

// Go's comparison of two basic values: -1, 0 or 1; kinds must agree.
int compare(const Value &a, const Value &b) {
    // Kinds are never converted to each other, so comparing the float .Value with the literal 1
    // fails, and a template must write {{if gt $value 1.0}}.
    if (a.kind != b.kind) fail("incompatible types for comparison");
    switch (a.kind) {
    case Value::integer: return a.i < b.i ? -1 : a.i > b.i;
    case Value::number: return a.f < b.f ? -1 : a.f > b.f;
    case Value::string: return a.s < b.s ? -1 : a.s > b.s;
    case Value::boolean:
        if (a.b == b.b) return 0;
        fail("invalid type for comparison");
    default: fail("invalid type for comparison");
    }
}

bool equal(const Value &a, const Value &b) {
    if (a.kind != b.kind) fail("incompatible types for comparison");
    // Booleans must be handled before compare(), which raises a failure for two that differ
    // because they have no order. Maps, vectors, samples and nil fall through to compare() and are
    // refused there.
    if (a.kind == Value::boolean) return a.b == b.b;
    if (a.kind == Value::number) return a.f == b.f;  // NaN is equal to nothing
    return compare(a, b) == 0;
}

std::string si_prefix(double v, const char *const *prefixes, double step, bool up, const char *suffix) {
    const char *prefix = "";
    for (int n = 0; n < 8; n++) {
        if (up ? std::fabs(v) < step : std::fabs(v) >= 1) break;
        prefix = prefixes[n];
        v = up ? v / step : v * step;
    }
    return go_printf_float("%.4g", v) + prefix + suffix;
}

// si_prefix indexes these tables from 0 to 7, so each must keep eight entries, ordered from the
// first step outward.
const char *const kBig[] = {"k", "M", "G", "T", "P", "E", "Z", "Y"};
const char *const kSmall[] = {"m", "u", "n", "p", "f", "a", "z", "y"};
const char *const kBinary[] = {"ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};

Value f_humanize(const std::vector<Value> &a, const Context &) {
    double v = to_float(a[0]);
    // These values never reach the stopping condition of si_prefix. Zero would run through all the
    // small prefixes and come out as "0y", and infinity would end with "Y".
    if (v == 0 || std::isnan(v) || std::isinf(v)) return Value::str(go_printf_float("%.4g", v));
    if (std::fabs(v) >= 1) return Value::str(si_prefix(v, kBig, 1000, true, ""));
    return Value::str(si_prefix(v, kSmall, 1000, false, ""));
}

Value f_humanize1024(const std::vector<Value> &a, const Context &) {
    double v = to_float(a[0]);
    // There are no prefixes for small values here, so a magnitude up to 1 is printed as it is.
    // Between 1 and 1024 si_prefix stops at once and adds nothing; 1536 gives 1.5ki.
    if (std::fabs(v) <= 1 || std::isnan(v) || std::isinf(v)) return Value::str(go_printf_float("%.4g", v));
    return Value::str(si_prefix(v, kBinary, 1024, true, ""));
}

Value f_humanize_duration(const std::vector<Value> &a, const Context &) {
    double v = to_float(a[0]);
    if (std::isnan(v) || std::isinf(v)) return Value::str(go_printf_float("%.4g", v));
    if (v == 0) return Value::str(go_printf_float("%.4g", v) + "s");
    char out[128];
    if (std::fabs(v) >= 1) {
        const char *sign = "";
        // The sign is taken off first so that the divisions and remainders below work on a
        // positive number: -90 becomes "-1m 30s" rather than having a minus on each part.
        if (v < 0) {
            sign = "-";
            v = -v;
        }
        auto d = static_cast<int64_t>(v);
        // Splits whole seconds into units: 93784 is 1d 2h 3m 4s. The largest unit that is not zero
        // picks the format, and the smaller ones are printed even when zero, as in "1h 0m 5s". The
        // fraction is dropped from one minute upward, so 61.7 gives "1m 1s", but 12.5 stays
        // "12.5s".
        long long seconds = d % 60, minutes = (d / 60) % 60, hours = (d / 3600) % 24, days = d / 86400;
        if (days) snprintf(out, sizeof out, "%s%lldd %lldh %lldm %llds", sign, days, hours, minutes, seconds);
        else if (hours) snprintf(out, sizeof out, "%s%lldh %lldm %llds", sign, hours, minutes, seconds);
        else if (minutes) snprintf(out, sizeof out, "%s%lldm %llds", sign, minutes, seconds);
        else return Value::str(std::string(sign) + go_printf_float("%.4g", v) + "s");
        return Value::str(out);
    }
    // Below one second the small prefixes serve as units, so 0.0042 gives "4.2ms".
    return Value::str(si_prefix(v, kSmall, 1000, false, "s"));
}

Value f_humanize_percentage(const std::vector<Value> &a, const Context &) {
    return Value::str(go_printf_float("%.4g", to_float(a[0]) * 100) + "%");
}

Value f_humanize_timestamp(const std::vector<Value> &a, const Context &) {
    double v = to_float(a[0]);
    if (std::isnan(v) || std::isinf(v)) return Value::str(go_printf_float("%.4g", v));
    double ns = v * 1e9;
    // Must come before the cast, because converting a double outside the range of int64_t is
    // undefined. The constant is 2 to the power 63: the positive value is already one too large,
    // hence >=, while the negative one can still be represented, hence the plain <.
    if (ns >= 9.2233720368547758e18 || ns < -9.2233720368547758e18)
        fail(go_format_float(v, 'g') +
             " cannot be represented as a nanoseconds timestamp since it overflows int64");
    // Dividing and multiplying again cuts the time to whole milliseconds. An argument of 1.5
    // prints as 1970-01-01 00:00:01.5 +0000 UTC.
    return Value::str(go_time_text(static_cast<int64_t>(ns) / 1000000 * 1000000, TimeLayout::go_string));
}

Value f_printf(const std::vector<Value> &a, const Context &) {
    // The format comes first and a piped value arrives last, so {{$value | printf "%.2f"}} formats
    // $value.
    std::vector<Value> rest(a.begin() + 1, a.end());
    return Value::str(go_printf(to_string_arg(a[0], "printf"), rest));
}

// fmt.Sprint: a blank between operands when neither is a string.
Value f_print(const std::vector<Value> &a, const Context &) {
    // The arguments "a", 1, 2 give "a1 2": no blank next to the string, one between the two
    // numbers.
    std::string out;
    for (size_t n = 0; n < a.size(); n++) {
        if (n && a[n].kind != Value::string && a[n - 1].kind != Value::string) out += ' ';
        out += print_value(a[n]);
    }
    return Value::str(out);
}

Value f_println(const std::vector<Value> &a, const Context &) {
    std::string out;
    for (size_t n = 0; n < a.size(); n++) out += (n ? " " : "") + print_value(a[n]);
    return Value::str(out + "\n");
}

Value f_to_upper(const std::vector<Value> &a, const Context &) {
    std::string s = to_string_arg(a[0], "toUpper");
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value::str(s);
}

Value f_to_lower(const std::vector<Value> &a, const Context &) {
    std::string s = to_string_arg(a[0], "toLower");
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Value::str(s);
}

// strings.Title: the first letter of every word upper-cased.
Value f_title(const std::vector<Value> &a, const Context &) {
    std::string s = to_string_arg(a[0], "title");
    bool start = true;
    for (char &c : s) {
        auto u = static_cast<unsigned char>(c);
        // The apostrophe keeps "don't" one word, so the t is not capitalized. Bytes of multi-byte
        // characters count as letters but are left unchanged, so a word that starts with one keeps
        // its first letter as it was.
        bool letter = std::isalnum(u) || c == '_' || c == '\'' || u >= 0x80;
        if (letter && start && u < 0x80) c = static_cast<char>(std::toupper(u));
        start = !letter;
    }
    return Value::str(s);
}

// Go's $1, ${1}, $name and ${name} in a replacement, as RE2's \1.
std::string re2_rewrite(const RE2 &re, const std::string &repl) {
    // Scans the replacement once. With a pattern that has one group, "$1-$$" becomes "\1-$".
    std::string out;
    const auto &names = re.NamedCapturingGroups();
    for (size_t i = 0; i < repl.size(); i++) {
        char c = repl[i];
        // A backslash introduces a group reference in RE2's rewrite text but is an ordinary
        // character in Go's, so it has to be doubled to come out once.
        if (c == '\\') {
            out += "\\\\";
            continue;
        }
        if (c != '$') {
            out += c;
            continue;
        }
        if (i + 1 < repl.size() && repl[i + 1] == '$') {
            out += '$';
            i++;
            continue;
        }
        std::string name;
        size_t j = i + 1;
        bool braced = j < repl.size() && repl[j] == '{';
        if (braced) j++;
        // Takes the longest possible name, as Go does. "$1x" therefore refers to a group called
        // "1x" and is empty if there is none; writing "${1}x" separates the two.
        while (j < repl.size() && (std::isalnum(static_cast<unsigned char>(repl[j])) || repl[j] == '_'))
            name += repl[j++];
        if (braced) {
            if (j >= repl.size() || repl[j] != '}' || name.empty()) {
                out += c;  // Go leaves a malformed reference as it is
                continue;
            }
            j++;
        }
        if (name.empty()) {
            out += c;
            continue;
        }
        // Leaves i on the last character of the reference, since the loop's own increment steps
        // past it.
        i = j - 1;
        int group = -1;
        if (std::all_of(name.begin(), name.end(),
                        [](char d) { return std::isdigit(static_cast<unsigned char>(d)); }))
            group = std::atoi(name.c_str());
        else if (auto it = names.find(name); it != names.end()) group = it->second;
        // RE2 reads a single digit after the backslash, so "\12" would mean group 1 followed by
        // the character 2. Group 0 is the whole match.
        if (group >= 0 && group <= re.NumberOfCapturingGroups() && group <= 9) out += "\\" + std::to_string(group);
        // An unknown group is the empty text, as in Go.
    }
    return out;
}

Value f_re_replace_all(const std::vector<Value> &a, const Context &) {
    // The text is the last argument so that it can be piped in: {{"db1:9100" | reReplaceAll ":.*"
    // ""}} gives db1. The pattern is compiled on every call. Quiet keeps RE2 from logging a bad
    // pattern, which is reported through fail instead.
    std::string pattern = to_string_arg(a[0], "reReplaceAll");
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) fail("error parsing regexp: " + re.error());
    std::string text = to_string_arg(a[2], "reReplaceAll");
    RE2::GlobalReplace(&text, re, re2_rewrite(re, to_string_arg(a[1], "reReplaceAll")));
    return Value::str(text);
}

Value f_match(const std::vector<Value> &a, const Context &) {
    RE2 re(to_string_arg(a[0], "match"), RE2::Quiet);
    if (!re.ok()) fail("error parsing regexp: " + re.error());
    // The pattern may match anywhere in the text, so a template that wants the whole text matched
    // has to write ^ and $.
    return Value::boolean_of(RE2::PartialMatch(to_string_arg(a[1], "match"), re));
}

Value f_query(const std::vector<Value> &a, const Context &ctx) {
    std::string expr = to_string_arg(a[0], "query");
    auto out = std::make_shared<std::vector<QuerySample>>();
    std::string error;
    // Tests the pointer before the callback it points to, as either can be absent. An error from
    // the callback is raised through fail, so the template stops and the message gains the
    // position in Executor::call.
    if (!ctx.query || !*ctx.query) fail("queries are not available here");
    if (!(*ctx.query)(expr, out.get(), &error)) fail(error);
    Value v;
    v.kind = Value::vector;
    v.v = out;
    return v;
}

Value f_first(const std::vector<Value> &a, const Context &) {
    if (a[0].kind != Value::vector)
        fail(std::string("wrong type for value; expected template.queryResult; got ") + go_type(a[0]));
    // An empty result is an error rather than an empty sample. Templates avoid it by testing
    // first, as in {{with query "up"}}{{. | first | value}}{{end}}, because an empty vector is
    // false.
    if (a[0].v->empty()) fail("first() called on vector with no elements");
    Value v;
    v.kind = Value::sample;
    v.sm = std::make_shared<QuerySample>(a[0].v->front());
    return v;
}

// The reference points into the sample held by v, so it is valid only as long as that argument is.
const QuerySample &sample_arg(const Value &v) {
    if (v.kind != Value::sample)
        fail(std::string("wrong type for value; expected *template.sample; got ") + go_type(v));
    return *v.sm;
}

Value f_label(const std::vector<Value> &a, const Context &) {
    std::string name = to_string_arg(a[0], "label");
    const QuerySample &s = sample_arg(a[1]);
    auto it = s.labels.find(name);
    // A missing label gives the empty text rather than an error, the same as field access on a
    // label map.
    return Value::str(it == s.labels.end() ? "" : it->second);
}

Value f_value(const std::vector<Value> &a, const Context &) { return Value::num(sample_arg(a[0]).value); }

Value f_strvalue(const std::vector<Value> &a, const Context &) {
    const QuerySample &s = sample_arg(a[0]);
    auto it = s.labels.find("__value__");
    return Value::str(it == s.labels.end() ? "" : it->second);
}

Value f_sort_by_label(const std::vector<Value> &a, const Context &) {
    std::string name = to_string_arg(a[0], "sortByLabel");
    if (a[1].kind != Value::vector)
        fail(std::string("wrong type for value; expected template.queryResult; got ") + go_type(a[1]));
    // Sorts a copy, because the vector may also be held by a template variable. Samples without
    // the label compare as empty text and come first, and equal ones keep their order. The
    // comparison is by text, so "10" comes before "9".
    auto sorted = std::make_shared<std::vector<QuerySample>>(*a[1].v);
    std::stable_sort(sorted->begin(), sorted->end(), [&](const QuerySample &x, const QuerySample &y) {
        auto ix = x.labels.find(name), iy = y.labels.find(name);
        return (ix == x.labels.end() ? "" : ix->second) < (iy == y.labels.end() ? "" : iy->second);
    });
    Value v;
    v.kind = Value::vector;
    v.v = sorted;
    return v;
}

// True when the first argument equals at least one of the others, so {{if eq $labels.env "prod"
// "staging"}} tests both. The search stops at the first match: eq 1 1 "a" is true, while eq 1 "a"
// 1 fails on the mismatched kinds.
Value f_eq(const std::vector<Value> &a, const Context &) {
    for (size_t n = 1; n < a.size(); n++)
        if (equal(a[0], a[n])) return Value::boolean_of(true);
    return Value::boolean_of(false);
}
Value f_ne(const std::vector<Value> &a, const Context &) { return Value::boolean_of(!equal(a[0], a[1])); }
Value f_lt(const std::vector<Value> &a, const Context &) { return Value::boolean_of(compare(a[0], a[1]) < 0); }
Value f_le(const std::vector<Value> &a, const Context &) { return Value::boolean_of(compare(a[0], a[1]) <= 0); }
Value f_gt(const std::vector<Value> &a, const Context &) { return Value::boolean_of(compare(a[0], a[1]) > 0); }
Value f_ge(const std::vector<Value> &a, const Context &) { return Value::boolean_of(compare(a[0], a[1]) >= 0); }
Value f_not(const std::vector<Value> &a, const Context &) { return Value::boolean_of(!truthy(a[0])); }

Value f_len(const std::vector<Value> &a, const Context &) {
    const Value &v = a[0];
    // Length in bytes rather than characters, as in Go: "é" has length 2.
    if (v.kind == Value::string) return Value::integer_of(static_cast<int64_t>(v.s.size()));
    if (v.kind == Value::map) return Value::integer_of(static_cast<int64_t>(v.m->size()));
    if (v.kind == Value::vector) return Value::integer_of(static_cast<int64_t>(v.v->size()));
    fail(std::string("len of type ") + go_type(v));
}

Value f_index(const std::vector<Value> &a, const Context &) {
    // Each further argument goes one level deeper into the current value, and with no further
    // argument the value itself is returned. On a map a missing key gives the empty text, while on
    // a vector an index outside 0 to size - 1 is an error.
    Value v = a[0];
    for (size_t n = 1; n < a.size(); n++) {
        if (v.kind == Value::map) {
            if (a[n].kind != Value::string)
                fail("value has type " + std::string(go_type(a[n])) + "; should be string");
            auto it = v.m->find(a[n].s);
            v = Value::str(it == v.m->end() ? "" : it->second);
        } else if (v.kind == Value::vector) {
            if (a[n].kind != Value::integer)
                fail("cannot index slice/array with type " + std::string(go_type(a[n])));
            if (a[n].i < 0 || a[n].i >= static_cast<int64_t>(v.v->size()))
                fail("index out of range: " + std::to_string(a[n].i));
            Value s;
            s.kind = Value::sample;
            // The element is copied into s before v is replaced, because the assignment can
            // release the vector being read.
            s.sm = std::make_shared<QuerySample>((*v.v)[static_cast<size_t>(a[n].i)]);
            v = s;
        } else {
            fail(std::string("can't index item of type ") + go_type(v));
        }
    }
    return v;
}

Value f_urlquery(const std::vector<Value> &a, const Context &) {
    return Value::str(go_query_escape(f_print(a, {}).s));
}

Value f_html(const std::vector<Value> &a, const Context &) {
    std::string s = f_print(a, {}).s, out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        // Writes U+FFFD, the replacement character, in UTF-8, as Go does for a zero byte.
        case '\0': out += "\xef\xbf\xbd"; break;
        default: out += c;
        }
    }
    return Value::str(out);
}

// Go's JSEscapeString.
Value f_js(const std::vector<Value> &a, const Context &) {
    std::string s = f_print(a, {}).s, out;
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\u%04X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return Value::str(out);
}

Value f_safe_html(const std::vector<Value> &a, const Context &) {
    // Checks the type and returns the text as it came. Actions append their value without HTML
    // escaping, so there is no marking to carry along.
    return Value::str(to_string_arg(a[0], "safeHtml"));
}

Value f_strip_port(const std::vector<Value> &a, const Context &) {
    std::string s = to_string_arg(a[0], "stripPort");
    // In brackets only the address between them is returned, so "[::1]:9100" gives "::1". Without
    // a closing bracket the text is left alone.
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        return Value::str(close == std::string::npos ? s : s.substr(1, close - 1));
    }
    size_t colon = s.rfind(':');
    // More than one colon without brackets is taken for an IPv6 address with no port and kept
    // whole. "db1:9100" has exactly one and becomes "db1".
    if (colon == std::string::npos || s.find(':') != colon) return Value::str(s);
    return Value::str(s.substr(0, colon));
}

Value f_graph_link(const std::vector<Value> &a, const Context &) {
    // The expression is escaped as a query parameter: up == 0 becomes up+%3D%3D+0.
    std::string e = f_urlquery({a[0]}, {}).s;
    return Value::str("/graph?g0.expr=" + e + "&g0.tab=0");
}

Value f_table_link(const std::vector<Value> &a, const Context &) {
    std::string e = f_urlquery({a[0]}, {}).s;
    return Value::str("/graph?g0.expr=" + e + "&g0.tab=1");
}

struct FunctionRow {
    const char *name;
    // Executor::call checks these bounds before calling, and the functions above index their
    // arguments without looking at the size. Lowering min_args without changing the function would
    // let it read past the end of the vector.
    int min_args, max_args;  // max -1: any number
    Function fn;
};

// and, or and the variables' definitions are handled by the executor
// (they do not evaluate every argument).
constexpr FunctionRow kFunctions[] = {
    {"and", 1, -1, nullptr},
    {"or", 1, -1, nullptr},
    {"not", 1, 1, f_not},
    {"len", 1, 1, f_len},
    {"index", 1, -1, f_index},
    {"print", 0, -1, f_print},
    {"printf", 1, -1, f_printf},
    {"println", 0, -1, f_println},
    {"urlquery", 0, -1, f_urlquery},
    {"html", 0, -1, f_html},
    {"js", 0, -1, f_js},
    {"eq", 2, -1, f_eq},
    {"ne", 2, 2, f_ne},
    {"lt", 2, 2, f_lt},
    {"le", 2, 2, f_le},
    {"gt", 2, 2, f_gt},
    {"ge", 2, 2, f_ge},
    {"query", 1, 1, f_query},
    {"first", 1, 1, f_first},
    {"label", 2, 2, f_label},
    {"value", 1, 1, f_value},
    {"strvalue", 1, 1, f_strvalue},
    {"sortByLabel", 2, 2, f_sort_by_label},
    {"reReplaceAll", 3, 3, f_re_replace_all},
    {"match", 2, 2, f_match},
    {"safeHtml", 1, 1, f_safe_html},
    {"title", 1, 1, f_title},
    {"toUpper", 1, 1, f_to_upper},
    {"toLower", 1, 1, f_to_lower},
    {"stripPort", 1, 1, f_strip_port},
    {"graphLink", 1, 1, f_graph_link},
    {"tableLink", 1, 1, f_table_link},
    {"humanize", 1, 1, f_humanize},
    {"humanize1024", 1, 1, f_humanize1024},
    {"humanizeDuration", 1, 1, f_humanize_duration},
    {"humanizePercentage", 1, 1, f_humanize_percentage},
    {"humanizeTimestamp", 1, 1, f_humanize_timestamp},
};

// The parser refuses a name for which this returns null, so Executor::call uses the row without
// testing it.
const FunctionRow *find_function(const std::string &name) {
    for (const FunctionRow &row : kFunctions)
        if (name == row.name) return &row;
    return nullptr;
}

// ------------------------------------------------------------ the parser

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Parser {
  public:
    // Keeps references only, so both strings must outlive the parser. Template::parse passes its
    // own members.
    Parser(const std::string &name, const std::string &text) : name_(name), s_(text) {}

    std::unique_ptr<TemplateNode> parse() {
        // "$" is in scope from the start; the executor binds it to the template data in its
        // constructor.
        vars_.push_back("$");
        auto root = parse_list(true);
        return root;
    }

  private:
    // Blocks and parentheses nest at most kMaxDepth deep, so that neither
    // parsing nor executing a hostile template can run out of stack.
    static constexpr int kMaxDepth = 1000;
    // Counts one level for as long as it lives, so depth_ falls again on every way out of the
    // function. Each {{else if}} opens a nested block and so uses a level too. If the constructor
    // raises the error, its destructor does not run, but by then the parse is over.
    struct Nesting {
        Parser *p;
        Nesting(Parser *parser, size_t pos) : p(parser) {
            if (++p->depth_ > kMaxDepth) p->error("max depth exceeded", pos);
        }
        ~Nesting() { p->depth_--; }
    };

    // Parse errors name the line of the token: "template: NAME:LINE: ...".
    [[noreturn]] void error(const std::string &message, size_t pos) {
        // Lines count from 1, and a position past the end of the text reports the last line.
        // kDefinitions has no newline, so the number matches the rule's own text even though the
        // definitions stand in front of it.
        size_t line = 1;
        for (size_t i = 0; i < pos && i < s_.size(); i++) line += s_[i] == '\n';
        fail("template: " + name_ + ":" + std::to_string(line) + ": " + message);
    }

    // The word of the action at p (a keyword), or "".
    std::string word_at(size_t p) {
        // Looks without moving p_. It returns the whole identifier, so a word such as "iffy" is
        // not taken for "if".
        size_t e = p;
        while (e < s_.size() && is_ident(s_[e])) e++;
        return s_.substr(p, e - p);
    }

    void skip_space() {
        while (p_ < s_.size() && is_space(s_[p_])) p_++;
    }

    // At the end of an action: "}}" or " -}}" (which trims the text after).
    bool at_close() {
        // Looks only and leaves p_ where it is; close_action does the consuming. The dash needs a
        // blank before it to count as a trim marker. compare() shortens its range at the end of
        // the text, so no separate length check is needed.
        size_t q = p_;
        if (q < s_.size() && s_[q] == '-' && q > 0 && is_space(s_[q - 1]) && s_.compare(q + 1, 2, "}}") == 0)
            return true;
        return s_.compare(q, 2, "}}") == 0;
    }

    void close_action() {
        skip_space();
        if (p_ < s_.size() && s_[p_] == '-' && s_.compare(p_ + 1, 2, "}}") == 0) {
            // Steps over "-}}" and then over the blanks after it, which trims the following text
            // simply because the next text node starts later.
            p_ += 3;
            while (p_ < s_.size() && is_space(s_[p_])) p_++;
            return;
        }
        if (s_.compare(p_, 2, "}}") != 0) {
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
        // Each round takes the text up to the next "{{" and then handles what that opens: a
        // comment, an end or else that finishes this list, a control block, or an action.
        for (;;) {
            size_t open = s_.find("{{", p_);
            std::string text = s_.substr(p_, open == std::string::npos ? std::string::npos : open - p_);
            size_t action = open;
            // The dash is a trim marker only when a blank follows it. That keeps {{-3}} as the
            // number minus three, while {{- 3}} prints 3 and trims the blanks before it.
            bool trim_left = open != std::string::npos && s_.compare(open + 2, 1, "-") == 0 &&
                             open + 3 < s_.size() && is_space(s_[open + 3]);
            if (trim_left)
                while (!text.empty() && is_space(text.back())) text.pop_back();
            if (!text.empty()) {
                auto t = std::make_unique<TemplateNode>();
                t->kind = TemplateNode::text_;
                t->pos = p_;
                t->text = text;
                list->items.push_back(std::move(t));
            }
            if (open == std::string::npos) {
                p_ = s_.size();
                // Only the top list may end with the text. Inside a block this means that its
                // {{end}} is missing.
                if (!top) error("unexpected EOF", p_);
                ended_by_ = "";
                return list;
            }
            p_ = action + 2 + (trim_left ? 2 : 0);
            skip_space();
            if (s_.compare(p_, 2, "/*") == 0) {
                size_t end = s_.find("*/", p_ + 2);
                if (end == std::string::npos) error("unclosed comment", p_);
                p_ = end + 2;
                close_action();
                continue;
            }
            size_t pos = p_;
            std::string word = word_at(p_);
            if (word == "end" || word == "else") {
                if (top) error("unexpected {{" + word + "}}", pos);
                p_ += word.size();
                ended_by_ = word;
                // For "end" the action is closed here. For "else" it stays open, because
                // parse_control must first see whether an "if" follows in the same action.
                if (word == "end") close_action();
                return list;
            }
            if (word == "if" || word == "range" || word == "with") {
                p_ += word.size();
                list->items.push_back(parse_control(word, pos));
                continue;
            }
            if (word == "define" || word == "template" || word == "block" || word == "break" || word == "continue")
                error("{{" + word + "}} is not supported in rule templates", pos);
            auto a = std::make_unique<TemplateNode>();
            a->kind = TemplateNode::action_;
            a->pos = pos;
            a->pipe = parse_pipe(pos, false);
            if (a->pipe.cmds.empty()) error("missing value for command", pos);
            // A pipe also stops at a ")", so this is where a closing parenthesis without an
            // opening one is refused.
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
        // Variables declared by the block's pipeline or inside the block are dropped from the
        // scope at its end, so using one afterwards is a parse error.
        size_t mark = vars_.size();
        n->pipe = parse_pipe(pos, word == "range");
        if (n->pipe.cmds.empty()) error("missing value for " + word, pos);
        close_action();
        n->body = parse_list(false);
        if (ended_by_ == "else") {
            skip_space();
            std::string next = word_at(p_);
            if (next == "if" && word == "if") {
                // {{else if x}} is {{else}}{{if x}}...{{end}}{{end}}
                size_t at = p_;
                p_ += 2;
                // The inner if consumes the single {{end}} that the chain shares, so this branch
                // returns without looking for another.
                auto inner = parse_control("if", at);
                n->else_body = std::make_unique<TemplateNode>();
                n->else_body->kind = TemplateNode::list_;
                n->else_body->items.push_back(std::move(inner));
                vars_.resize(mark);
                return n;
            }
            close_action();
            n->else_body = parse_list(false);
            // An else list may finish only with {{end}}, so a second {{else}} in the same block is
            // refused.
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
        // Finds out whether the pipe starts with a declaration by looking past each variable. For
        // "$i, $e := ..." the first round takes $i at the comma, which only range allows, and the
        // second takes $e at ":=". For "$x | len" neither sign follows, so p_ goes back to save
        // and $x is read again as an operand.
        while (p_ < s_.size() && s_[p_] == '$') {
            size_t q = p_ + 1;
            while (q < s_.size() && is_ident(s_[q])) q++;
            std::string var = s_.substr(p_, q - p_);
            size_t r = q;
            while (r < s_.size() && is_space(s_[r])) r++;
            // "==" is excluded so that it is not mistaken for an assignment.
            if (s_.compare(r, 2, ":=") == 0 || (s_.compare(r, 1, "=") == 0 && s_.compare(r, 2, "==") != 0)) {
                names.push_back(var);
                pipe.assign = s_[r] == '=';
                p_ = r + (pipe.assign ? 1 : 2);
                break;
            }
            if (range && names.empty() && r < s_.size() && s_[r] == ',') {
                names.push_back(var);
                p_ = r + 1;
                skip_space();
                continue;
            }
            names.clear();
            p_ = save;
            break;
        }
        if (!names.empty() && p_ == save) names.clear();
        for (const std::string &var : names) {
            if (pipe.assign) {
                if (std::find(vars_.begin(), vars_.end(), var) == vars_.end())
                    error("undefined variable \"" + var + "\"", save);
            }
        }
        pipe.decl = names;
        for (;;) {
            skip_space();
            // The ")" is left for the caller: parse_operand expects it after a parenthesized pipe.
            if (at_close() || p_ >= s_.size() || s_[p_] == ')') break;
            pipe.cmds.push_back(parse_command());
            skip_space();
            if (p_ < s_.size() && s_[p_] == '|') {
                p_++;
                continue;
            }
            break;
        }
        // The names enter the scope only after the commands are parsed, so in {{$x := $x}} the
        // right side means an earlier $x, and it is an error if there is none.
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
            // Operands must be separated by blanks: "a""b" is refused here instead of being read
            // as two arguments.
            if (p_ < s_.size() && !is_space(s_[p_]) && !at_close() && s_[p_] != '|' && s_[p_] != ')')
                error("unexpected \"" + std::string(1, s_[p_]) + "\" in operand", p_);
        }
        if (cmd.args.empty()) error("missing value for command", cmd.pos);
        // The blanks before the closing marker are left out, so that error messages quote just the
        // command, as in at <humanize .Value>.
        size_t end = p_;
        while (end > cmd.pos && is_space(s_[end - 1])) end--;
        cmd.source = s_.substr(cmd.pos, end - cmd.pos);
        return cmd;
    }

    void parse_fields(Operand *op) {
        // A dot belongs to the chain only when an identifier follows directly. Any other dot is
        // left in place for the caller to refuse.
        while (p_ < s_.size() && s_[p_] == '.' && p_ + 1 < s_.size() && is_ident(s_[p_ + 1])) {
            size_t q = ++p_;
            while (p_ < s_.size() && is_ident(s_[p_])) p_++;
            op->fields.push_back(s_.substr(q, p_ - q));
        }
    }

    Operand parse_operand() {
        Operand op;
        op.pos = p_;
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
            // Checked while parsing, so a misspelled variable is reported by Template::parse
            // rather than at the first execution.
            if (std::find(vars_.begin(), vars_.end(), op.name) == vars_.end())
                error("undefined variable \"" + op.name + "\"", p_);
            p_ = q;
            parse_fields(&op);
        } else if (c == '"' || c == '`') {
            op.kind = Operand::string;
            op.text = parse_string();
        } else if (c == '\'') {
            op.kind = Operand::integer;
            if (p_ + 2 >= s_.size() || s_[p_ + 2] != '\'') error("malformed character constant", p_);
            // A character constant is an integer, as in Go, so 'a' is 97.
            op.i = static_cast<unsigned char>(s_[p_ + 1]);
            p_ += 3;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
            size_t q = p_ + 1;
            // A sign inside the number is accepted only right after an e, so 1e-5 is read as one
            // number.
            while (q < s_.size() && (is_ident(s_[q]) || s_[q] == '.' ||
                                     ((s_[q] == '-' || s_[q] == '+') && (s_[q - 1] == 'e' || s_[q - 1] == 'E'))))
                q++;
            std::string text = s_.substr(p_, q - p_);
            char *end = nullptr;
            // A point or an exponent makes a float, so 1.5 and 1e3 are numbers and 10 is an
            // integer. The x is tested as well because 0x1E contains an E that is a hex digit.
            // Base 0 lets strtoll follow the prefix: 0x10 is 16 and 010 is 8.
            if (text.find_first_of(".eE") == std::string::npos || text.find_first_of("xX") != std::string::npos) {
                op.kind = Operand::integer;
                op.i = std::strtoll(text.c_str(), &end, 0);
            } else {
                op.kind = Operand::number;
                op.f = std::strtod(text.c_str(), &end);
            }
            if (!end || *end) error("bad number syntax: \"" + text + "\"", p_);
            p_ = q;
        } else if (c == '(') {
            Nesting nesting(this, p_);
            p_++;
            op.kind = Operand::pipe;
            op.sub = std::make_shared<Pipe>(parse_pipe(op.pos, false));
            skip_space();
            if (p_ >= s_.size() || s_[p_] != ')') error("unclosed left paren", op.pos);
            p_++;
            // Fields may follow the closing parenthesis, as in (query "up" | first).Value.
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
                // An unknown function is an error while parsing, which is what lets the executor
                // look up names without checking the result.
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
            // A double-quoted string must end on its own line, while a backquoted one may span
            // several. The backquoted form also keeps backslashes as they are, which suits regular
            // expressions.
            if (p_ >= s_.size() || (quote == '"' && s_[p_] == '\n')) error("unterminated quoted string", p_);
            char c = s_[p_++];
            if (c == quote) return out;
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
    size_t p_ = 0;
    // Set by parse_list when it returns and read by parse_control right after. Nested blocks
    // overwrite it, but the enclosing list sets it again at its own end, so it has to be read
    // before anything else is parsed.
    std::string ended_by_;
    std::vector<std::string> vars_;  // in scope while parsing
    int depth_ = 0;
};

// ------------------------------------------------------------ the executor

class Executor {
  public:
    // Keeps references to all its arguments and a pointer to data, so they must live as long as
    // the executor. One executor serves a single execution, and variables do not carry over to the
    // next.
    Executor(const std::string &name, const std::string &source, const TemplateData &data, const Context &ctx)
        : name_(name), source_(source), ctx_(ctx) {
        root_.kind = Value::data;
        root_.d = &data;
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
            // An action that declares or assigns a variable prints nothing.
            if (node.pipe.decl.empty()) *out += print_value(v);
            break;
        }
        case TemplateNode::if_:
        case TemplateNode::with_: {
            size_t mark = vars_.size();
            Value v = pipe(node.pipe, dot);
            // with makes its value the dot for the body, while if leaves the dot alone, and the
            // else branch sees the outer dot in both cases. Variables declared inside are cut off
            // at mark afterwards; assignments with "=" to outer variables remain, because they
            // change entries below it.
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
        // Works on a copy without declarations. Otherwise pipe() would bind the variables to the
        // whole collection instead of its elements.
        Pipe p = node.pipe;
        std::vector<std::string> decl = p.decl;
        p.decl.clear();
        Value v = pipe(p, dot);
        // Collected before the body runs, so the loop does not depend on what the body does to
        // variables. Nil adds nothing and leads to the else branch, just like an empty collection.
        std::vector<std::pair<Value, Value>> items;  // (key or index, element)
        if (v.kind == Value::map) {
            for (const auto &[k, val] : *v.m) items.emplace_back(Value::str(k), Value::str(val));
        } else if (v.kind == Value::vector) {
            for (size_t n = 0; n < v.v->size(); n++) {
                Value s;
                s.kind = Value::sample;
                s.sm = std::make_shared<QuerySample>((*v.v)[n]);
                items.emplace_back(Value::integer_of(static_cast<int64_t>(n)), s);
            }
        } else if (v.kind != Value::nil) {
            error(node.pos, "range can't iterate over " + print_value(v));
        }
        if (items.empty()) {
            if (node.else_body) run(*node.else_body, dot, out);
        }
        for (const auto &[key, element] : items) {
            // Drops the variables of the previous round so that each element starts with a fresh
            // scope. A single name receives the element, not the index; with two names the first
            // is the key or index.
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
        // Lines count from 1 and columns from 0, in bytes. source_ includes kDefinitions, so
        // columns on the first line are shifted by its length.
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

    Value pipe(const Pipe &p, const Value &dot) {
        // The first command gets no piped value; each later one gets the previous result as its
        // last argument.
        Value v;
        bool have = false;
        for (const Command &cmd : p.cmds) {
            v = command(cmd, dot, have ? &v : nullptr);
            have = true;
        }
        for (const std::string &var : p.decl) {
            if (p.assign) {
                // Searches from the newest entry back, so the innermost variable of that name is
                // changed. Its new value outlives the current block if it was declared outside.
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
        // Only functions take arguments, so a field or literal that is followed by operands or
        // stands after a "|" is an error.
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
        // A piped value counts as an argument, so {{.Value | humanize}} gives one.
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
            // The result is the deciding value itself, not a boolean: or "" "x" gives "x", and and
            // returns its first false operand. Later operands are not evaluated, so a query in one
            // of them does not run. A piped value stands last.
            for (size_t n = 1; n <= given; n++) {
                v = n < cmd.args.size() ? operand(cmd.args[n], dot, cmd) : *final;
                if (truthy(v) != is_and) return v;
            }
            return v;
        }
        std::vector<Value> args;
        // Arguments are evaluated outside the try block. An error inside one already carries its
        // own position and must not be wrapped again as an error of this function.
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
            // Newest first, so an inner variable hides an outer one of the same name.
            for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
                if (it->first == op.name) {
                    v = it->second;
                    break;
                }
            break;
        case Operand::function: {
            // A function name used as an argument is called with no arguments. The one-operand
            // command makes the usual argument count check apply and gives errors the function's
            // name as context.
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
        // Applied left to right, so .Labels.job first takes the label map from the data and then
        // the label from the map.
        for (const std::string &field : op.fields) v = field_of(v, field, op, cmd);
        return v;
    }

    // Takes one step of a field chain. Data and samples have a fixed set of names, while a map
    // accepts any. A label value is plain text, so a further step such as $labels.job.x ends in
    // the error at the bottom.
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
        error(op.pos, "can't evaluate field " + field + " in type " + go_type(v), cmd.source);
    }

    const std::string &name_;
    const std::string &source_;
    const Context &ctx_;
    Value root_;
    std::vector<std::pair<std::string, Value>> vars_;
};

// The variables Prometheus defines in front of every rule template.
constexpr const char *kDefinitions =
    "{{$labels := .Labels}}{{$externalLabels := .ExternalLabels}}{{$externalURL := .ExternalURL}}"
    "{{$value := .Value}}";

}  // namespace

// Defaulted here rather than in the class because deleting the tree held by root_ needs the full
// definition of TemplateNode, which is in this file.
Template::Template() = default;
Template::~Template() = default;
Template::Template(Template &&) noexcept = default;
Template &Template::operator=(Template &&) noexcept = default;

bool Template::parse(const std::string &name, const std::string &text, std::string *error) {
    name_ = name;
    // The definitions go on the same line as the start of the text, which keeps line numbers in
    // errors right. The joined text is kept as a member because execute() needs it to work out
    // positions.
    source_ = std::string(kDefinitions) + text;
    try {
        Parser parser(name_, source_);
        root_ = parser.parse();
        return true;
    } catch (const Failure &f) {
        // Drops any tree from an earlier successful parse, so that execute() refuses to run
        // instead of pairing an old tree with the new source.
        root_.reset();
        *error = f.message;
        return false;
    }
}

bool Template::execute(const TemplateData &data, const TemplateQuery &query, std::string *out,
                       std::string *error) const {
    // Output is appended as the tree is walked, so after a failure out can hold the part written
    // before it. Callers should use it only when the result is true.
    out->clear();
    if (!root_) {
        *error = "template not parsed";
        return false;
    }
    Context ctx{&query};
    try {
        // A new executor for each call keeps the method const and starts it with no variable other
        // than "$".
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
