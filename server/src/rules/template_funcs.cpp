// The functions of rule templates: Go's builtins (and, or, not, len, index,
// print, printf, println, urlquery, html, js, eq, ne, lt, le, gt, ge) and
// Prometheus's (query, first, label, value, humanize, ...), one table of
// {name, arity, implementation}.
#include <re2/re2.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/go.h"
#include "rules/template_tree.h"

namespace vs::rules::tmpl {

namespace {

// Go's comparison of two basic values: -1, 0 or 1; kinds must agree.
int compare(const Value &a, const Value &b) {
    if (a.kind != b.kind) fail("incompatible types for comparison");
    switch (a.kind) {
    // The right side of the ternary is a bool turned into an int, so 7 against 9 gives -1, 9
    // against 7 gives 1 and equal values give 0.
    case Value::integer: return a.i < b.i ? -1 : a.i > b.i;
    case Value::number: return a.f < b.f ? -1 : a.f > b.f;
    // Strings are ordered byte by byte, so "10" comes before "9".
    case Value::string: return a.s < b.s ? -1 : a.s > b.s;
    case Value::boolean:
        if (a.b == b.b) return 0;
        fail("invalid type for comparison");
    default: fail("invalid type for comparison");
    }
}

// Decides booleans and floating-point numbers itself and leaves integers and strings to compare,
// which fails for the remaining kinds. Nothing is converted between kinds, so an integer 1 set
// against a number 1.0 is an error and not a match.
bool equal(const Value &a, const Value &b) {
    if (a.kind != b.kind) fail("incompatible types for comparison");
    if (a.kind == Value::boolean) return a.b == b.b;
    if (a.kind == Value::number) return a.f == b.f;  // NaN is equal to nothing
    return compare(a, b) == 0;
}

// Scales v by step until it fits and returns it with the prefix of the last scaling. Upwards with
// step 1000, 1234567 becomes 1234.567 with "k", then 1.234567 with "M", and prints as "1.235M".
// Downwards, 0.005 becomes 5 with "m". The prefix array must hold eight entries, since the loop
// can reach index 7.
std::string si_prefix(double v, const char *const *prefixes, double step, bool up, const char *suffix) {
    const char *prefix = "";
    for (int n = 0; n < 8; n++) {
        // Tested before each scaling, so a value already in range keeps the empty prefix. The loop
        // also ends after eight prefixes, which leaves a very large or very small value outside
        // the range but still labelled.
        if (up ? std::fabs(v) < step : std::fabs(v) >= 1) break;
        prefix = prefixes[n];
        v = up ? v / step : v * step;
    }
    // Rounding to four digits comes after the prefix is chosen, so 999999 is scaled to 999.999 and
    // prints as "1000k", not "1M".
    return go_printf_float("%.4g", v) + prefix + suffix;
}

const char *const kBig[] = {"k", "M", "G", "T", "P", "E", "Z", "Y"};
const char *const kSmall[] = {"m", "u", "n", "p", "f", "a", "z", "y"};
const char *const kBinary[] = {"ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};

Value f_humanize(const std::vector<Value> &a, const Context &) {
    double v = to_float(a[0]);
    // These values must leave before si_prefix. Zero would be multiplied eight times and come out
    // as "0y", and NaN or infinity would run through every prefix without falling below the step.
    if (v == 0 || std::isnan(v) || std::isinf(v)) return Value::str(go_printf_float("%.4g", v));
    if (std::fabs(v) >= 1) return Value::str(si_prefix(v, kBig, 1000, true, ""));
    return Value::str(si_prefix(v, kSmall, 1000, false, ""));
}

// Unlike f_humanize it has no prefixes for fractions: 0.5 prints as "0.5". Values from just above
// 1 up to 1024 pass through si_prefix without being scaled, and 2048 gives "2ki".
Value f_humanize1024(const std::vector<Value> &a, const Context &) {
    double v = to_float(a[0]);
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
        // positive number and the minus is printed once, in front of the largest unit.
        if (v < 0) {
            sign = "-";
            v = -v;
        }
        // The cast drops the fraction, which matters from one minute upwards: 61.9 gives "1m 1s".
        // Below a minute the last branch prints v itself, so 12.5 stays "12.5s".
        auto d = static_cast<int64_t>(v);
        long long seconds = d % 60, minutes = (d / 60) % 60, hours = (d / 3600) % 24, days = d / 86400;
        // The largest unit that is not zero picks the format, and the smaller ones are then
        // printed even when zero. 90061 is 86400 + 3600 + 60 + 1 and gives "1d 1h 1m 1s", while
        // 3600 gives "1h 0m 0s".
        if (days) snprintf(out, sizeof out, "%s%lldd %lldh %lldm %llds", sign, days, hours, minutes, seconds);
        else if (hours) snprintf(out, sizeof out, "%s%lldh %lldm %llds", sign, hours, minutes, seconds);
        else if (minutes) snprintf(out, sizeof out, "%s%lldm %llds", sign, minutes, seconds);
        else return Value::str(std::string(sign) + go_printf_float("%.4g", v) + "s");
        return Value::str(out);
    }
    // Below one second the "s" goes in as the suffix after the prefix, so 0.05 becomes "50ms".
    return Value::str(si_prefix(v, kSmall, 1000, false, "s"));
}

Value f_humanize_percentage(const std::vector<Value> &a, const Context &) {
    return Value::str(go_printf_float("%.4g", to_float(a[0]) * 100) + "%");
}

Value f_humanize_timestamp(const std::vector<Value> &a, const Context &) {
    double v = to_float(a[0]);
    if (std::isnan(v) || std::isinf(v)) return Value::str(go_printf_float("%.4g", v));
    double ns = v * 1e9;
    // The range is checked on the double because converting a value outside int64 is undefined
    // behaviour. The constant is 2 to the 63rd: the upper end is excluded, as int64 stops one
    // short of it, and the lower end is allowed.
    if (ns >= 9.2233720368547758e18 || ns < -9.2233720368547758e18)
        fail(go_format_float(v, 'g') +
             " cannot be represented as a nanoseconds timestamp since it overflows int64");
    // The integer division and multiplication cut the time to whole milliseconds: 1234567800 ns
    // becomes 1234 ms and then 1234000000 ns. The cut is toward zero, also for times before 1970.
    return Value::str(go_time_text(static_cast<int64_t>(ns) / 1000000 * 1000000, TimeLayout::go_string));
}

Value f_printf(const std::vector<Value> &a, const Context &) {
    // Skipping the format with begin() + 1 needs at least one argument, which the minimum of 1 in
    // the table row stands for.
    std::vector<Value> rest(a.begin() + 1, a.end());
    return Value::str(go_printf(to_string_arg(a[0], "printf"), rest));
}

// fmt.Sprint: a blank between operands when neither is a string.
Value f_print(const std::vector<Value> &a, const Context &) {
    std::string out;
    for (size_t n = 0; n < a.size(); n++) {
        // Both neighbours have to be something other than strings, so the operands 1, 2, "a", 3
        // print as "1 2a3".
        if (n && a[n].kind != Value::string && a[n - 1].kind != Value::string) out += ' ';
        out += print_value(a[n]);
    }
    return Value::str(out);
}

Value f_println(const std::vector<Value> &a, const Context &) {
    std::string out;
    // Unlike f_print, a blank goes between operands whatever their kinds.
    for (size_t n = 0; n < a.size(); n++) out += (n ? " " : "") + print_value(a[n]);
    return Value::str(out + "\n");
}

Value f_to_upper(const std::vector<Value> &a, const Context &) {
    std::string s = to_string_arg(a[0], "toUpper");
    // The cast to unsigned char is required, since toupper is undefined for the negative values
    // that bytes from 0x80 up have where char is signed. The text is handled byte by byte, so a
    // multi-byte character is not converted as a unit.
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
        // Digits, underscores, apostrophes and bytes from 0x80 up count as part of a word, so the
        // letter after them is left alone: "it's foo-bar" becomes "It's Foo-Bar". A word that
        // begins with a multi-byte character keeps its first letter as it is.
        bool letter = std::isalnum(u) || c == '_' || c == '\'' || u >= 0x80;
        if (letter && start && u < 0x80) c = static_cast<char>(std::toupper(u));
        start = !letter;
    }
    return Value::str(s);
}

// Go's $1, ${1}, $name and ${name} in a replacement, as RE2's \1.
std::string re2_rewrite(const RE2 &re, const std::string &repl) {
    std::string out;
    const auto &names = re.NamedCapturingGroups();
    for (size_t i = 0; i < repl.size(); i++) {
        char c = repl[i];
        // RE2 reads a backslash in a rewrite as the start of an escape, so a literal one is
        // doubled. Otherwise the text \1 would turn into a group reference.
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
        // The name runs as far as it can, as in Go: $1x asks for a group called "1x", not for
        // group 1 followed by "x". Braces are the way to end it earlier, as in ${1}x.
        while (j < repl.size() && (std::isalnum(static_cast<unsigned char>(repl[j])) || repl[j] == '_'))
            name += repl[j++];
        if (braced) {
            // Only the dollar sign is written and i stays put, so the following characters, brace
            // included, are copied as plain text by the next rounds.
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
        // The loop adds one, so copying resumes at the character after the name or the closing
        // brace.
        i = j - 1;
        int group = -1;
        if (std::all_of(name.begin(), name.end(),
                        [](char d) { return std::isdigit(static_cast<unsigned char>(d)); }))
            group = std::atoi(name.c_str());
        else if (auto it = names.find(name); it != names.end()) group = it->second;
        // A rewrite reference in RE2 is a backslash and a single digit, which is why 9 is the
        // limit. It also keeps ${1}0 unambiguous: the output \10 is read as group 1 followed by
        // the character 0.
        if (group >= 0 && group <= re.NumberOfCapturingGroups() && group <= 9) out += "\\" + std::to_string(group);
        // An unknown group is the empty text, as in Go.
    }
    return out;
}

// The arguments are pattern, replacement, text. With "b", "X" and "abc" the result is "aXc", and
// each match in the text is replaced, not just the first.
Value f_re_replace_all(const std::vector<Value> &a, const Context &) {
    std::string pattern = to_string_arg(a[0], "reReplaceAll");
    // Quiet keeps RE2 from logging a bad pattern itself; the message reaches the user through fail
    // instead.
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) fail("error parsing regexp: " + re.error());
    std::string text = to_string_arg(a[2], "reReplaceAll");
    RE2::GlobalReplace(&text, re, re2_rewrite(re, to_string_arg(a[1], "reReplaceAll")));
    return Value::str(text);
}

Value f_match(const std::vector<Value> &a, const Context &) {
    RE2 re(to_string_arg(a[0], "match"), RE2::Quiet);
    if (!re.ok()) fail("error parsing regexp: " + re.error());
    // The match is not anchored: a pattern that fits anywhere in the text is enough, so ^ and $
    // are needed to test the whole of it.
    return Value::boolean_of(RE2::PartialMatch(to_string_arg(a[1], "match"), re));
}

Value f_query(const std::vector<Value> &a, const Context &ctx) {
    std::string expr = to_string_arg(a[0], "query");
    auto out = std::make_shared<std::vector<QuerySample>>();
    std::string error;
    // Both the pointer and the function object behind it may be empty. Calling an empty
    // std::function would throw another kind of exception, so the case ends here as a template
    // failure.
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
    // The check has to come before front(), which is undefined on an empty vector. A template can
    // test len or use range when a query may give no result.
    if (a[0].v->empty()) fail("first() called on vector with no elements");
    Value v;
    v.kind = Value::sample;
    // The sample is copied out, so the new value does not depend on the vector staying alive.
    v.sm = std::make_shared<QuerySample>(a[0].v->front());
    return v;
}

// The reference points into the sample that the argument holds, so it is good only while that
// argument lives. The callers below read from it and return new values.
const QuerySample &sample_arg(const Value &v) {
    if (v.kind != Value::sample)
        fail(std::string("wrong type for value; expected *template.sample; got ") + go_type(v));
    return *v.sm;
}

Value f_label(const std::vector<Value> &a, const Context &) {
    std::string name = to_string_arg(a[0], "label");
    const QuerySample &s = sample_arg(a[1]);
    auto it = s.labels.find(name);
    // A label that the sample lacks reads as empty text and is not an error.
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
    // The sort works on a copy because the samples are held through a shared pointer, and other
    // holders of the same vector must keep their order.
    auto sorted = std::make_shared<std::vector<QuerySample>>(*a[1].v);
    std::stable_sort(sorted->begin(), sorted->end(), [&](const QuerySample &x, const QuerySample &y) {
        auto ix = x.labels.find(name), iy = y.labels.find(name);
        // A sample without the label sorts as empty text and so comes first. Values compare as
        // text, "10" before "9", and the stable sort keeps samples with equal values in their
        // earlier order.
        return (ix == x.labels.end() ? "" : ix->second) < (iy == y.labels.end() ? "" : iy->second);
    });
    Value v;
    v.kind = Value::vector;
    v.v = sorted;
    return v;
}

// Compares the first argument with each later one and stops at the first match. A kind mismatch
// fails only if it is reached: 1, 1, "a" gives true, while 1, "a", 1 is an error.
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
    // Counts bytes, so a character outside ASCII adds more than one.
    if (v.kind == Value::string) return Value::integer_of(static_cast<int64_t>(v.s.size()));
    if (v.kind == Value::map) return Value::integer_of(static_cast<int64_t>(v.m->size()));
    if (v.kind == Value::vector) return Value::integer_of(static_cast<int64_t>(v.v->size()));
    fail(std::string("len of type ") + go_type(v));
}

