// The templates of alerting rules' labels and annotations: Go's text/template
// language with the functions Prometheus's rules offer.
//
// A template is parsed once, when its rule file is read, and executed at
// every evaluation against the alert's data: .Labels (the alert's series'
// labels), .ExternalLabels, .ExternalURL and .Value, with the variables
// $labels, $externalLabels, $externalURL and $value defined in front of the
// text as Prometheus defines them (so positions in error texts count them
// too). Values are Go's: strings, float64, int and bool literals, maps of
// labels, query results and their samples; formatting follows Go's fmt
// (%v of a float is the shortest text that reads back, in exponent form
// from 1e6 on and below 1e-4, as strconv's 'g' writes it).
//
// What is not here: define/template/block, break/continue, method calls,
// call, and time values beyond humanizeTimestamp.
#ifndef VORLUME_SERVER_RULES_TEMPLATE_H
#define VORLUME_SERVER_RULES_TEMPLATE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vs::rules {

using LabelMap = std::map<std::string, std::string>;

// One element of a query's instant vector, as templates see it.
struct QuerySample {
    LabelMap labels;
    double value = 0;
};

// Runs `query` for the template function of that name: the instant vector
// at the evaluation's time, or false with the reason.
using TemplateQuery =
    std::function<bool(const std::string &expr, std::vector<QuerySample> *out, std::string *error)>;

struct TemplateData {
    LabelMap labels;
    LabelMap external_labels;
    std::string external_url;
    double value = 0;
};

struct TemplateNode;

class Template {
  public:
    Template();
    ~Template();
    Template(Template &&) noexcept;
    Template &operator=(Template &&) noexcept;

    // Parses text under a name ("__alert_HighLoad") with the variables
    // defined in front; false and Go's parse error text otherwise.
    bool parse(const std::string &name, const std::string &text, std::string *error);
    // Executes the parsed template at ts_ms (for query); false and Go's
    // execution error text otherwise.
    bool execute(const TemplateData &data, const TemplateQuery &query, std::string *out, std::string *error) const;

  private:
    std::string name_;
    std::string source_;
    std::unique_ptr<TemplateNode> root_;
};

// Go's url.QueryEscape ("a b&c" -> "a+b%26c").
std::string go_query_escape(const std::string &text);

// A UTC time as Go writes it, the fraction to the nanosecond without
// trailing zeros: RFC 3339 ("2023-11-14T22:13:20.5Z", the zero time
// "0001-01-01T00:00:00Z" for ns 0) or time.Time's String
// ("2023-11-14 22:13:20.5 +0000 UTC").
enum class TimeLayout { rfc3339, go_string };
std::string go_time_text(int64_t ns, TimeLayout layout);

}  // namespace vs::rules

#endif
