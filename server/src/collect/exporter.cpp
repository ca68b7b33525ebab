// The exporter-named series of a reading; see exporter.h. Each section is
// a table of {series name, what of the reading it is}, walked by one loop.
#include "collect/exporter.h"

#include <algorithm>

namespace vs {

const char *const kServiceStates[7] = {"stopped",          "start pending", "stop pending", "running",
                                       "continue pending", "pause pending", "paused"};

namespace {

// The store keeps label values of up to 127 bytes.
constexpr size_t kLabelValueMax = 127;

class Out {
  public:
    Out(const LabelList &target, int64_t ts_ms) : target_(target), ts_(ts_ms) {}
    void add(const char *name, LabelList labels, double value) {
        SeriesRecord s;
        for (auto &[key, v] : labels) v = label_safe(v, kLabelValueMax);
        s.labels = std::move(labels);
        s.labels.emplace_back("__name__", name);
        s.labels.insert(s.labels.end(), target_.begin(), target_.end());
        std::sort(s.labels.begin(), s.labels.end());
        s.samples.push_back({ts_, value});
        series.push_back(std::move(s));
    }
    std::vector<SeriesRecord> series;

  private:
    const LabelList &target_;
    int64_t ts_;
};

double num(uint64_t v) { return static_cast<double>(v); }

// The exporter's modes of a core's time. Privileged time includes the
// interrupt and DPC time, as Windows counts it (its DPC and interrupt
// times are parts of its privileged time); idle includes Linux's iowait.
struct ModeRow {
    const char *mode;
    uint64_t (*ticks)(const CpuTicks &);
};
constexpr ModeRow kModes[] = {
    {"idle", [](const CpuTicks &t) { return t.idle + t.iowait; }},
    {"user", [](const CpuTicks &t) { return t.user + t.nice; }},
    {"privileged", [](const CpuTicks &t) { return t.system + t.irq + t.softirq; }},
    {"interrupt", [](const CpuTicks &t) { return t.irq; }},
    {"dpc", [](const CpuTicks &t) { return t.softirq; }},
};

// Physical memory and the commit charge, from the meminfo slots (KiB) that
// both platforms' readings fill.
struct MemoryRow {
    const char *name;
    const char *slot;
};
constexpr MemoryRow kMemory[] = {
    {"windows_memory_physical_total_bytes", "MemTotal"},
    {"windows_memory_physical_free_bytes", "MemAvailable"},
    {"windows_memory_commit_limit", "CommitLimit"},
    {"windows_memory_committed_bytes", "Committed_AS"},
    // The same readings as the cs and os collectors name them, which
    // dashboards read as often as the memory collector's.
    {"windows_cs_physical_memory_bytes", "MemTotal"},
    {"windows_os_physical_memory_free_bytes", "MemAvailable"},
};

// Sizes always; the I/O counters only where the device's counters were read.
struct VolumeRow {
    const char *name;
    uint64_t VolumeReading::*field;
    bool io;
};
constexpr VolumeRow kVolume[] = {
    {"windows_logical_disk_size_bytes", &VolumeReading::total_bytes, false},
    {"windows_logical_disk_free_bytes", &VolumeReading::free_bytes, false},
    {"windows_logical_disk_read_bytes_total", &VolumeReading::read_bytes, true},
    {"windows_logical_disk_write_bytes_total", &VolumeReading::written_bytes, true},
    {"windows_logical_disk_reads_total", &VolumeReading::reads, true},
    {"windows_logical_disk_writes_total", &VolumeReading::writes, true},
};

struct AdapterRow {
    const char *name;
    uint64_t (*value)(const AdapterReading &);
};
constexpr AdapterRow kAdapter[] = {
    {"windows_net_bytes_received_total", [](const AdapterReading &a) { return a.rx_bytes; }},
    {"windows_net_bytes_sent_total", [](const AdapterReading &a) { return a.tx_bytes; }},
    {"windows_net_bytes_total", [](const AdapterReading &a) { return a.rx_bytes + a.tx_bytes; }},
    {"windows_net_packets_received_errors_total", [](const AdapterReading &a) { return a.rx_errors; }},
    {"windows_net_packets_outbound_errors_total", [](const AdapterReading &a) { return a.tx_errors; }},
    {"windows_net_packets_received_discarded_total", [](const AdapterReading &a) { return a.rx_dropped; }},
    {"windows_net_packets_outbound_discarded_total", [](const AdapterReading &a) { return a.tx_dropped; }},
};

}  // namespace

std::string counter_instance_name(std::string description) {
    for (char &c : description) {
        if (c == '(') c = '[';
        else if (c == ')') c = ']';
        else if (c == '#' || c == '/' || c == '\\') c = '_';
    }
    return description;
}

std::vector<SeriesRecord> exporter_series(const MachineReading &m, long ticks_per_second, const LabelList &target,
                                          int64_t ts_ms, std::map<std::string, double> *cpu_floors) {
    const double hz = ticks_per_second > 0 ? static_cast<double>(ticks_per_second) : 100.0;
    Out out(target, ts_ms);

    // cpu, and cs's count of processors. A core is "group,number"; the
    // readings hold the first processor group only.
    if (m.logical_processors > 0) out.add("windows_cpu_logical_processor", {}, m.logical_processors);
    for (const auto &[core, t] : m.cores) {
        const std::string label = "0," + std::to_string(core);
        for (const ModeRow &row : kModes) {
            double &floor = (*cpu_floors)[label + "/" + row.mode];
            floor = std::max(floor, num(row.ticks(t)) / hz);
            out.add("windows_cpu_time_total", {{"core", label}, {"mode", row.mode}}, floor);
        }
        auto mhz = m.core_mhz.find(core);
        if (mhz != m.core_mhz.end())
            out.add("windows_cpu_core_frequency_mhz", {{"core", label}}, num(mhz->second));
    }

    auto slot = m.meminfo_kib.end();
    for (const MemoryRow &row : kMemory)
        if ((slot = m.meminfo_kib.find(row.slot)) != m.meminfo_kib.end())
            out.add(row.name, {}, num(slot->second) * 1024);

    for (const VolumeReading &v : m.volumes)
        for (const VolumeRow &row : kVolume)
            if (!row.io || v.has_io) out.add(row.name, {{"volume", v.name}}, num(v.*row.field));

    for (const AdapterReading &a : m.adapters) {
        const std::string &nic = a.nic.empty() ? a.name : a.nic;
        for (const AdapterRow &row : kAdapter) out.add(row.name, {{"nic", nic}}, num(row.value(a)));
        if (a.speed_bits >= 0)
            out.add("windows_net_current_bandwidth_bytes", {{"nic", nic}}, static_cast<double>(a.speed_bits) / 8);
    }

    // The boot time under both of the system collector's names: its older
    // one holds the same timestamp (time() - it is the uptime).
    if (m.boot_time > 0) {
        out.add("windows_system_boot_time_timestamp", {}, static_cast<double>(m.boot_time));
        out.add("windows_system_system_up_time", {}, static_cast<double>(m.boot_time));
    }
    out.add("windows_system_processes", {}, num(m.processes));
    out.add("windows_system_threads", {}, num(m.threads));
    if (m.has_exception_dispatches)
        out.add("windows_system_exception_dispatches_total", {}, num(m.exception_dispatches));

    const HostInfo &h = m.host;
    if (!h.hostname.empty())
        out.add("windows_os_hostname", {{"hostname", h.hostname}, {"domain", h.domain}, {"fqdn", h.fqdn}}, 1);
    if (!h.product.empty())
        out.add("windows_os_info",
                {{"product", h.product}, {"version", h.version}, {"build_number", h.build_number}}, 1);

    // One series per service and state, 1 for the state it is in.
    for (const ServiceReading &s : m.services)
        for (const char *state : kServiceStates)
            out.add("windows_service_state", {{"name", s.name}, {"state", state}}, s.state == state ? 1 : 0);
    // What a scrape of the exporter writes for its target, which
    // dashboards read to list the hosts that answer.
    out.add("up", {}, 1);
    return std::move(out.series);
}

}  // namespace vs