// Each further argument indexes the result of the step before, and with no index the value itself
// comes back. A map step yields a string and a vector step yields a sample, neither of which can
// be indexed again, so another argument then fails.
Value f_index(const std::vector<Value> &a, const Context &) {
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
            // The sign is tested first, because a negative index cast to size_t below would become
            // a huge one.
            if (a[n].i < 0 || a[n].i >= static_cast<int64_t>(v.v->size()))
                fail("index out of range: " + std::to_string(a[n].i));
            Value s;
            s.kind = Value::sample;
            s.sm = std::make_shared<QuerySample>((*v.v)[static_cast<size_t>(a[n].i)]);
            v = s;
        } else {
            fail(std::string("can't index item of type ") + go_type(v));
        }
    }
    return v;
}

Value f_urlquery(const std::vector<Value> &a, const Context &) {
    // The arguments are joined by f_print's rules before escaping, so separate strings are run
    // together without a blank.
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
        // A zero byte is replaced by the UTF-8 bytes of U+FFFD, the replacement character.
        case '\0': out += "\xef\xbf\xbd"; break;
        default: out += c;
        }
    }
    return Value::str(out);
}

// Go's JSEscapeString.
Value f_js(const std::vector<Value> &a, const Context &) {
    std::string s = f_print(a, {}).s, out;
    // The unsigned type keeps bytes from 0x80 up out of the control character test below, so UTF-8
    // text passes unchanged.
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
    return Value::str(to_string_arg(a[0], "safeHtml"));
}

