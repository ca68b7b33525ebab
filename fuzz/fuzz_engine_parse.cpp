// The PromQL parser on arbitrary texts: it ends; a refusal has Prometheus's
// "line:col: parse error: " prefix; an accepted text has a type; a text
// accepted as a series selector is accepted as an expression too, unless
// it selects nothing of its own or names its metric twice (`m{__name__="n"}`),
// which, as in Prometheus, only an expression refuses; an accepted text
// printed back, on one line or laid out, reads again, and both printings
// read as the same tree.
#include "fuzz_util.h"
#include "promql/parser.h"
#include "promql/printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    vs::promql::NodePtr root = vs::promql::parse_expr(text, &error);
    if (!root) {
        FUZZ_CHECK(error.find(" parse error: ") != std::string::npos, "an error without its prefix: %s",
                   error.c_str());
    } else {
        FUZZ_CHECK(root->type() != vs::promql::ValueType::none, "a tree without a type: '%s'", text.c_str());
        const std::string line = vs::promql::expr_text(*root), laid_out = vs::promql::pretty_text(*root);
        std::string why;
        vs::promql::NodePtr again = vs::promql::parse_expr(line, &why),
                            again_laid = vs::promql::parse_expr(laid_out, &why);
        FUZZ_CHECK(again && again_laid, "'%s' printed as '%s' / '%s' does not read: %s", text.c_str(),
                   line.c_str(), laid_out.c_str(), why.c_str());
        FUZZ_CHECK(vs::promql::expr_text(*again) == vs::promql::expr_text(*again_laid),
                   "'%s': its two printings read as two trees", text.c_str());
    }
    std::vector<vs::promql::Matcher> ms;
    std::string serr;
    if (vs::promql::parse_selector(text, &ms, &serr)) {
        bool names = false;
        int metric_names = 0;
        for (const auto &m : ms) {
            names = names || !m.matches("");
            metric_names += m.name() == vs::promql::kMetricName;
        }
        bool twice = metric_names > 1 && error.find("metric name must not be set twice") != std::string::npos;
        if (names && !twice)
            FUZZ_CHECK(root != nullptr, "a selector that is no expression: '%s': %s", text.c_str(), error.c_str());
    }
    return 0;
}
