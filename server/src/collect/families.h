// The metric families the snapshot sections and the collector write, with their type
// and what they measure, for /api/v1/metadata and the TYPE and HELP lines of
// /metrics and /federate. Other names (metric entries of a document, samples
// appended by a host) have no known type: "unknown" in metadata, "untyped"
// in the exposition, unless the name ends in "_total" (a counter).
#ifndef VORLUME_SERVER_COLLECT_FAMILIES_H
#define VORLUME_SERVER_COLLECT_FAMILIES_H

#include <string_view>

namespace vs {

struct FamilyInfo {
    const char *name;
    const char *type;  // "counter", "gauge" or "unknown"
    const char *help;  // empty when unknown
};

// The family of a metric name: a row of the table, or a generic one.
FamilyInfo family_of(std::string_view name);

// The exposition type of a family: "unknown" is written "untyped".
const char *exposition_type(const FamilyInfo &family);

}  // namespace vs

#endif
