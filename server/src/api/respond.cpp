// The one writer of the API's JSON answers; see api.h.
#include "api/api.h"
#include "base/texts.h"

namespace vs {

namespace {

struct ErrorRow {
    ErrorType type;
    const char *name;  // the envelope's errorType
    unsigned status;
};

// Each error type's status and errorType text: the API's types as
// Prometheus's respondError pairs them, then the transport's refusals
// (which Prometheus's router and Go's server answer before the API), each
// with its own status in the API's envelope.
constexpr ErrorRow kErrorTypes[] = {
    {ErrorType::bad_data, "bad_data", 400},        {ErrorType::execution, "execution", 422},
    {ErrorType::timeout, "timeout", 503},          {ErrorType::canceled, "canceled", 503},
    {ErrorType::unavailable, "unavailable", 503},  {ErrorType::not_found, "not_found", 404},
    {ErrorType::not_allowed, "bad_data", 405},     {ErrorType::too_large, "bad_data", 413},
    {ErrorType::not_implemented, "bad_data", 501},
};

Reply json_reply(unsigned code, std::string body) {
    return Reply{code, std::move(body), "application/json", nullptr};
}

}  // namespace

Reply respond_error(const ApiError &error) {
    for (const ErrorRow &row : kErrorTypes)
        if (row.type == error.type) return json_reply(row.status, error_body(row.name, error.message));
    return json_reply(500, error_body("internal", error.message));
}

Reply respond(ApiResult result) {
    if (result.failed) return respond_error(result.error);
    if (result.enveloped) return json_reply(200, std::move(result.answer.data));
    return json_reply(200, success_body(result.answer.data, result.answer.warnings));
}

std::string success_head() { return std::string(kSuccessHead); }

Reply respond_written(std::string body, const std::vector<std::string> &warnings) {
    close_success(&body, warnings);
    return json_reply(200, std::move(body));
}

}  // namespace vs
