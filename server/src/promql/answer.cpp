// Results as Prometheus's HTTP API writes them: values as the shortest text
// that reads back as the same double, laid out as Go's
// strconv.AppendFloat(v, 'f' or 'e', -1, 64) lays it out, times as seconds
// with milliseconds, labels in name order.
#include <charconv>
#include <cmath>

#include "base/go.h"
#include "base/texts.h"
#include "promql/engine.h"

namespace vs::promql {

size_t format_value(char *buf, double v) {
    const double a = std::fabs(v);
    return go_format_float(buf, v, a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f');
}

size_t format_value_fixed(char *buf, double v) { return go_format_float(buf, v, 'f'); }

size_t format_value_g(char *buf, double v) { return go_format_float(buf, v, 'g'); }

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
