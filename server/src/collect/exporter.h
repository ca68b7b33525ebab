// The collector's reading under the Windows exporter's names: the series
// that the exporter's cpu, cs, logical_disk, memory, net, os, system and
// service collectors write for the same counters, with its label names and
// value forms, so that dashboards and alert rules made for it work on this
// server's own collection.
//
// Counters are written as the kernel keeps them, monotonic `_total` series
// in seconds and bytes, never as rates: a query takes rate() of them. A
// counter a platform has no source for is left out rather than written as
// 0 (server/README.md lists them per platform). Every series carries the
// target labels (job, instance), as a scrape of the exporter would add
// them, and the reading ends with the scrape's own up series, 1.
#ifndef VORLUME_SERVER_COLLECT_EXPORTER_H
#define VORLUME_SERVER_COLLECT_EXPORTER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collect/collector.h"
#include "storage/records.h"

namespace vs {

// The exporter's service states, in its words and order.
extern const char *const kServiceStates[7];

// The name the "Network Interface" performance counters give an adapter
// of this description, which the exporter's nic label is: ( and ) become
// [ and ], and #, / and \ become _.
std::string counter_instance_name(std::string description);

// The series of one reading, each with one sample at ts_ms. CPU times
// never go below what cpu_floors holds from the last reading (Linux's idle
// and iowait ticks of a core can step back a little; a counter must not),
// and cpu_floors is updated.
std::vector<SeriesRecord> exporter_series(const MachineReading &m, long ticks_per_second, const LabelList &target,
                                          int64_t ts_ms, std::map<std::string, double> *cpu_floors);

}  // namespace vs

#endif
