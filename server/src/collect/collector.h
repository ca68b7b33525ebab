// The collector: a snapshot document of this machine, built every interval
// from /proc and /sys on Linux, from the system's own counters on Windows
// (collector_windows.cpp), and ingested into the store, so the server shows
// live data from its first seconds.
//
// Counters that the document carries as rates (disk and network bytes and
// operations per second, context switches per second) are the change between
// two readings divided by the time between them; the first reading is
// compared with the machine's boot, when every counter was zero, so the
// first snapshot holds the averages since boot. server/README.md lists what
// each member of the document is made of.
#ifndef VORLUME_SERVER_COLLECT_COLLECTOR_H
#define VORLUME_SERVER_COLLECT_COLLECTOR_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ops/options.h"
#include "storage/records.h"

namespace vs {

class Store;
class Stats;

// CPU time in clock ticks, as /proc/stat counts it.
struct CpuTicks {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    uint64_t total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};

struct VolumeReading {
    std::string name;  // the mount point
    uint64_t total_bytes = 0, free_bytes = 0;
    bool has_io = false;  // the block device's counters were found
    uint64_t reads = 0, writes = 0, read_bytes = 0, written_bytes = 0;
    uint64_t queue_ms = 0;  // weighted time spent in the queue, ms
};

struct AdapterReading {
    std::string name;
    std::string nic;  // the exporter's nic label: name on Linux, the perf-counter instance name on Windows
    uint64_t rx_bytes = 0, tx_bytes = 0, rx_packets = 0, tx_packets = 0;
    uint64_t rx_errors = 0, tx_errors = 0;
    uint64_t rx_dropped = 0, tx_dropped = 0;
    int64_t speed_bits = -1;  // link speed in bits per second; -1 when the adapter tells none
    bool up = false;
};

// What the machine calls itself and runs, for the info series.
struct HostInfo {
    std::string hostname, domain, fqdn;          // domain may be empty
    std::string product, version, build_number;  // empty when unknown
};

// One service of the service manager and the state it is in, in the
// exporter's words ("running", "stop pending", ...).
struct ServiceReading {
    std::string name, state;
};

// One reading of the machine; every counter as the kernel keeps it.
struct MachineReading {
    double boot_seconds = 0;  // time since boot when the reading was taken
    int64_t boot_time = 0;    // when the machine booted, Unix seconds; 0 when unknown
    unsigned logical_processors = 0;
    CpuTicks cpu;
    std::vector<std::pair<unsigned, CpuTicks>> cores;
    std::map<unsigned, uint64_t> core_mhz;
    std::map<std::string, uint64_t> meminfo_kib;
    std::vector<VolumeReading> volumes;
    std::vector<AdapterReading> adapters;
    uint64_t uptime_seconds = 0;
    uint64_t processes = 0, threads = 0, handles = 0, context_switches = 0;
    bool has_system_calls = false;  // Linux keeps no such count; Windows does
    uint64_t system_calls = 0;
    bool has_exception_dispatches = false;  // likewise
    uint64_t exception_dispatches = 0;
    HostInfo host;
    std::vector<ServiceReading> services;
};

// Label texts of the store hold a volume name of up to 82 bytes and an
// adapter name of up to 149; longer names are cut by label_safe, on a
// character boundary, rather than there, where the cut would break the
// label text.
constexpr size_t kVolumeNameMax = 82;
constexpr size_t kAdapterNameMax = 149;

// A name the store's label texts carry unchanged: quotes, backslashes and
// control characters become '_', and it is cut to max bytes.
std::string label_safe(const std::string &name, size_t max);

// Reads the machine below the given roots ("/proc", "/sys" and "/etc" in
// service; tests point them at fixture trees). The host name falls back to
// uname's when etc_root holds no hostname file.
MachineReading read_machine(const std::string &proc_root, const std::string &sys_root,
                            const std::string &etc_root);

// The snapshot document for cur, with rates against prev (a default-made
// reading stands for the machine at boot). Reals are always written with a
// fraction and integers without one, as the document's members require.
std::string snapshot_document(const MachineReading &prev, const MachineReading &cur, long ticks_per_second);

// The machine the server runs on, and the unit of its CPU times (ticks per
// second): read_machine("/proc", "/sys", "/etc") and USER_HZ on Linux; on
// Windows the counters of collector_windows.cpp, in 100 ns ticks.
MachineReading read_this_machine();
long this_machine_ticks_per_second();
// The machine's own name, for the default instance label.
std::string this_machine_host_name();

struct CollectConfig {
    double interval_seconds = 0;
    CollectNames names = CollectNames::exporter;
    LabelList target;  // job, instance and the like, on every exporter-named series
};

class Collector {
  public:
    Collector(Store &store, Stats &stats, CollectConfig config);
    ~Collector();
    void start();
    void stop();  // returns once the thread has ended

  private:
    void run();
    void write_exporter_series(std::vector<SeriesRecord> series);
    Store &store_;
    Stats &stats_;
    CollectConfig config_;
    std::map<std::string, double> cpu_floors_;  // see exporter_series
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace vs

#endif
