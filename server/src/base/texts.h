// Texts for answers: JSON string bodies, error envelopes and grouped
// numbers.
#ifndef VORLUME_SERVER_BASE_TEXTS_H
#define VORLUME_SERVER_BASE_TEXTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/go.h"  // go_quote and utf8_valid, which answers' texts are made with

namespace vs {

// The text with every byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD, as json_escape_append writes it; *mended tells whether
// anything was replaced (when not, the text is returned as it is).
std::string utf8_mended(std::string_view text, bool *mended);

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
