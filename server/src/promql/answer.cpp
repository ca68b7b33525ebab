// Results as Prometheus's HTTP API writes them: values as the shortest text
// that reads back as the same double, laid out as Go's
// strconv.AppendFloat(v, 'f' or 'e', -1, 64) lays it out, times as seconds
// with milliseconds, labels in name order.
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/texts.h"
#include "promql/engine.h"

namespace vs::promql {

namespace {

// Lays out the shortest round-trip digits of a finite v without an
// exponent, as Go's strconv.FormatFloat(v, 'f', -1, 64) does: the digits
// std::to_chars finds for the scientific form, padded with zeros. (The
// fixed form of std::to_chars writes the exact binary value's digits once
// the shortest digits end before the point: 72101613633249936 where Go
// writes 72101613633249940.)
size_t format_fixed(char *buf, double v) {
    char sci[40];
    const char *s = sci;
    const char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    char *p = buf;
    if (*s == '-') *p++ = *s++;
    char digits[24];
    int n = 0;
    digits[n++] = *s++;
    if (*s == '.')
        for (s++; *s != 'e'; s++) digits[n++] = *s;
    s++;  // 'e'
    const bool negative_exp = *s == '-';
    int exp = 0;
    for (s++; s < end; s++) exp = exp * 10 + (*s - '0');
    const int point = (negative_exp ? -exp : exp) + 1;  // digits before the point
    if (point <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -point; i++) *p++ = '0';
        for (int i = 0; i < n; i++) *p++ = digits[i];
    } else if (point >= n) {
        for (int i = 0; i < n; i++) *p++ = digits[i];
        for (int i = n; i < point; i++) *p++ = '0';
    } else {
        for (int i = 0; i < point; i++) *p++ = digits[i];
        *p++ = '.';
        for (int i = point; i < n; i++) *p++ = digits[i];
    }
    *p = '\0';
    return static_cast<size_t>(p - buf);
}

// Written with memcpy, not stpcpy, which Windows' C library lacks.
size_t format_special(char *buf, double v) {
    const char *text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    const size_t n = std::strlen(text);
    std::memcpy(buf, text, n + 1);
    return n;
}

}  // namespace

size_t format_value(char *buf, double v) {
    if (!std::isfinite(v)) return format_special(buf, v);
    double a = std::fabs(v);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        auto r = std::to_chars(buf, buf + 40, v, std::chars_format::scientific);
        *r.ptr = '\0';
        return static_cast<size_t>(r.ptr - buf);
    }
    return format_fixed(buf, v);
}

size_t format_value_fixed(char *buf, double v) {
    if (!std::isfinite(v)) return format_special(buf, v);
    return format_fixed(buf, v);
}

size_t format_value_g(char *buf, double v) {
    if (!std::isfinite(v)) return format_special(buf, v);
    // Shortest 'g' takes the exponent form when the decimal exponent is
    // below -4 or at least 6 (strconv decides it as for precision 6).
    double a = std::fabs(v);
    if (a != 0 && (a < 1e-4 || a >= 1e6)) {
        auto r = std::to_chars(buf, buf + 40, v, std::chars_format::scientific);
        *r.ptr = '\0';
        return static_cast<size_t>(r.ptr - buf);
    }
    return format_fixed(buf, v);
}

size_t format_time(char *buf, int64_t ms) {
    char *p = buf;
    uint64_t t = static_cast<uint64_t>(ms);
    if (ms < 0) {
        *p++ = '-';
        t = 0 - t;
    }
    p = std::to_chars(p, p + 24, t / 1000).ptr;
    uint64_t frac = t % 1000;
    if (frac) {
        *p++ = '.';
        if (frac < 100) *p++ = '0';
        if (frac < 10) *p++ = '0';
        p = std::to_chars(p, p + 4, frac).ptr;
    }
    *p = '\0';
    return static_cast<size_t>(p - buf);
}

namespace {

// Samples in Go's shortest 'e' or 'f' form by size, scalars always in 'f'.
void append_point(std::string *out, int64_t t, double v, bool scalar = false) {
    char buf[kMaxValueText];
    *out += '[';
    out->append(buf, format_time(buf, t));
    *out += ",\"";
    out->append(buf, scalar ? format_value_fixed(buf, v) : format_value(buf, v));
    *out += "\"]";
}

void append_metric(std::string *out, const Labels &l) {
    *out += "{\"metric\":{";
    bool first = true;
    for (const Label &p : l.pairs()) {
        if (!first) *out += ',';
        first = false;
        *out += '"';
        json_escape_append(out, p.name);
        *out += "\":\"";
        json_escape_append(out, p.value);
        *out += '"';
    }
    *out += '}';
}

// About what the answer takes, so that it is written into one buffer: a
// point's time and value take some 30 bytes, a set its texts and quotes.
size_t answer_estimate(const Result &r) {
    size_t n = 64 + r.text.size() * 2;
    for (const Series &s : r.series) {
        n += 32 + 36 * s.points.size();
        for (const Label &l : s.metric->pairs()) n += l.name.size() + l.value.size() + 6;
    }
    return n;
}

}  // namespace

void append_result_json(std::string *out, const Result &r) {
    out->reserve(out->size() + answer_estimate(r));
    switch (r.type) {
    case ValueType::scalar:
        *out += "{\"resultType\":\"scalar\",\"result\":";
        append_point(out, r.scalar.t, r.scalar.v, true);
        *out += '}';
        return;
    case ValueType::string: {
        char buf[40];
        *out += "{\"resultType\":\"string\",\"result\":[";
        out->append(buf, format_time(buf, r.time_ms));
        *out += ",\"";
        json_escape_append(out, r.text);
        *out += "\"]}";
        return;
    }
    case ValueType::vector:
        *out += "{\"resultType\":\"vector\",\"result\":[";
        for (size_t i = 0; i < r.series.size(); i++) {
            if (i) *out += ',';
            append_metric(out, *r.series[i].metric);
            *out += ",\"value\":";
            append_point(out, r.series[i].points[0].t, r.series[i].points[0].v);
            *out += '}';
        }
        *out += "]}";
        return;
    default:
        *out += "{\"resultType\":\"matrix\",\"result\":[";
        for (size_t i = 0; i < r.series.size(); i++) {
            if (i) *out += ',';
            append_metric(out, *r.series[i].metric);
            *out += ",\"values\":[";
            for (size_t k = 0; k < r.series[i].points.size(); k++) {
                if (k) *out += ',';
                append_point(out, r.series[i].points[k].t, r.series[i].points[k].v);
            }
            *out += "]}";
        }
        *out += "]}";
        return;
    }
}

}  // namespace vs::promql
