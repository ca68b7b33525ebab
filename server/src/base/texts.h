// Texts for answers: JSON string bodies, Go's quoting of parameters in
// Prometheus's messages, error envelopes and grouped numbers.
#ifndef VORLUME_SERVER_BASE_TEXTS_H
#define VORLUME_SERVER_BASE_TEXTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// Go's %q: a double-quoted text with quotes, backslashes, control bytes and
// invalid UTF-8 escaped, as Prometheus quotes parameters in its messages.
std::string go_quote(std::string_view text);

// The text with every byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD, as json_escape_append writes it; *mended tells whether
// anything was replaced (when not, the text is returned as it is).
std::string utf8_mended(std::string_view text, bool *mended);
// Whether the text is well-formed UTF-8 throughout.
bool utf8_valid(std::string_view text);

// Appends text to out as the body of a JSON string.
void json_escape_append(std::string *out, std::string_view text);

// The JSON envelopes: every JSON answer of the server is written by these.
//
// {"status":"error","errorType":"<type>","error":"<message>"}
std::string error_body(std::string_view type, std::string_view message);

// {"status":"success","data":<data>} with a "warnings" array when there are
// any; data is the data member's JSON text.
constexpr std::string_view kSuccessHead = "{\"status\":\"success\",\"data\":";
std::string success_body(std::string_view data, const std::vector<std::string> &warnings);
// Closes a body that holds kSuccessHead and the data: the warnings, if any,
// and the closing brace.
void close_success(std::string *body, const std::vector<std::string> &warnings);

// 11000 -> "11,000", as the resolution limit is written in its message.
std::string group_thousands(uint64_t n);

}  // namespace vs

#endif
