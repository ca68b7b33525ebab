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

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "collect/exporter.h"

// Declared in the driver kit's headers only; unlike GetVersionEx it tells
// the version the system has, not the one the program's manifest asks for.
extern "C" NTSTATUS NTAPI RtlGetVersion(OSVERSIONINFOW *info);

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
    m->logical_processors = n;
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
        a.rx_dropped = r.InDiscards;
        a.tx_dropped = r.OutDiscards;
        // The link's speed, unless the driver does not know it (all ones).
        if (r.TransmitLinkSpeed != ~ULONG64{0}) a.speed_bits = static_cast<int64_t>(r.TransmitLinkSpeed);
        a.nic = label_safe(counter_instance_name(utf8(r.Description)), kAdapterNameMax);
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
    // Class 33 (SystemExceptionInformation), whose documented record the
    // mingw headers leave opaque: the dispatch count is its second member.
    struct {
        ULONG alignment_fixups, exception_dispatches, floating_emulations, byte_word_emulations;
    } exceptions = {};
    if (NtQuerySystemInformation(SystemExceptionInformation, &exceptions, sizeof exceptions, &got) >= 0 &&
        got >= sizeof exceptions) {
        m->exception_dispatches = exceptions.exception_dispatches;
        m->has_exception_dispatches = true;
    }
}

std::string computer_name(COMPUTER_NAME_FORMAT format) {
    wchar_t name[256];
    DWORD len = static_cast<DWORD>(std::size(name));
    if (!GetComputerNameExW(format, name, &len)) return "";
    return utf8(name);
}

// The DNS names of the machine (domain empty when it has none) and the
// system's product name and version.
void read_host(HostInfo *h) {
    h->hostname = computer_name(ComputerNameDnsHostname);
    h->domain = computer_name(ComputerNameDnsDomain);
    h->fqdn = computer_name(ComputerNameDnsFullyQualified);
    if (h->fqdn.empty()) h->fqdn = h->hostname;
    wchar_t product[256];
    DWORD bytes = sizeof product;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                     RRF_RT_REG_SZ, nullptr, product, &bytes) == ERROR_SUCCESS)
        h->product = utf8(product);
    OSVERSIONINFOW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    if (RtlGetVersion(&v) >= 0) {
        h->version = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                     std::to_string(v.dwBuildNumber);
        h->build_number = std::to_string(v.dwBuildNumber);
    }
}

// Every Win32 service of the service control manager and its state, by
// its name in lower case, as the exporter writes it.
void read_services(MachineReading *m) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (!scm) return;
    std::vector<unsigned char> buf(64 * 1024);
    DWORD resume = 0;
    for (;;) {
        DWORD needed = 0, count = 0;
        BOOL ok = EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                        static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr);
        if (!ok && GetLastError() != ERROR_MORE_DATA) break;
        const auto *list = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW *>(buf.data());
        for (DWORD i = 0; i < count; i++) {
            const DWORD state = list[i].ServiceStatusProcess.dwCurrentState;
            if (state < 1 || state > std::size(kServiceStates)) continue;
            std::string name = utf8(list[i].lpServiceName);
            for (char &c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            m->services.push_back({label_safe(name, 127), kServiceStates[state - 1]});
        }
        if (ok) break;
        if (count == 0) buf.resize(std::max<size_t>(buf.size() * 2, needed));  // not one fitted
    }
    CloseServiceHandle(scm);
}

}  // namespace

MachineReading read_this_machine() {
    MachineReading m;
    const ULONGLONG ms = GetTickCount64();
    m.boot_seconds = static_cast<double>(ms) / 1000.0;
    m.uptime_seconds = ms / 1000;
    // The wall clock less the time since boot, in whole seconds: FILETIME
    // counts 100 ns from 1601, 11644473600 s before 1970.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    m.boot_time = static_cast<int64_t>(ticks(now) / 10000000 - 11644473600ULL - ms / 1000);
    read_cpu(&m);
    read_memory(&m);
    read_volumes(&m);
    read_adapters(&m);
    read_system(&m);
    read_host(&m.host);
    read_services(&m);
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
