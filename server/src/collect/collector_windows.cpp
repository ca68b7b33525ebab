// Readings of a Windows machine for the collector, from the system's own
// counters; the document is made of them as on Linux (collector.cpp).
//
// CPU times are kept in the 100 ns units Windows counts them in, so a core
// is a CpuTicks with ticks_per_second 10^7: user is user time, idle is idle
// time, irq interrupt time, softirq DPC time, and system the kernel time
// that is none of those three (Windows counts idle, interrupt and DPC time
// as kernel time). Memory goes into the members' meminfo slots in KiB:
// every Windows size read here is a whole number of pages, so nothing is
// lost. A source that fails leaves its members at 0 or out, as a member
// Linux cannot fill; server/README.md lists what each member is made of.
#include "collect/collector.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <powrprof.h>
#include <psapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstring>
#include <set>
#include <vector>

namespace vs {

namespace {

// The documented layouts of NtQuerySystemInformation's classes 8
// (SystemProcessorPerformanceInformation) and of CallNtPowerInformation's
// ProcessorInformation, which the mingw headers leave opaque.
struct CorePerformance {
    LARGE_INTEGER idle, kernel, user, dpc, interrupt;
    ULONG interrupt_count;
};

struct CorePower {
    ULONG number, max_mhz, current_mhz, mhz_limit, max_idle_state, current_idle_state;
};

uint64_t ticks(const FILETIME &f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

uint64_t ticks(const LARGE_INTEGER &l) { return l.QuadPart > 0 ? static_cast<uint64_t>(l.QuadPart) : 0; }

uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string utf8(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

void read_cpu(MachineReading *m) {
    FILETIME idle, kernel, user;
    if (GetSystemTimes(&idle, &kernel, &user)) {
        m->cpu.idle = ticks(idle);
        m->cpu.system = sub(ticks(kernel), ticks(idle));
        m->cpu.user = ticks(user);
    }

    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const unsigned n = si.dwNumberOfProcessors;
    std::vector<CorePerformance> perf(n);
    ULONG got = 0;
    if (NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(8), perf.data(),
                                 static_cast<ULONG>(perf.size() * sizeof perf[0]), &got) >= 0) {
        for (unsigned i = 0; i < n && (i + 1) * sizeof perf[0] <= got; i++) {
            const CorePerformance &p = perf[i];
            CpuTicks t;
            t.user = ticks(p.user);
            t.idle = ticks(p.idle);
            t.irq = ticks(p.interrupt);
            t.softirq = ticks(p.dpc);
            t.system = sub(ticks(p.kernel), t.idle + t.irq + t.softirq);
            m->cores.emplace_back(i, t);
        }
    }

    std::vector<CorePower> power(n);
    if (CallNtPowerInformation(ProcessorInformation, nullptr, 0, power.data(),
                               static_cast<ULONG>(power.size() * sizeof power[0])) == 0) {
        for (const CorePower &p : power)
            if (p.current_mhz > 0) m->core_mhz[p.number] = p.current_mhz;
    }
}

void read_memory(MachineReading *m) {
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    if (GlobalMemoryStatusEx(&ms)) {
        m->meminfo_kib["MemTotal"] = ms.ullTotalPhys / 1024;
        m->meminfo_kib["MemAvailable"] = ms.ullAvailPhys / 1024;
    }
    PERFORMANCE_INFORMATION pi;
    if (GetPerformanceInfo(&pi, sizeof pi)) {
        const uint64_t page_kib = pi.PageSize / 1024;
        m->meminfo_kib["Committed_AS"] = pi.CommitTotal * page_kib;
        m->meminfo_kib["CommitLimit"] = pi.CommitLimit * page_kib;
        m->meminfo_kib["SReclaimable"] = pi.KernelPaged * page_kib;
        m->meminfo_kib["SUnreclaim"] = pi.KernelNonpaged * page_kib;
        m->meminfo_kib["Cached"] = pi.SystemCache * page_kib;
        m->processes = pi.ProcessCount;
        m->threads = pi.ThreadCount;
        m->handles = pi.HandleCount;
    }
}

// Fixed drives by letter ("C:"), with the volume's I/O counters since boot
// where the disk driver gives them.
void read_volumes(MachineReading *m) {
    wchar_t drives[512];
    DWORD len = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(drives) - 1), drives);
    if (len == 0 || len >= std::size(drives)) return;
    for (const wchar_t *root = drives; *root; root += wcslen(root) + 1) {
        if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
        ULARGE_INTEGER avail, total, free_all;
        if (!GetDiskFreeSpaceExW(root, &avail, &total, &free_all)) continue;
        VolumeReading v;
        std::wstring letter(root, 2);  // "C:"
        v.name = label_safe(utf8(letter.c_str()), kVolumeNameMax);
        v.total_bytes = total.QuadPart;
        v.free_bytes = avail.QuadPart;

        std::wstring device = L"\\\\.\\" + letter;
        HANDLE h = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DISK_PERFORMANCE dp;
            DWORD got = 0;
            if (DeviceIoControl(h, IOCTL_DISK_PERFORMANCE, nullptr, 0, &dp, sizeof dp, &got, nullptr)) {
                v.has_io = true;
                v.reads = dp.ReadCount;
                v.writes = dp.WriteCount;
                v.read_bytes = ticks(dp.BytesRead);
                v.written_bytes = ticks(dp.BytesWritten);
                // The time every request spent, summed, is the queue's
                // length integrated over time: in ms, as Linux counts it.
                v.queue_ms = (ticks(dp.ReadTime) + ticks(dp.WriteTime)) / 10000;
            }
            CloseHandle(h);
        }
        m->volumes.push_back(std::move(v));
    }
}

