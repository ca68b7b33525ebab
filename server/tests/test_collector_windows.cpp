// The Windows collector on the machine it runs on: two readings a moment
// apart make a well-formed document with every section, plausible values,
// counters that never go down, and every series the store makes of it.
// Under wine some sources are missing or read 0 (kWineZero); there those
// members must be 0 and nothing else breaks. The same two readings under
// the Windows exporter's names: every name Windows gives, counters that
// never go down, values that agree with the system's own answers.
#include <winsock2.h>  // before windows.h, as the server's headers include it
#include <windows.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "collect/collector.h"
#include "collect/exporter.h"
#include "vorlume.h"

using namespace vs;

namespace {

bool under_wine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

struct Doc {
    explicit Doc(const std::string &text) : doc(yyjson_read(text.c_str(), text.size(), 0)) {}
    ~Doc() { yyjson_doc_free(doc); }
    yyjson_val *root() const { return yyjson_doc_get_root(doc); }
    yyjson_doc *doc;
};

yyjson_val *at(yyjson_val *obj, const char *section, const char *member) {
    return yyjson_obj_get(yyjson_obj_get(obj, section), member);
}

// Members wine 8 has no source for, or whose source reads 0 there.
const std::set<std::string> kWineZero = {
    "cpu.cores.interrupt_seconds", "cpu.cores.dpc_seconds", "memory.pool_paged_bytes",
    "memory.pool_nonpaged_bytes",  "memory.cache_bytes",    "system.context_switches_sec",
    "system.system_calls_sec",
};

}  // namespace

TEST(WindowsCollector, TwoReadingsMakeAPlausibleDocument) {
    MachineReading first = read_this_machine();
    Sleep(1100);
    MachineReading second = read_this_machine();
    const long hz = this_machine_ticks_per_second();
    std::string text = snapshot_document(first, second, hz);
    Doc doc(text);
    ASSERT_NE(doc.doc, nullptr) << text;
    yyjson_val *root = doc.root();
    for (const char *section : {"cpu", "memory", "disks", "network", "system"})
        EXPECT_NE(yyjson_obj_get(root, section), nullptr) << section;

    // CPU: every core, times that never go down, percentages in range.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    ASSERT_EQ(second.cores.size(), si.dwNumberOfProcessors);
    for (size_t i = 0; i < second.cores.size(); i++) {
        const CpuTicks &a = first.cores[i].second, &b = second.cores[i].second;
        EXPECT_GE(b.user, a.user);
        EXPECT_GE(b.idle, a.idle);
        EXPECT_GE(b.total(), a.total());
        EXPECT_GT(b.total(), 0u);
    }
    double total = yyjson_get_real(at(root, "cpu", "total_usage_percent"));
    EXPECT_GE(total, 0.0);
    EXPECT_LE(total, 100.0);
    yyjson_val *core, *cores = at(root, "cpu", "cores");
    size_t idx, max;
    yyjson_arr_foreach(cores, idx, max, core) {
        EXPECT_TRUE(yyjson_is_uint(yyjson_obj_get(core, "core")));
        double usage = yyjson_get_real(yyjson_obj_get(core, "usage_percent"));
        EXPECT_GE(usage, 0.0);
        EXPECT_LE(usage, 100.0);
        EXPECT_GT(yyjson_get_real(yyjson_obj_get(core, "idle_seconds")), 0.0);
        yyjson_val *mhz = yyjson_obj_get(core, "frequency_mhz");
        if (mhz) {
            EXPECT_GT(yyjson_get_uint(mhz), 0u);
        }
    }

    // Memory: totals above what is available or committed.
    uint64_t phys = yyjson_get_uint(at(root, "memory", "total_physical_bytes"));
    EXPECT_GT(phys, 0u);
    EXPECT_LE(yyjson_get_uint(at(root, "memory", "available_physical_bytes")), phys);
    EXPECT_GT(yyjson_get_uint(at(root, "memory", "committed_bytes")), 0u);
    EXPECT_GE(yyjson_get_uint(at(root, "memory", "total_commit_bytes")),
              yyjson_get_uint(at(root, "memory", "committed_bytes")));
    double load = yyjson_get_real(at(root, "memory", "memory_load_percent"));
    EXPECT_GT(load, 0.0);
    EXPECT_LE(load, 100.0);

    // Disks: C: at least, with its size; network: each adapter's counters
    // never go down.
    bool has_c = false;
    for (const VolumeReading &v : second.volumes) {
        has_c = has_c || v.name == "C:";
        EXPECT_GE(v.total_bytes, v.free_bytes) << v.name;
    }
    EXPECT_TRUE(has_c);
    for (const AdapterReading &b : second.adapters) {
        EXPECT_FALSE(b.name.empty());
        for (const AdapterReading &a : first.adapters) {
            if (a.name != b.name) continue;
            EXPECT_GE(b.rx_bytes, a.rx_bytes) << b.name;
            EXPECT_GE(b.tx_packets, a.tx_packets) << b.name;
        }
    }

    // System: uptime goes on, the machine runs this process and its threads.
    EXPECT_GE(second.uptime_seconds, first.uptime_seconds);
    EXPECT_GT(second.boot_seconds, first.boot_seconds);
    EXPECT_GE(yyjson_get_uint(at(root, "system", "process_count")), 1u);
    EXPECT_GE(yyjson_get_uint(at(root, "system", "thread_count")), 2u);
    EXPECT_GT(yyjson_get_uint(at(root, "system", "handle_count")), 0u);

    // Every series is made: 1 + 6 or 7 per core, 8 memory, 7 per volume and
    // adapter, 6 system.
    size_t with_mhz = second.core_mhz.size();
    int expected = static_cast<int>(1 + 6 * second.cores.size() + with_mhz + 8 + 7 * second.volumes.size() +
                                    7 * second.adapters.size() + 6);
    vorlume_db *db = vorlume_create(0, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vorlume_ingest_snapshot_json(db, text.c_str(), 1700000000000), expected) << text;
    vorlume_free(db);
}