Value f_strip_port(const std::vector<Value> &a, const Context &) {
    std::string s = to_string_arg(a[0], "stripPort");
    // In a bracketed address the brackets go together with the port: "[::1]:9090" gives "::1".
    // Without a closing bracket the text is returned as it is.
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        return Value::str(close == std::string::npos ? s : s.substr(1, close - 1));
    }
    size_t colon = s.rfind(':');
    // The first and last colon must be the same one. "host:9090" gives "host", but a bare "::1"
    // has several colons, where the last does not mark a port, and stays whole.
    if (colon == std::string::npos || s.find(':') != colon) return Value::str(s);
    return Value::str(s.substr(0, colon));
}

// The expression is escaped before it goes into the query string, so that characters such as & or
// = in it cannot split the parameter. f_table_link differs only in the tab number.
Value f_graph_link(const std::vector<Value> &a, const Context &) {
    std::string e = f_urlquery({a[0]}, {}).s;
    return Value::str("/graph?g0.expr=" + e + "&g0.tab=0");
}

Value f_table_link(const std::vector<Value> &a, const Context &) {
    std::string e = f_urlquery({a[0]}, {}).s;
    return Value::str("/graph?g0.expr=" + e + "&g0.tab=1");
}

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

}  // namespace

// Returns a pointer into the constant table, valid for the whole run, or null for an unknown name.
// The parser uses it to reject unknown functions. The rows of "and" and "or" are found like others
// but carry a null implementation, so a caller must treat them before calling through the row.
const FunctionRow *find_function(const std::string &name) {
    for (const FunctionRow &row : kFunctions)
        if (name == row.name) return &row;
    return nullptr;
}

}  // namespace vs::rules::tmpl