// Every interface but the filter drivers stacked on the real ones, by its
// alias ("Ethernet", "Wi-Fi"), each name once.
void read_adapters(MachineReading *m) {
    MIB_IF_TABLE2 *table = nullptr;
    if (GetIfTable2(&table) != NO_ERROR) return;
    std::set<std::string> seen;
    for (ULONG i = 0; i < table->NumEntries; i++) {
        const MIB_IF_ROW2 &r = table->Table[i];
        if (r.InterfaceAndOperStatusFlags.FilterInterface) continue;
        AdapterReading a;
        a.name = label_safe(utf8(r.Alias[0] ? r.Alias : r.Description), kAdapterNameMax);
        if (a.name.empty() || !seen.insert(a.name).second) continue;
        a.rx_bytes = r.InOctets;
        a.tx_bytes = r.OutOctets;
        a.rx_packets = r.InUcastPkts + r.InNUcastPkts;
        a.tx_packets = r.OutUcastPkts + r.OutNUcastPkts;
        a.rx_errors = r.InErrors;
        a.tx_errors = r.OutErrors;
        a.up = r.OperStatus == IfOperStatusUp;
        m->adapters.push_back(std::move(a));
    }
    FreeMibTable(table);
}

// Context switches and system calls since boot, from the system's
// performance counters (class 2). Newer Windows versions return a longer
// record than the one declared, hence the room.
void read_system(MachineReading *m) {
    union {
        SYSTEM_PERFORMANCE_INFORMATION info;
        unsigned char room[4096];
    } perf;
    memset(&perf, 0, sizeof perf);
    ULONG got = 0;
    if (NtQuerySystemInformation(SystemPerformanceInformation, &perf, sizeof perf, &got) >= 0 &&
        got >= offsetof(SYSTEM_PERFORMANCE_INFORMATION, SystemCalls) + sizeof(ULONG)) {
        m->context_switches = perf.info.ContextSwitches;
        m->system_calls = perf.info.SystemCalls;
        m->has_system_calls = true;
    }
}

}  // namespace

MachineReading read_this_machine() {
    MachineReading m;
    const ULONGLONG ms = GetTickCount64();
    m.boot_seconds = static_cast<double>(ms) / 1000.0;
    m.uptime_seconds = ms / 1000;
    read_cpu(&m);
    read_memory(&m);
    read_volumes(&m);
    read_adapters(&m);
    read_system(&m);
    return m;
}

long this_machine_ticks_per_second() { return 10000000; }

std::string this_machine_host_name() {
    wchar_t name[256];
    DWORD len = static_cast<DWORD>(std::size(name));
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &len) || len == 0) return "localhost";
    return utf8(name);
}

}  // namespace vs
