// Go's values in templates: their types' names, their truth, fmt's %v and
// Sprintf of them, and the conversions Prometheus's functions make; see
// template_tree.h.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/go.h"
#include "base/platform.h"
#include "rules/template_tree.h"

namespace vs::rules {

namespace tmpl {

// The returned names go into the error texts of to_float and to_string_arg and into the bad-verb
// and EXTRA texts of go_printf, so changing one changes what users read. The switch covers every
// Kind; a new one needs its case here, or it shows as "?".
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

// Numbers are compared with zero, so NaN counts as true. A map or vector value must have its
// pointer set, since its emptiness is read through it.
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

// fmt's %v.
std::string print_value(const Value &v) {
    switch (v.kind) {
    case Value::nil: return "<nil>";
    case Value::boolean: return v.b ? "true" : "false";
    case Value::integer: return std::to_string(v.i);
    case Value::number: return go_format_float(v.f, 'g');
    case Value::string: return v.s;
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
    // The template data prints as a fixed text; none of its fields are read.
    case Value::data: return "&{...}";
    case Value::vector: {
        std::string out = "[";
        for (size_t n = 0; n < v.v->size(); n++) {
            // Each element is wrapped in a sample value of its own so that the sample case below
            // does the printing. One sample with label a="1" and value 2 gives [&{map[a:1] 2}].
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

// Being [[noreturn]], it can end a branch of a value-returning function, as the default case of
// to_float does.
[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

// Prometheus's convertToFloat.
double to_float(const Value &v) {
    switch (v.kind) {
    case Value::number: return v.f;
    case Value::integer: return static_cast<double>(v.i);
    case Value::string: {
        const char *s = v.s.c_str();
        char *end = nullptr;
        // strtod skips leading blanks by itself, hence the separate test of the first character,
        // and it stops at the first character it can't use: "1.5kg" leaves end at "k" and fails,
        // while "1e3" gives 1000.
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

// Nothing is converted: an integer argument fails with "got int" rather than being turned into its
// digits.
std::string to_string_arg(const Value &v, const char *function) {
    if (v.kind != Value::string)
        fail(std::string("wrong type for value; expected string; got ") + go_type(v) + " in " + function);
    return v.s;
}

// ------------------------------------------------------------ fmt's printf

std::string go_printf(const std::string &format, const std::vector<Value> &args) {
    // Faults in the format or its arguments are written into the output and formatting goes on;
    // nothing is thrown for them. Each directive is read as flags, width, precision and verb, in
    // that order.
    std::string out;
    // Index of the next unused argument. What lies beyond it after the loop is reported as EXTRA.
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
                // The test comes before the digit is added, so n stays far from overflow and the
                // digits collected stay short enough for stoul. Moving i to the end makes the
                // caller write NOVERB.
                if (n > 1000000) {
                    i = format.size();
                    return;
                }
                n = n * 10 + (format[i] - '0');
                *digits += format[i];
            }
        };
        // The flags loop has already taken any leading zeros, so a width starts with a nonzero
        // digit: "%08d" is flag 0 and width 8.
        number(&width);
        if (i < format.size() && format[i] == '.') {
            // Kept apart from the digits because a lone dot is a precision of zero, as in "%.f".
            has_precision = true;
            i++;
            number(&precision);
        }
        // Reached for a format that ends inside a directive, such as "50%" or "%5". Unused
        // arguments are still listed after it.
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = format[i];
        // A literal percent takes no argument, and any flags or width before it are dropped.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += std::string("%!") + verb + "(MISSING)";
            continue;
        }
        // The argument is used up before the verb is judged, so a wrong verb doesn't shift the
        // arguments of later directives.
        const Value &a = args[next++];
        // The directive lacks its verb here; the cases below append it, with a length modifier or
        // default precision where needed.
        std::string directive = "%" + flags + width + (has_precision ? "." + precision : "");
        auto bad = [&] { return std::string("%!") + verb + "(" + go_type(a) + "=" + print_value(a) + ")"; };
        // Go counts a string's precision and width in characters (runes), and
        // pads with zeros on the left under the 0 flag.
        auto runes = [](const std::string &s, size_t *cut_at, size_t most) {
            // Bytes of the form 10xxxxxx continue a character and aren't counted. With most 2,
            // "héllo" stops at byte 3, the first "l", so the cut never splits the "é". When it
            // stops early the count is one too high, so truncate uses only cut_at.
            size_t n = 0, at = 0;
            for (; at < s.size(); at++)
                if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && n++ == most) break;
            if (cut_at) *cut_at = at;
            return n;
        };
        auto truncate = [&](std::string s) {
            size_t at;
            if (has_precision) {
                // The leading "0" lets stoul accept an empty precision as zero.
                runes(s, &at, std::stoul("0" + precision));
                s.resize(at);
            }
            return s;
        };
        auto pad = [&](std::string s) {
            const size_t want = std::stoul("0" + width), have = runes(s, nullptr, SIZE_MAX);
            if (have >= want) return s;
            const bool left = flags.find('-') != std::string::npos;
            // The minus flag overrides the zero flag: "ab" under "%05s" becomes "000ab", but under
            // "%-05s" it gets three blanks on the right.
            const char fill = !left && flags.find('0') != std::string::npos ? '0' : ' ';
            return left ? s + std::string(want - have, ' ') : std::string(want - have, fill) + s;
        };
        (void)start;
        switch (verb) {
        case 'v':
            if (a.kind == Value::number && (has_precision || !flags.empty() || !width.empty()))
                out += go_printf_float((directive + "g").c_str(), a.f);
            else out += pad(a.kind == Value::string ? truncate(a.s) : print_value(a));
            break;
        case 's': out += a.kind == Value::string ? pad(truncate(a.s)) : bad(); break;
        // Truncation comes before quoting and padding after it, so the precision counts the
        // string's own characters while the width includes the quotes.
        case 'q': out += a.kind == Value::string ? pad(go_quote(truncate(a.s))) : bad(); break;
        case 't': out += a.kind == Value::boolean ? pad(a.b ? "true" : "false") : bad(); break;
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            if (a.kind == Value::integer) {
                out += c_format((directive + "ll" + verb).c_str(), static_cast<long long>(a.i));
            } else if (a.kind == Value::string && (verb == 'x' || verb == 'X')) {
                // The precision counts the bytes written in hex.
                const size_t n = has_precision ? std::min<size_t>(a.s.size(), std::stoul("0" + precision))
                                               : a.s.size();
                std::string hex;
                // The mask undoes sign extension where char is signed; without it byte C3 would
                // print as ffffffc3.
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
            // Integers aren't converted for these verbs: 3 under "%f" gives "%!f(int=3)".
            if (a.kind != Value::number) {
                out += bad();
            } else if ((verb == 'g' || verb == 'G') && !has_precision) {
                out += pad(go_format_float(a.f, 'g'));
            } else {
                if (!has_precision) directive += ".6";
                out += go_printf_float((directive + verb).c_str(), a.f);
            }
            break;
        default: out += std::string("%!") + verb + "(" + go_type(a) + "=" + print_value(a) + ")";
        }
    }
    // For example, "%d" with 1 and "a" gives "1%!(EXTRA string=a)".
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

}  // namespace tmpl

// Works byte by byte, so a character of several bytes becomes several escapes: "a b/é" in UTF-8
// gives "a+b%2F%C3%A9".
std::string go_query_escape(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            // Room for the percent sign, two digits and the terminator; c is unsigned, so it never
            // needs more digits.
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string go_time_text(int64_t ns, TimeLayout layout) {
    // In this layout zero stands for Go's zero time, not for 1970; the other layout prints the
    // epoch itself.
    if (ns == 0 && layout == TimeLayout::rfc3339) return "0001-01-01T00:00:00Z";
    // Rounds down rather than toward zero, so that frac is never negative: -1 ns gives second -1
    // and frac 999999999, which prints as 23:59:59.999999999 on 1969-12-31.
    int64_t secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
    long frac = static_cast<long>(ns - secs * 1000000000);
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    gmtime_r(&t, &tm);
    char out[64];
    strftime(out, sizeof out, layout == TimeLayout::rfc3339 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
    std::string s = out;
    if (frac) {
        // Nine padded digits keep the place value, then trailing zeros go: 500000000 becomes ".5".
        // The trimming stops before the dot because frac isn't zero.
        snprintf(out, sizeof out, ".%09ld", frac);
        std::string f = out;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return s + (layout == TimeLayout::rfc3339 ? "Z" : " +0000 UTC");
}

}  // namespace vs::rules
