// A series' identity as the store takes it: the metric name and label pairs
// that a whole series (labels as pairs, __name__ among them) is filed
// under, and whether the store can hold it as sent.
#ifndef VORLUME_SERVER_STORAGE_IDENTITY_H
#define VORLUME_SERVER_STORAGE_IDENTITY_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records.h"

namespace vs {

// The metric name of a series (the last __name__), or null when it has
// none or an empty one.
const std::string *series_name(const SeriesRecord &s);

// Adds the label pairs a series is filed under to the series batch added
// last by pairs: every label but __name__ in the order sent, those with
// empty values left out (they are no labels), a byte that is not UTF-8
// read as U+FFFD, as answers and the library's texts read it.
void add_stored_pairs(const SeriesRecord &s, AppendBatch *batch);

// Why a series of a remote write (its labels, __name__ among them, as sent)
// cannot be held as sent, or the empty text. The store would otherwise
// cut, merge or mis-file it: a name, key or value past its limit, more
// than 32 labels, a labels text past 511 bytes, a NUL or invalid UTF-8
// anywhere, label names empty, repeated or out of order, no metric name.
// Labels with empty values are no labels and count for none of the limits.
std::string series_refusal(const std::vector<std::pair<std::string_view, std::string_view>> &labels);

// Takes the series of the server's own making (rules, the collector) that
// series_refusal refuses out of series, so that none is cut or merged with
// another: the first reason, or "" when all are held; *series_refused and
// *samples_refused count what was taken.
std::string take_unholdable(std::vector<SeriesRecord> *series, size_t *series_refused, uint64_t *samples_refused);

// Where the store cuts a text of more than n bytes to n: n, or less so that
// no UTF-8 character is split (bytes that are not well-formed UTF-8 are cut
// where they fall). s holds at least n + 1 bytes.
size_t text_cut(const char *s, size_t n);

}  // namespace vs

#endif