// What wine cannot show reads 0 (or is left out, which the store keeps as
// 0), never a stray value; on Windows the same members are read for real.
TEST(WindowsCollector, MembersWineCannotServeAreZero) {
    if (!under_wine()) GTEST_SKIP() << "a real Windows machine serves every member";
    MachineReading first = read_this_machine();
    Sleep(200);
    std::string text = snapshot_document(first, read_this_machine(), this_machine_ticks_per_second());
    Doc doc(text);
    ASSERT_NE(doc.doc, nullptr);
    yyjson_val *root = doc.root();
    for (const std::string &path : kWineZero) {
        size_t dot = path.find('.');
        std::string section = path.substr(0, dot), member = path.substr(dot + 1);
        if (section == "cpu") {
            member = member.substr(member.find('.') + 1);
            yyjson_val *core;
            size_t i, n;
            yyjson_arr_foreach(at(root, "cpu", "cores"), i, n, core) {
                EXPECT_EQ(yyjson_get_num(yyjson_obj_get(core, member.c_str())), 0.0) << path;
            }
        } else {
            yyjson_val *v = at(root, section.c_str(), member.c_str());
            EXPECT_EQ(v ? yyjson_get_num(v) : 0.0, 0.0) << path;
        }
    }
    // IOCTL_DISK_PERFORMANCE fails under wine: the five I/O members are left out.
    yyjson_val *disk;
    size_t i, n;
    yyjson_arr_foreach(yyjson_obj_get(root, "disks"), i, n, disk) {
        EXPECT_EQ(yyjson_obj_get(disk, "read_bytes_sec"), nullptr);
        EXPECT_EQ(yyjson_obj_get(disk, "queue_length"), nullptr);
    }
}

namespace {

// The series of a reading by name and labels; each must carry the target.
std::map<std::string, double> by_identity(const std::vector<SeriesRecord> &series) {
    std::map<std::string, double> out;
    for (const SeriesRecord &s : series) {
        std::string id;
        int target = 0;
        for (const auto &[key, value] : s.labels) {
            if (key == "job" || key == "instance") target++;
            else if (key == "__name__") id = value + id;
            else id += "," + key + "=" + value;
        }
        EXPECT_EQ(target, 2) << id;
        out[id] = s.samples.at(0).value;
    }
    return out;
}

}  // namespace

