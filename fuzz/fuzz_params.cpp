// The server's request parsing: times, durations, integers, urlencoded forms
// (whole and in chunks), path segments and Accept-Encoding. The first byte
// picks a split point for the chunked reading; the rest is the text. Every
// parser must end, and the forms must read back as they were written.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/params.h"
#include "base/texts.h"

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

// Every byte as %XX: the form reads it back unchanged.
static std::string encode_all(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t split = data[0];
    const std::string text((const char *)data + 1, size - 1);

    int64_t ms = 0, ns = 0, n = 0;
    bool time_ok = vs::parse_time_ms(text, &ms);
    if (vs::parse_int64(text, &n) && n > -9000000000000000 && n < 9000000000000000 / 1000) {
        CHECK(time_ok && ms == n * 1000);  // whole seconds are exact
    }
    vs::parse_duration_ns(text, &ns);

    vs::Form form;
    std::string error;
    const bool form_ok = vs::parse_urlencoded(text, &form, &error);
    vs::EscapeChecker checker;
    const size_t cut = split < text.size() ? split : text.size();
    checker.feed(text.data(), cut);
    checker.feed(text.data() + cut, text.size() - cut);
    CHECK(checker.finish() == form_ok);
    if (form_ok) {
        std::string again;
        for (const auto &[k, v] : form) again += (again.empty() ? "" : "&") + encode_all(k) + "=" + encode_all(v);
        vs::Form back;
        CHECK(vs::parse_urlencoded(again, &back, &error) && back == form);
    } else {
        CHECK(!error.empty());
    }

    std::string segment;
    if (vs::percent_decode(text, &segment)) {
        std::string back;
        CHECK(vs::percent_decode(encode_all(segment), &back) && back == segment);
    }

    // An empty element says nothing about gzip.
    const bool gzip = vs::accepts_gzip(text);
    CHECK(vs::accepts_gzip(text + ",") == gzip && vs::accepts_gzip("," + text) == gzip);

    const std::string quoted = vs::go_quote(text);
    CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    return 0;
}
