// Results as Prometheus's HTTP API writes them: values as the shortest text
// that reads back as the same double (std::to_chars, which is what Go's
// strconv.AppendFloat(v, 'f' or 'e', -1) writes too), times as seconds with
// milliseconds, labels in name order.
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/texts.h"
#include "promql/engine.h"

namespace vs::promql {

size_t format_value(char *buf, double v) {
    // Written with memcpy, not stpcpy, which Windows' C library lacks.
    auto put = [buf](const char *text, size_t n) {
        std::memcpy(buf, text, n + 1);
        return n;
    };
    if (std::isnan(v)) return put("NaN", 3);
    if (std::isinf(v)) return put(v > 0 ? "+Inf" : "-Inf", 4);
    double a = std::fabs(v);
    auto fmt = a != 0 && (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
    auto r = std::to_chars(buf, buf + 400, v, fmt);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - buf);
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

void append_point(std::string *out, int64_t t, double v) {
    char buf[440];
    *out += '[';
    out->append(buf, format_time(buf, t));
    *out += ",\"";
    out->append(buf, format_value(buf, v));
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

}  // namespace

void append_result_json(std::string *out, const Result &r) {
    switch (r.type) {
    case ValueType::scalar:
        *out += "{\"resultType\":\"scalar\",\"result\":";
        append_point(out, r.scalar.t, r.scalar.v);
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
