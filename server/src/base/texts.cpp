// Texts for answers; see texts.h.
#include "base/texts.h"

#include <cstdio>

namespace vs {

namespace {

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 if invalid.
size_t utf8_sequence(const unsigned char *s, size_t n) {
    int w;
    const std::string_view text(reinterpret_cast<const char *>(s), n);
    // A bad byte decodes to kRuneError with width 1, but a U+FFFD that stands in the text itself
    // gives the same value with width 3, so both are tested.
    return go_decode_rune(text, 0, &w) == kRuneError && w == 1 ? 0 : static_cast<size_t>(w);
}

}  // namespace

void json_escape_append(std::string *out, std::string_view text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        switch (c) {
        case '"':
            *out += "\\\"";
            i++;
            continue;
        case '\\':
            *out += "\\\\";
            i++;
            continue;
        case '\n':
            *out += "\\n";
            i++;
            continue;
        case '\r':
            *out += "\\r";
            i++;
            continue;
        case '\t':
            *out += "\\t";
            i++;
            continue;
        default: break;
        }
        if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            *out += buf;
            i++;
            continue;
        }
        // Every pass moves i on by at least one byte. A bad byte costs only itself, so the text
        // resumes at the very next one.
        size_t len = utf8_sequence(s + i, n - i);
        if (len == 0) {
            *out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
            i++;
        } else {
            out->append(text.data() + i, len);
            i += len;
        }
    }
}

std::string utf8_mended(std::string_view text, bool *mended) {
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    *mended = false;
    std::string out;
    for (size_t i = 0; i < n;) {
        // ASCII skips the decoder, since a byte below 0x80 is a whole sequence.
        size_t len = s[i] < 0x80 ? 1 : utf8_sequence(s + i, n - i);
        if (len == 0 && !*mended) {
            *mended = true;
            // Nothing is copied until the first bad byte; then the good start is taken over at
            // once. For "ab", 0xFF, "c", out becomes "ab" at i = 2, then gains U+FFFD and "c".
            out.assign(text.data(), i);
        }
        if (*mended) {
            if (len == 0) out += "\xEF\xBF\xBD";
            else out.append(text.data() + i, len);
        }
        i += len ? len : 1;
    }
    return *mended ? out : std::string(text);
}

std::string error_body(std::string_view type, std::string_view message) {
    std::string out = "{\"status\":\"error\",\"errorType\":\"";
    json_escape_append(&out, type);
    out += "\",\"error\":\"";
    json_escape_append(&out, message);
    out += "\"}";
    return out;
}

std::string success_body(std::string_view data, const std::vector<std::string> &warnings) {
    std::string out;
    // The 1 is for the closing brace; warnings make the string grow further.
    out.reserve(kSuccessHead.size() + data.size() + 1);
    out += kSuccessHead;
    // The data goes in unescaped and unchecked, so it must be one complete JSON value.
    out += data;
    close_success(&out, warnings);
    return out;
}

void close_success(std::string *body, const std::vector<std::string> &warnings) {
    if (!warnings.empty()) {
        *body += ",\"warnings\":[";
        for (size_t i = 0; i < warnings.size(); i++) {
            if (i) *body += ',';
            *body += '"';
            json_escape_append(body, warnings[i]);
            *body += '"';
        }
        *body += ']';
    }
    *body += '}';
}

std::string group_thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma precedes each digit that has a multiple of three digits left, itself included:
        // in 11000 that is i = 2, with 3 left. Without i > 0, 100000 would begin with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace vs
