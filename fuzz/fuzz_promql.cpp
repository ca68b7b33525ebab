// The query parser on arbitrary texts: it ends, stays inside its record,
// and what it stores has the documented shape; two parses agree.
#include <ctype.h>

#include "fuzz_util.h"

static bool is_metric_char(char c) { return isalnum((unsigned char)c) || c == '_' || c == ':'; }
static bool is_label_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

// The bytes after a text's terminating zero stay zero (the record is zeroed first).
static bool zero_after_text(const char *buf, size_t cap) {
    size_t len = strnlen(buf, cap);
    if (len == cap) return false;
    for (size_t i = len; i < cap; i++)
        if (buf[i]) return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);  // cut at an inner zero byte, as a C text is
    promql_query_t q, again;
    memset(&q, 0xAB, sizeof q);
    int rc = parse_promql(text.c_str(), &q);
    FUZZ_CHECK(rc == 0 || rc == -1, "rc %d", rc);
    FUZZ_CHECK(zero_after_text(q.metric, sizeof q.metric), "metric not terminated and zero-padded");
    for (const char *c = q.metric; *c; c++) FUZZ_CHECK(is_metric_char(*c), "metric %s", q.metric);
    FUZZ_CHECK(q.agg >= 0 && q.agg <= 5 && q.func >= 0 && q.func <= 2, "agg %d func %d", q.agg, q.func);
    FUZZ_CHECK(q.matcher_count <= VL_MAX_MATCHERS, "%u matchers", q.matcher_count);
    for (uint32_t i = 0; i < VL_MAX_MATCHERS; i++) {
        const label_matcher_t &m = q.matchers[i];
        FUZZ_CHECK(zero_after_text(m.name, sizeof m.name) && zero_after_text(m.value, sizeof m.value),
                   "matcher %u texts", i);
        if (i >= q.matcher_count) {
            FUZZ_CHECK(!m.name[0] && !m.value[0] && m.negate == 0, "slot %u beyond matcher_count in use", i);
            continue;
        }
        FUZZ_CHECK(m.name[0] && (m.negate == 0 || m.negate == 1), "matcher %u", i);
        for (const char *c = m.name; *c; c++) FUZZ_CHECK(is_label_char(*c), "label name %s", m.name);
    }
    // Success needs a name or a matcher; a text with one may still be refused
    // (an operator the subset does not know, a range beyond 64 bits).
    FUZZ_CHECK(rc == -1 || q.metric[0] || q.matcher_count > 0, "success without metric or matcher");
    FUZZ_CHECK(rc == 0 || (!q.metric[0] && !q.matcher_count) || strpbrk(text.c_str(), "{["),
               "refused '%s' with metric '%s' and %u matchers", text.c_str(), q.metric, q.matcher_count);
    if (rc == -1) return 0;
    FUZZ_CHECK(q.range_ms == 60000 || strchr(text.c_str(), '['), "range %lld", (long long)q.range_ms);

    memset(&again, 0x5C, sizeof again);
    FUZZ_CHECK(parse_promql(text.c_str(), &again) == rc && memcmp(&q, &again, sizeof q) == 0, "parses differ");
    return 0;
}
