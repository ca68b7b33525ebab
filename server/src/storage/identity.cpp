// A series' identity as the store takes it; see identity.h.
#include "storage/identity.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/go.h"
#include "base/texts.h"
#include "internal.h"

namespace vs {

namespace {

// Turns a series' label list into the metric name and pairs it is filed under, and decides whether
// the list can be held unaltered. The two halves treat bad text differently: filing mends invalid
// UTF-8 and goes on, while the refusal check rejects it with a reason. Batches of whole series go
// through that same check, and the refused ones are removed and counted. Nothing here keeps state
// between calls.
constexpr std::string_view kNameLabel = "__name__";

}  // namespace

// Scans to the end so that a later __name__ replaces an earlier one; if the last is empty the
// result is null, even when an earlier one had text. The pointer refers into s and lasts no longer
// than its labels.
const std::string *series_name(const SeriesRecord &s) {
    const std::string *name = nullptr;
    for (const auto &[key, value] : s.labels)
        if (key == kNameLabel) name = &value;
    return name && !name->empty() ? name : nullptr;
}

void add_stored_pairs(const SeriesRecord &s, AppendBatch *batch) {
    for (const auto &[key, value] : s.labels) {
        if (key == kNameLabel || value.empty()) continue;
        // Text that is already valid goes straight through, so the two strings below are built
        // just for pairs that need mending.
        if (utf8_valid(key) && utf8_valid(value)) {
            batch->add_pair(key, value);
            continue;
        }
        bool key_mended, value_mended;
        const std::string k = utf8_mended(key, &key_mended), v = utf8_mended(value, &value_mended);
        // Key and value are chosen separately, so a bad value leaves a good key as sent. The views
        // may point into k and v, which live until add_pair returns.
        batch->add_pair(key_mended ? std::string_view(k) : key, value_mended ? std::string_view(v) : value);
    }
}

namespace {

std::string invalid(const std::string &why) { return why + ": invalid sample"; }

// A text of a label that the store cannot hold: what is wrong, or null.
const char *bad_text(std::string_view text) {
    // NUL needs its own test because it is well-formed UTF-8 and would pass the next one.
    if (text.find('\0') != std::string_view::npos) return "holds a NUL byte";
    if (!utf8_valid(text)) return "is not valid UTF-8";
    return nullptr;
}

}  // namespace

std::string series_refusal(const std::vector<std::pair<std::string_view, std::string_view>> &labels) {
    std::string_view name;
    bool named = false;
    size_t pairs = 0;
    for (size_t i = 0; i < labels.size(); i++) {
        const auto &[key, value] = labels[i];
        if (key.empty()) return invalid("empty label name");
        // Comparing neighbours is enough: with this test and the next, keys must strictly ascend,
        // so a repeat cannot hide further along.
        if (i > 0 && labels[i - 1].first == key) return invalid("label name " + go_quote(key) + " is not unique");
        if (i > 0 && labels[i - 1].first > key)
            return invalid("label names out of order: " + go_quote(key) + " after " +
                           go_quote(labels[i - 1].first));
        if (const char *why = bad_text(key)) return invalid("label name " + go_quote(key) + " " + why);
        if (const char *why = bad_text(value)) return invalid("value of label " + go_quote(key) + " " + why);
        if (key == kNameLabel) {
            name = value;
            named = true;
            continue;
        }
        // An empty value is skipped only after the order, uniqueness and text checks, so such a
        // label can still get the series refused.
        if (value.empty()) continue;
        if (key.size() > VL_LABEL_KEY_MAX - 1)
            return invalid("label name " + go_quote(key) + " longer than " + std::to_string(VL_LABEL_KEY_MAX - 1) +
                           " bytes");
        if (value.size() > VL_LABEL_VALUE_MAX - 1)
            return invalid("value of label " + go_quote(key) + " longer than " +
                           std::to_string(VL_LABEL_VALUE_MAX - 1) + " bytes");
        if (++pairs > VL_MAX_LABEL_PAIRS)
            return invalid("more than " + std::to_string(VL_MAX_LABEL_PAIRS) + " labels besides __name__");
    }
    if (!named || name.empty()) return "a series without a metric name (__name__)";
    if (name.size() > VL_NAME_MAX - 1)
        return invalid("metric name longer than " + std::to_string(VL_NAME_MAX - 1) + " bytes");
    // Each pair fits; all of them must fit the labels text. The store cuts
    // a text past its limit (and may close it early), so the whole text,
    // "{" + pairs "key":"value" joined by "," + "}", escaped as the store
    // escapes it, must be within the limit; its length is counted, not
    // written and read back.
    auto escaped = [](std::string_view text) {
        size_t n = 0;
        // The unsigned type matters: bytes from 0x80 up count as one each, where a negative char
        // would fall into the control-character branch and count six.
        for (unsigned char c : text) {
            if (c == '"' || c == '\\') n += 2;
            else if (c >= 0x20) n += 1;
            else n += (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 2 : 6;
        }
        return n;
    };
    // Two braces and the commas between pairs; each pair then adds four quotes and a colon, the 5
    // below. For a=b and c=d: 2 + 1 + 7 + 7 = 17, the length of {"a":"b","c":"d"}.
    size_t length = 2 + (pairs > 0 ? pairs - 1 : 0);
    for (const auto &[key, value] : labels)
        if (key != kNameLabel && !value.empty()) length += escaped(key) + escaped(value) + 5;
    if (length > VL_LABELS_JSON_MAX - 1)
        return invalid("labels text longer than " + std::to_string(VL_LABELS_JSON_MAX - 1) + " bytes");
    return std::string();
}

std::string take_unholdable(std::vector<SeriesRecord> *series, size_t *series_refused, uint64_t *samples_refused) {
    std::vector<std::pair<std::string_view, std::string_view>> views;
    std::string first;
    *series_refused = 0;
    *samples_refused = 0;
    // The predicate counts as it tests, which works because remove_if applies it exactly once to
    // each element. Series that stay keep their order.
    auto kept = std::remove_if(series->begin(), series->end(), [&](const SeriesRecord &s) {
        views.assign(s.labels.begin(), s.labels.end());
        std::string why = series_refusal(views);
        if (why.empty()) return false;
        // The count before the increment is 0 just for the first refusal, so later reasons are
        // dropped.
        if ((*series_refused)++ == 0) first = std::move(why);
        *samples_refused += s.samples.size();
        return true;
    });
    series->erase(kept, series->end());
    return first;
}

size_t text_cut(const char *s, size_t n) { return utf8_cut(s, n); }

}  // namespace vs
