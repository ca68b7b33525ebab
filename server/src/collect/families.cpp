// The collector's families, one row each; see families.h.
//
// Counters are the families that only grow: the CPU time of each mode.
// Every other section member is a reading of the moment (rates such as the
// "_sec" members are readings of the last interval), so a gauge. The
// uptime and the interface error counts also only grow, but their fixed
// names lack the "_total" a counter's name carries, so they are typed as
// gauges: a counter without it is what Prometheus's own linter refuses.
#include "collect/families.h"

namespace vs {

namespace {

// Answers which type and help text belong to a metric name, from a constant table with a fallback
// on the name's ending. family_of looks for a row with exactly the given name, and a name without
// one is typed by its suffix alone. The FamilyInfo it returns can be passed to exposition_type,
// which turns the metadata word for the type into the one the text exposition uses. The functions
// share nothing but this read-only table, so they can run on several threads at once.
constexpr FamilyInfo kFamilies[] = {
    {"windows_cpu_total_usage_percent", "gauge",
     "Busy time of all logical processors over the last interval, in percent."},
    {"windows_cpu_usage_percent", "gauge",
     "Busy time of one logical processor over the last interval, in percent."},
    {"windows_cpu_core_frequency_mhz", "gauge", "Current clock frequency of one logical processor, in MHz."},
    {"windows_cpu_time_total", "counter", "Seconds one logical processor spent in each mode since boot."},
    {"windows_os_physical_memory_free_bytes", "gauge", "Physical memory available to programs, in bytes."},
    {"windows_cs_physical_memory_bytes", "gauge", "Total physical memory, in bytes."},
    {"windows_memory_committed_bytes", "gauge", "Memory committed by programs, in bytes."},
    {"windows_memory_commit_limit_bytes", "gauge", "Memory that can be committed without running out, in bytes."},
    {"windows_memory_pool_paged_bytes", "gauge", "Kernel memory that can be given back, in bytes."},
    {"windows_memory_pool_nonpaged_bytes", "gauge", "Kernel memory that cannot be given back, in bytes."},
    {"windows_memory_cache_bytes", "gauge", "Memory used by the file cache and buffers, in bytes."},
    {"windows_memory_load_percent", "gauge", "Physical memory in use, in percent of the total."},
    {"windows_logical_disk_size_bytes", "gauge", "Size of the volume, in bytes."},
    {"windows_logical_disk_free_bytes", "gauge", "Space on the volume free to unprivileged users, in bytes."},
    {"windows_logical_disk_read_bytes_sec", "gauge",
     "Bytes read from the volume per second over the last interval."},
    {"windows_logical_disk_write_bytes_sec", "gauge",
     "Bytes written to the volume per second over the last interval."},
    {"windows_logical_disk_reads_sec", "gauge",
     "Reads completed on the volume per second over the last interval."},
    {"windows_logical_disk_writes_sec", "gauge",
     "Writes completed on the volume per second over the last interval."},
    {"windows_logical_disk_queue_length", "gauge",
     "Average number of requests queued on the volume over the last interval."},
    {"windows_net_bytes_recv_sec", "gauge", "Bytes received by the interface per second over the last interval."},
    {"windows_net_bytes_sent_sec", "gauge", "Bytes sent by the interface per second over the last interval."},
    {"windows_net_packets_recv_sec", "gauge",
     "Packets received by the interface per second over the last interval."},
    {"windows_net_packets_sent_sec", "gauge", "Packets sent by the interface per second over the last interval."},
    {"windows_net_errors_in", "gauge", "Receive errors of the interface since boot."},
    {"windows_net_errors_out", "gauge", "Transmit errors of the interface since boot."},
    {"windows_net_is_up", "gauge", "Whether the interface is up (1) or not (0)."},
    {"windows_system_system_up_time", "gauge",
     "When the machine booted, in Unix seconds; in snapshot documents' naming, seconds since it booted."},
    {"windows_system_processes", "gauge", "Processes running."},
    {"windows_system_threads", "gauge", "Threads running."},
    {"windows_system_handle_count", "gauge", "Open handles (allocated file handles)."},
    {"windows_system_context_switches_sec", "gauge", "Context switches per second over the last interval."},
    {"windows_system_system_calls_sec", "gauge", "System calls per second over the last interval."},

    // The collector's series under the Windows exporter's names (those
    // above that it shares keep their rows): counters since boot, sizes and
    // counts of the moment, and info series of value 1.
    {"windows_cpu_logical_processor", "gauge", "Number of logical processors."},
    {"windows_memory_physical_total_bytes", "gauge", "Total physical memory, in bytes."},
    {"windows_memory_physical_free_bytes", "gauge", "Physical memory available to programs, in bytes."},
    {"windows_memory_commit_limit", "gauge", "Memory that can be committed without running out, in bytes."},
    {"windows_logical_disk_read_bytes_total", "counter", "Bytes read from the volume since boot."},
    {"windows_logical_disk_write_bytes_total", "counter", "Bytes written to the volume since boot."},
    {"windows_logical_disk_reads_total", "counter", "Reads completed on the volume since boot."},
    {"windows_logical_disk_writes_total", "counter", "Writes completed on the volume since boot."},
    {"windows_net_bytes_received_total", "counter", "Bytes received by the interface since boot."},
    {"windows_net_bytes_sent_total", "counter", "Bytes sent by the interface since boot."},
    {"windows_net_bytes_total", "counter", "Bytes received and sent by the interface since boot."},
    {"windows_net_current_bandwidth_bytes", "gauge", "Link speed of the interface, in bytes per second."},
    {"windows_net_packets_received_errors_total", "counter",
     "Received packets of the interface dropped for errors since boot."},
    {"windows_net_packets_outbound_errors_total", "counter",
     "Packets the interface could not send for errors since boot."},
    {"windows_net_packets_received_discarded_total", "counter",
     "Received packets of the interface discarded without an error since boot."},
    {"windows_net_packets_outbound_discarded_total", "counter",
     "Outbound packets of the interface discarded without an error since boot."},
    {"windows_system_boot_time_timestamp", "gauge", "When the machine booted, in Unix seconds."},
    {"windows_system_exception_dispatches_total", "counter", "Exceptions dispatched by the system since boot."},
    {"windows_os_hostname", "gauge", "The machine's host name, domain and fully qualified name, in labels; 1."},
    {"windows_os_info", "gauge", "The operating system's product name, version and build, in labels; 1."},
    {"windows_service_state", "gauge", "Whether the service is in the state (1) or not (0)."},
};

}  // namespace

// The whole name has to match, so windows_memory_commit_limit and
// windows_memory_commit_limit_bytes find different rows. The result is a small copy whose pointers
// lead to string literals: the caller frees nothing and may keep it as long as it likes. The view
// passed in is read during the call and not kept.
FamilyInfo family_of(std::string_view name) {
    // The scan is linear and ends at the first match. The names in the table differ from one
    // another, so the order of the rows has no effect, but a second row added for a name would not
    // be reached.
    for (const FamilyInfo &f : kFamilies)
        if (name == f.name) return f;
    // The rows above agree with this rule: those typed counter end in the suffix and those typed
    // gauge do not. A new row should keep to that, or its type would contradict its name.
    constexpr std::string_view kCounterSuffix = "_total";
    // The length test comes first because the subtraction is unsigned: for "up", 2 - 6 would wrap
    // to a huge offset and substr would throw. For "http_requests_total", 19 - 6 = 13 and the text
    // from there is "_total", so it is a counter.
    bool counter = name.size() >= kCounterSuffix.size() &&
                   name.substr(name.size() - kCounterSuffix.size()) == kCounterSuffix;
    // The name member stays null here, so code that prints a family has to use the name it looked
    // up. The help text is empty rather than null. For example "up", which exporter_series writes
    // and the table lacks, comes back as unknown without help.
    return FamilyInfo{nullptr, counter ? "counter" : "unknown", ""};
}

// Expects a type that is not null, since a string_view is built from it; the results of family_of
// meet that.
const char *exposition_type(const FamilyInfo &family) {
    // The view makes the comparison below one of text; comparing the pointers themselves would
    // compare addresses.
    std::string_view type = family.type;
    // Words other than "unknown" come back as the pointer they came in as, so "gauge" stays
    // "gauge".
    return type == "unknown" ? "untyped" : family.type;
}

}  // namespace vs