TEST(WindowsCollector, ExporterNamesOfTwoReadings) {
    const LabelList target = {{"instance", "host-a:9182"}, {"job", "windows"}};
    const long hz = this_machine_ticks_per_second();
    std::map<std::string, double> floors;
    MachineReading first_reading = read_this_machine();
    std::map<std::string, double> first = by_identity(exporter_series(first_reading, hz, target, 1, &floors));
    Sleep(300);
    MachineReading m = read_this_machine();
    std::map<std::string, double> second = by_identity(exporter_series(m, hz, target, 2, &floors));

    std::set<std::string> names;
    for (const auto &[id, v] : second) names.insert(id.substr(0, id.find(',')));
    std::set<std::string> want = {"windows_os_hostname",
                                  "windows_os_info",
                                  "windows_system_boot_time_timestamp",
                                  "windows_system_system_up_time",
                                  "windows_cs_physical_memory_bytes",
                                  "windows_os_physical_memory_free_bytes",
                                  "up",
                                  "windows_cpu_logical_processor",
                                  "windows_cpu_time_total",
                                  "windows_memory_physical_total_bytes",
                                  "windows_memory_physical_free_bytes",
                                  "windows_memory_commit_limit",
                                  "windows_memory_committed_bytes",
                                  "windows_logical_disk_size_bytes",
                                  "windows_logical_disk_free_bytes",
                                  "windows_net_bytes_sent_total",
                                  "windows_net_bytes_received_total",
                                  "windows_net_bytes_total",
                                  "windows_net_packets_outbound_discarded_total",
                                  "windows_net_packets_outbound_errors_total",
                                  "windows_net_packets_received_discarded_total",
                                  "windows_net_packets_received_errors_total",
                                  "windows_system_processes",
                                  "windows_system_threads",
                                  "windows_system_exception_dispatches_total",
                                  "windows_service_state"};
    // wine 8 does not answer the exception record: the series is left out there.
    if (under_wine()) want.erase("windows_system_exception_dispatches_total");
    // Present where the machine gives them: wine gives no disk counters.
    for (const char *optional : {"windows_cpu_core_frequency_mhz", "windows_net_current_bandwidth_bytes",
                                 "windows_logical_disk_read_bytes_total", "windows_logical_disk_write_bytes_total",
                                 "windows_logical_disk_reads_total", "windows_logical_disk_writes_total"})
        if (names.count(optional)) want.insert(optional);
    EXPECT_EQ(names, want);
    if (under_wine()) {
        EXPECT_EQ(names.count("windows_logical_disk_reads_total"), 0u);
    }

    for (const auto &[id, value] : second) {
        const std::string name = id.substr(0, id.find(','));
        auto before = first.find(id);
        if (name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0 && before != first.end()) {
            EXPECT_GE(value, before->second) << id;
        }
    }

    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_EQ(second["windows_cpu_logical_processor"], si.dwNumberOfProcessors);
    EXPECT_GT(second["windows_cpu_time_total,core=0,0,mode=idle"], 0);
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
    EXPECT_EQ(second["windows_memory_physical_total_bytes"], static_cast<double>(ms.ullTotalPhys));
    EXPECT_LE(second["windows_memory_committed_bytes"], second["windows_memory_commit_limit"]);
    const double now = static_cast<double>(time(nullptr));
    EXPECT_NEAR(second["windows_system_boot_time_timestamp"] + static_cast<double>(GetTickCount64()) / 1000, now,
                5);
    EXPECT_GT(second["windows_logical_disk_size_bytes,volume=C:"], 0);
    EXPECT_GE(second["windows_system_threads"], second["windows_system_processes"]);
    EXPECT_EQ(m.host.hostname, this_machine_host_name());
    EXPECT_FALSE(m.host.product.empty());
    EXPECT_NE(m.host.version.find('.'), std::string::npos);

    // Each service is in exactly one of its seven states.
    ASSERT_FALSE(m.services.empty());
    for (const ServiceReading &svc : m.services) {
        double in = 0;
        for (const char *state : kServiceStates)
            in += second["windows_service_state,name=" + svc.name + ",state=" + state];
        EXPECT_EQ(in, 1) << svc.name;
    }
}
