// Readings of /proc and /sys and the snapshot document made of them. The
// document and the thread serve Windows too, whose readings are made in
// collector_windows.cpp.
#include "collect/collector.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/log.h"
#include "collect/exporter.h"
#include "ops/stats.h"
#include "base/texts.h"
#include "storage/identity.h"
#include "storage/store.h"

namespace vs {

// Makes a name fit for a label value. Quotes, backslashes and control characters each become one
// underscore, so a"b turns into a_b, and bytes from 0x80 up pass unchanged. The length limit is in
// bytes and is applied last.
std::string label_safe(const std::string &name, size_t max) {
    std::string out;
    for (unsigned char c : name) out += (c == '"' || c == '\\' || c < 0x20) ? '_' : static_cast<char>(c);
    if (out.size() > max) out.resize(text_cut(out.c_str(), max));  // the store's cut: never inside a character
    return out;
}

namespace {

// The "interface is up" bit of the flags in /sys/class/net.
constexpr unsigned kIffUp = 0x1;

// Reads to the end of the stream and does not ask for the size first, because files in /proc
// report a size of 0. A file that cannot be opened gives the empty text, which the callers treat
// like an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string first_line(const std::string &path) {
    std::string text = read_file(path);
    size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

// Reads the leading digits and stops at the first other character, so "16384 kB" gives 16384.
// Blanks and signs are not skipped: " 5" and "-1" both give 0, which is why callers cut leading
// blanks first.
uint64_t to_u64(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::vector<std::string> split_ws(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

#if !defined(_WIN32)
// /proc/mounts writes blanks, tabs, newlines and backslashes in octal.
std::string decode_mount_field(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // The first digit is held to 3 so that the value fits a byte, 255 at most. \040 gives 0 *
        // 64 + 4 * 8 + 0 = 32, a blank. A backslash without three such digits is kept as it
        // stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            // The loop's own step passes the backslash, this one the three digits.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}
#endif

// Field i stands in word i + 1, after the "cpu" label. Columns that the kernel does not write keep
// their initial value, and those after steal are ignored: guest time is already part of user and
// nice.
CpuTicks parse_cpu_line(const std::vector<std::string> &f) {
    CpuTicks t;
    uint64_t *fields[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
    for (size_t i = 0; i < std::size(fields) && i + 1 < f.size(); i++) *fields[i] = to_u64(f[i + 1]);
    return t;
}

void read_stat(const std::string &proc, MachineReading *m) {
    std::istringstream in(read_file(proc + "/stat"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split_ws(line);
        if (f.empty()) continue;
        if (f[0] == "cpu") {
            // The line without a number is the sum over all processors.
            m->cpu = parse_cpu_line(f);
        } else if (f[0].compare(0, 3, "cpu") == 0 && f[0].size() > 3) {
            // The number is kept with the ticks because processors that are offline have no line:
            // cpu0 and cpu2 may follow each other, so the position in the list is not the core's
            // number.
            m->cores.emplace_back(static_cast<unsigned>(to_u64(f[0].substr(3))), parse_cpu_line(f));
        } else if (f[0] == "ctxt" && f.size() > 1) {
            m->context_switches = to_u64(f[1]);
        } else if (f[0] == "btime" && f.size() > 1) {
            m->boot_time = static_cast<int64_t>(to_u64(f[1]));
        }
    }
    m->logical_processors = static_cast<unsigned>(m->cores.size());
}

// Needs the cores that read_stat found, so it runs after it. The kernel's current frequency in
// /sys is preferred, and the "cpu MHz" line of cpuinfo fills in where that is missing. A core with
// neither gets no entry.
void read_frequencies(const std::string &proc, const std::string &sys, MachineReading *m) {
    std::map<unsigned, uint64_t> from_cpuinfo;
    std::istringstream in(read_file(proc + "/cpuinfo"));
    std::string line;
    // A "cpu MHz" line belongs to the last "processor" line above it; -1 means that none has come
    // yet.
    long processor = -1;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Keys are padded before the colon, so the blanks and tabs there are cut for the
        // comparisons below.
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        std::string value = line.substr(colon + 1);
        if (key == "processor") processor = static_cast<long>(to_u64(value.substr(value.find_first_not_of(' '))));
        else if (key == "cpu MHz" && processor >= 0)
            from_cpuinfo[static_cast<unsigned>(processor)] = static_cast<uint64_t>(
                std::llround(std::atof(value.c_str())));
    }
    for (const auto &[core, ticks] : m->cores) {
        (void)ticks;
        std::string khz = first_line(sys + "/devices/system/cpu/cpu" + std::to_string(core) +
                                     "/cpufreq/scaling_cur_freq");
        // The file is in kHz; adding 500 rounds to the nearest MHz, so 2399500 becomes 2400.
        uint64_t mhz = khz.empty() ? 0 : (to_u64(khz) + 500) / 1000;
        if (mhz == 0) {
            auto it = from_cpuinfo.find(core);
            if (it != from_cpuinfo.end()) mhz = it->second;
        }
        if (mhz > 0) m->core_mhz[core] = mhz;
    }
}

void read_meminfo(const std::string &proc, MachineReading *m) {
    std::istringstream in(read_file(proc + "/meminfo"));
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        size_t start = value.find_first_not_of(' ');
        // Only the digits are taken and the unit is ignored. Lines such as HugePages_Total carry
        // no unit: their entries in this map are plain counts, not KiB.
        m->meminfo_kib[line.substr(0, colon)] = start == std::string::npos ? 0 : to_u64(value.substr(start));
    }
}

#if !defined(_WIN32)
// The I/O counters of every block device in /proc/diskstats, by its
// major:minor, as the fields after the device's name.
std::map<std::string, std::vector<std::string>> read_diskstats(const std::string &proc) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(read_file(proc + "/diskstats"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split_ws(line);
        // Major, minor, name and eleven counters. This check is what lets read_volumes use the
        // counters up to index 10 without looking at the size.
        if (f.size() < 14) continue;
        out[f[0] + ":" + f[1]].assign(f.begin() + 3, f.end());
    }
    return out;
}

// Mounted file systems on block devices, and the root whatever it sits on;
// one entry per device, under its first mount point.
void read_volumes(const std::string &proc, MachineReading *m) {
    const std::map<std::string, std::vector<std::string>> diskstats = read_diskstats(proc);
    std::string mounts = read_file(proc + "/self/mounts");
    if (mounts.empty()) mounts = read_file(proc + "/mounts");
    std::istringstream in(mounts);
    std::string line;
    std::set<dev_t> seen;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split_ws(line);
        if (f.size() < 3) continue;
        std::string device = decode_mount_field(f[0]);
        std::string dir = decode_mount_field(f[1]);
        const std::string &type = f[2];
        // squashfs images are read-only and have no free space to watch, so they are left out
        // though they sit on block devices.
        bool block = device.compare(0, 5, "/dev/") == 0 && type != "squashfs";
        if (!block && dir != "/") continue;
        struct stat st;
        struct statvfs vfs;
        // A mount that cannot be examined, or that has no blocks, is passed over before its device
        // is noted as seen, so a later mount point of the same device can still stand for it.
        if (stat(dir.c_str(), &st) != 0 || statvfs(dir.c_str(), &vfs) != 0 || vfs.f_blocks == 0) continue;
        // Bind mounts and repeated mounts share st_dev; only the first gets through.
        if (!seen.insert(st.st_dev).second) continue;
        VolumeReading v;
        v.name = label_safe(dir, kVolumeNameMax);
        v.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        // f_bavail is what ordinary users can still fill, without the blocks reserved for root.
        // Both counts are in units of f_frsize, not f_bsize.
        v.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        // The device number joins the mount to its counters. A root on an overlay has a number
        // that is not in diskstats, so it keeps its sizes but has no I/O figures.
        auto found = diskstats.find(std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
        if (found != diskstats.end()) {
            // Sectors in this file are 512 bytes whatever the device's own size.
            const std::vector<std::string> &io = found->second;
            v.has_io = true;
            // The counters in order: 0 reads completed, 2 sectors read, 4 writes completed, 6
            // sectors written, 10 the milliseconds spent on I/O weighted by the requests in
            // flight. 8 sectors make 4096 bytes.
            v.reads = to_u64(io[0]);
            v.read_bytes = to_u64(io[2]) * 512;
            v.writes = to_u64(io[4]);
            v.written_bytes = to_u64(io[6]) * 512;
            v.queue_ms = to_u64(io[10]);
        }
        m->volumes.push_back(std::move(v));
    }
}

// The host's name (the hostname file, else the kernel's node name), split
// at its first dot into the host and its domain, and the system from
// os-release (PRETTY_NAME, VERSION_ID) with the kernel's release as its build.
void read_host(const std::string &etc, HostInfo *h) {
    struct utsname u;
    const bool have_uname = uname(&u) == 0;
    std::string name = first_line(etc + "/hostname");
    // For a line of blanks only, npos + 1 wraps to 0 and leaves the empty name. The next line then
    // takes the smaller of size and npos, so substr stays in range.
    name = name.substr(0, name.find_last_not_of(" \t\r") + 1);
    name = name.substr(std::min(name.size(), name.find_first_not_of(" \t")));
    if (name.empty() && have_uname) name = u.nodename;
    h->fqdn = name;
    size_t dot = name.find('.');
    // Without a dot the whole name is the host and the domain is empty; "db1.example.org" gives
    // "db1" and "example.org".
    h->hostname = name.substr(0, dot);
    h->domain = dot == std::string::npos ? "" : name.substr(dot + 1);

    std::istringstream in(read_file(etc + "/os-release"));
    std::string line, pretty, plain;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // One pair of matching quotes is taken off; escapes inside the value are left as they are.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (key == "PRETTY_NAME") pretty = value;
        else if (key == "NAME") plain = value;
        else if (key == "VERSION_ID") h->version = value;
    }
    // NAME serves only where PRETTY_NAME is missing or empty.
    h->product = pretty.empty() ? plain : pretty;
    if (have_uname) h->build_number = u.release;
}
#else
// No mount table, no hostname file: Windows volumes and names are read in
// collector_windows.cpp.
void read_volumes(const std::string &, MachineReading *) {}
void read_host(const std::string &, HostInfo *) {}
#endif

void read_adapters(const std::string &proc, const std::string &sys, MachineReading *m) {
    std::istringstream in(read_file(proc + "/net/dev"));
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;  // the two header lines
        std::string name = line.substr(0, colon);
        // Names are padded on the left to line up the table.
        name = name.substr(name.find_first_not_of(' ') == std::string::npos ? 0 : name.find_first_not_of(' '));
        std::vector<std::string> f = split_ws(line.substr(colon + 1));
        if (f.size() < 11) continue;
        AdapterReading a;
        // The cleaned and shortened name is for labels only. The paths under /sys below are built
        // from the name as the kernel writes it.
        a.name = label_safe(name, kAdapterNameMax);
        a.rx_bytes = to_u64(f[0]);
        a.rx_packets = to_u64(f[1]);
        a.rx_errors = to_u64(f[2]);
        a.nic = a.name;
        a.rx_dropped = to_u64(f[3]);
        // The eight receive columns come first, so the transmit columns begin at 8 in the same
        // order: bytes, packets, errors, dropped.
        a.tx_bytes = to_u64(f[8]);
        a.tx_packets = to_u64(f[9]);
        a.tx_errors = to_u64(f[10]);
        a.tx_dropped = to_u64(f[11]);
        // Mbit/s; virtual adapters give -1 or refuse the read.
        std::string speed = first_line(sys + "/class/net/" + name + "/speed");
        // The first character must be a digit, since to_u64 would turn "-1" into a speed of 0.
        // Otherwise speed_bits keeps its initial value; 1000 is stored as 1000000000.
        if (!speed.empty() && speed[0] >= '0' && speed[0] <= '9')
            a.speed_bits = static_cast<int64_t>(to_u64(speed)) * 1000000;
        std::string state = first_line(sys + "/class/net/" + name + "/operstate");
        unsigned flags = static_cast<unsigned>(
            std::strtoul(first_line(sys + "/class/net/" + name + "/flags").c_str(), nullptr, 16));
        // Loopback and some virtual adapters report no operational state.
        a.up = state == "up" || (state == "unknown" && (flags & kIffUp));
        m->adapters.push_back(std::move(a));
    }
}

// Each process is a directory of /proc named by its number, so the entries made of digits alone
// are counted; "self" and "stat" stop at their first letter. Gives 0 when the directory cannot be
// opened.
uint64_t count_processes(const std::string &proc) {
    DIR *d = opendir(proc.c_str());
    if (!d) return 0;
    uint64_t n = 0;
    while (struct dirent *e = readdir(d)) {
        const char *p = e->d_name;
        if (!*p) continue;
        while (*p >= '0' && *p <= '9') p++;
        if (!*p) n++;
    }
    closedir(d);
    return n;
}

// ------------------------------------------------------------- the document

class Writer {
  public:
    // The JSON so far. Commas follow from first_ alone and nesting is not checked, so the caller
    // has to pair each open with its close.
    std::string text;
    // Writes the name without escaping, so it must need none; the callers here pass literals.
    void key(const char *k) {
        comma();
        text += '"';
        text += k;
        text += "\":";
    }
    // Starts an object or array that has no name: the document itself or an element of an array.
    void open(char c) {
        comma();
        text += c;
        first_ = true;
    }
    void open_member(const char *k, char c) {
        key(k);
        text += c;
        first_ = true;
    }
    void close(char c) {
        text += c;
        // The closed object or array is itself an element of the one around it, so what follows
        // needs a comma.
        first_ = false;
    }
    void real(const char *k, double v) {
        key(k);
        // JSON has no way to write infinity or NaN.
        if (!std::isfinite(v)) v = 0.0;
        char buf[40];
        snprintf(buf, sizeof buf, "%.15g", v);
        text += buf;
        // 12 prints as "12" and becomes "12.0", while 1e+20 has its exponent and stays.
        if (!std::strpbrk(buf, ".eE")) text += ".0";  // a real, never an integer
        first_ = false;
    }
    void integer(const char *k, uint64_t v) {
        key(k);
        text += std::to_string(v);
        first_ = false;
    }
    void boolean(const char *k, bool v) {
        key(k);
        text += v ? "true" : "false";
        first_ = false;
    }
    void string(const char *k, const std::string &v) {
        key(k);
        text += '"';
        json_escape_append(&text, v);
        text += '"';
        first_ = false;
    }

  private:
    void comma() {
        if (!first_) text += ',';
        first_ = false;
    }
    // True just after an opening bracket, where the next element takes no comma.
    bool first_ = true;
};

// A counter that went back, as after a device was reset, gives 0 where plain unsigned subtraction
// would wrap to a huge number.
uint64_t delta(uint64_t cur, uint64_t prev) { return cur >= prev ? cur - prev : 0; }

// Rounded to a whole number per second: 1510 more over 15 s is 100.67 and gives 101. With no time
// between the readings the rate is 0, which avoids the division.
uint64_t rate(uint64_t cur, uint64_t prev, double seconds) {
    return seconds > 0 ? static_cast<uint64_t>(std::llround(static_cast<double>(delta(cur, prev)) / seconds)) : 0;
}

// Waiting for I/O counts as idle. If the total grew by 200 ticks and idle and iowait by 150, the
// result is 25.0. The result is held at 0 from below because the idle part can grow by more than
// the total when another counter goes back.
double busy_percent(const CpuTicks &cur, const CpuTicks &prev) {
    double total = static_cast<double>(delta(cur.total(), prev.total()));
    double idle = static_cast<double>(delta(cur.idle + cur.iowait, prev.idle + prev.iowait));
    if (total <= 0) return 0.0;
    double p = 100.0 * (total - idle) / total;
    return p < 0 ? 0.0 : p;
}

// The pointer leads into the list, so it is good only while the list lives unchanged.
template <typename T>
const T *find_by_name(const std::vector<T> &list, const std::string &name) {
    for (const T &x : list)
        if (x.name == name) return &x;
    return nullptr;
}

}  // namespace

MachineReading read_machine(const std::string &proc_root, const std::string &sys_root,
                            const std::string &etc_root) {
    MachineReading m;
    std::vector<std::string> up = split_ws(first_line(proc_root + "/uptime"));
    if (!up.empty()) {
        // Seconds since boot with their fraction. snapshot_document takes the time between two
        // readings from this value, so setting the wall clock does not disturb the rates.
        m.boot_seconds = std::atof(up[0].c_str());
        m.uptime_seconds = static_cast<uint64_t>(m.boot_seconds);
    }
    read_stat(proc_root, &m);
    read_frequencies(proc_root, sys_root, &m);
    read_meminfo(proc_root, &m);
    read_volumes(proc_root, &m);
    read_adapters(proc_root, sys_root, &m);
    m.processes = count_processes(proc_root);
    std::vector<std::string> load = split_ws(first_line(proc_root + "/loadavg"));
    // The fourth word is running/total: "2/813" gives 813 threads.
    if (load.size() >= 4 && load[3].find('/') != std::string::npos)
        m.threads = to_u64(load[3].substr(load[3].find('/') + 1));
    // The first number is the count of file handles allocated; reading stops at the tab after it.
    m.handles = to_u64(first_line(proc_root + "/sys/fs/file-nr"));
    read_host(etc_root, &m.host);
    return m;
}

// Rates and percentages compare the two readings, while the *_seconds and error members are totals
// taken from cur alone. If prev is an empty reading, its uptime is 0 and the rates are averages
// since boot.
std::string snapshot_document(const MachineReading &prev, const MachineReading &cur, long ticks_per_second) {
    // 100 ticks a second are assumed when the system does not tell, which also keeps the divisions
    // below from dividing by zero.
    const double hz = ticks_per_second > 0 ? static_cast<double>(ticks_per_second) : 100.0;
    const double seconds = cur.boot_seconds - prev.boot_seconds;
    Writer w;
    w.open('{');

    w.open_member("cpu", '{');
    w.real("total_usage_percent", busy_percent(cur.cpu, prev.cpu));
    w.open_member("cores", '[');
    for (const auto &[core, t] : cur.cores) {
        // A core that prev does not list is measured from zero.
        CpuTicks before;
        for (const auto &[pc, pt] : prev.cores)
            if (pc == core) before = pt;
        w.open('{');
        w.integer("core", core);
        w.real("usage_percent", busy_percent(t, before));
        auto mhz = cur.core_mhz.find(core);
        // The member is left out, not written as 0, when the frequency is unknown.
        if (mhz != cur.core_mhz.end()) w.integer("frequency_mhz", mhz->second);
        // Ticks become seconds: 250 at 100 a second are 2.5. Nice time is counted as user time,
        // and below iowait as idle.
        w.real("user_seconds", static_cast<double>(t.user + t.nice) / hz);
        w.real("system_seconds", static_cast<double>(t.system) / hz);
        w.real("idle_seconds", static_cast<double>(t.idle + t.iowait) / hz);
        w.real("interrupt_seconds", static_cast<double>(t.irq) / hz);
        w.real("dpc_seconds", static_cast<double>(t.softirq) / hz);
        w.close('}');
    }
    w.close(']');
    w.close('}');

    // Turns KiB into bytes; a key that /proc/meminfo does not have counts as 0.
    auto kib = [&](const char *key) -> uint64_t {
        auto it = cur.meminfo_kib.find(key);
        return it == cur.meminfo_kib.end() ? 0 : it->second * 1024;
    };
    uint64_t total = kib("MemTotal"), available = kib("MemAvailable");
    w.open_member("memory", '{');
    w.integer("available_physical_bytes", available);
    w.integer("total_physical_bytes", total);
    w.integer("committed_bytes", kib("Committed_AS"));
    w.integer("total_commit_bytes", kib("CommitLimit"));
    // The kernel's slab memory fills the two pool members: the part it can give back here, the
    // part it cannot in the next.
    w.integer("pool_paged_bytes", kib("SReclaimable"));
    w.integer("pool_nonpaged_bytes", kib("SUnreclaim"));
    w.integer("cache_bytes", kib("Cached") + kib("Buffers"));
    w.real("memory_load_percent",
           total > 0 ? 100.0 * static_cast<double>(delta(total, available)) / static_cast<double>(total) : 0.0);
    w.close('}');

    w.open_member("disks", '[');
    for (const VolumeReading &v : cur.volumes) {
        VolumeReading at_boot;
        const VolumeReading *p = find_by_name(prev.volumes, v.name);
        // An earlier reading without I/O counters is no base for a rate, so zeros are used.
        if (!p || !p->has_io) p = &at_boot;
        w.open('{');
        w.string("name", v.name);
        w.integer("total_bytes", v.total_bytes);
        w.integer("free_bytes", v.free_bytes);
        // Without counters the five members are absent, so a volume that cannot be measured is not
        // mistaken for an idle one.
        if (v.has_io) {
            w.integer("read_bytes_sec", rate(v.read_bytes, p->read_bytes, seconds));
            w.integer("write_bytes_sec", rate(v.written_bytes, p->written_bytes, seconds));
            w.integer("read_iops", rate(v.reads, p->reads, seconds));
            w.integer("write_iops", rate(v.writes, p->writes, seconds));
            // Weighted milliseconds over the milliseconds elapsed give the average number of
            // requests in flight: 30000 in 15 s is 2.0.
            w.real("queue_length",
                   seconds > 0 ? static_cast<double>(delta(v.queue_ms, p->queue_ms)) / (seconds * 1000.0) : 0.0);
        }
        w.close('}');
    }
    w.close(']');

    w.open_member("network", '[');
    for (const AdapterReading &a : cur.adapters) {
        AdapterReading at_boot;
        const AdapterReading *p = find_by_name(prev.adapters, a.name);
        if (!p) p = &at_boot;
        w.open('{');
        w.string("name", a.name);
        w.integer("bytes_recv_sec", rate(a.rx_bytes, p->rx_bytes, seconds));
        w.integer("bytes_sent_sec", rate(a.tx_bytes, p->tx_bytes, seconds));
        w.integer("packets_recv_sec", rate(a.rx_packets, p->rx_packets, seconds));
        w.integer("packets_sent_sec", rate(a.tx_packets, p->tx_packets, seconds));
        w.integer("errors_in", a.rx_errors);
        w.integer("errors_out", a.tx_errors);
        w.boolean("is_up", a.up);
        w.close('}');
    }
    w.close(']');

    w.open_member("system", '{');
    w.integer("uptime_seconds", cur.uptime_seconds);
    w.integer("process_count", cur.processes);
    w.integer("thread_count", cur.threads);
    w.integer("handle_count", cur.handles);
    w.integer("context_switches_sec", rate(cur.context_switches, prev.context_switches, seconds));
    // read_machine does not set has_system_calls; the member is for readings that carry this
    // count.
    if (cur.has_system_calls) w.integer("system_calls_sec", rate(cur.system_calls, prev.system_calls, seconds));
    w.close('}');

    w.close('}');
    return w.text;
}

// ------------------------------------------------------------- the thread

Collector::Collector(Store &store, Stats &stats, CollectConfig config)
    : store_(store), stats_(stats), config_(std::move(config)) {}

// The thread uses this object's members, so it must have ended before they go.
Collector::~Collector() { stop(); }

void Collector::start() {
    if (config_.names == CollectNames::both)
        log_event(LogLevel::warn,
                  "--collect-names both: ten names hold series of both namings, so unfiltered sums and counts of "
                  "them count each reading twice (select job or instance)");
    // Must not be called while the thread runs: assigning to a joinable std::thread ends the
    // process.
    thread_ = std::thread([this] { run(); });
}

// Returns once the round in progress is done. A second call finds nothing to join, so the
// destructor may follow an explicit stop. stopping_ stays true afterwards, so a thread started
// again would end after one round.
void Collector::stop() {
    {
        // Setting the flag under the mutex keeps the change from falling between run's look at it
        // and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

#if !defined(_WIN32)
MachineReading read_this_machine() { return read_machine("/proc", "/sys", "/etc"); }

std::string this_machine_host_name() {
    // The zeroed array and the size less one keep the name terminated even when gethostname cuts
    // it.
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    return name;
}

long this_machine_ticks_per_second() { return sysconf(_SC_CLK_TCK); }
#endif

// The exporter-named series go through the store's appends, which log them
// in the data directory like every append; this is the one place they do.
void Collector::write_exporter_series(std::vector<SeriesRecord> series) {
    // A series the store cannot hold as it is (a labels text past its limit)
    // is left out and counted, never cut or merged with another.
    size_t refused_series;
    uint64_t refused;
    const std::string why = take_unholdable(&series, &refused_series, &refused);
    stats_.samples_failed("collector", refused, why, false);
    AppendCounts counts = store_.append_series(series);
    // The store took nothing, so this counts as one failed collection and not as failed samples.
    if (counts.unavailable) {
        stats_.snapshot_failures_collector++;
        log_event(LogLevel::warn, "collector series refused: %s", counts.error.c_str());
        return;
    }
    stats_.samples_failed("collector", counts.failed, counts.error, counts.code == VL_ERR_TABLE_FULL);
}

void Collector::run() {
    const long hz = this_machine_ticks_per_second();
    MachineReading prev;  // the machine at boot: every counter zero
    // The rounds are timed by the steady clock, which setting the system time does not move; the
    // samples are stamped from the system clock.
    auto next = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(config_.interval_seconds));
    for (;;) {
        // One reading, one time, written under the names asked for.
        MachineReading cur = read_this_machine();
        int64_t ts_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        if (config_.names != CollectNames::exporter) {
            std::string doc = snapshot_document(prev, cur, hz);
            IngestResult r = store_.ingest(doc.c_str(), ts_ms);
            // A negative count means that the whole document was refused. Samples that failed one
            // by one are counted below through r.failed.
            if (r.samples < 0) {
                stats_.snapshot_failures_collector++;
                log_event(LogLevel::warn, "collector snapshot refused: %s", r.error.c_str());
            }
            stats_.samples_failed("collector", static_cast<uint64_t>(r.failed), r.error,
                                  r.code == VL_ERR_TABLE_FULL);
        }
        if (config_.names != CollectNames::store)
            write_exporter_series(exporter_series(cur, hz, config_.target, ts_ms, &cpu_floors_));
        // Refused rounds are counted here as well.
        stats_.collections++;
        // Only now, since both writers above still read cur.
        prev = std::move(cur);

        // Counted from the last wake-up and not from the end of the work: with 15 s and a round of
        // 2 s, the wait is 13 s.
        next += interval;
        std::unique_lock<std::mutex> lock(mu_);
        // True only when stop was called, which ends the wait at once; a timeout gives false and
        // the loop goes on.
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
        auto now = std::chrono::steady_clock::now();
        // After a stall of 40 s at an interval of 15 s, one round starts at once and the next is
        // due 15 s later.
        if (next < now) next = now;  // never catch up in a burst after a stall
    }
}

}  // namespace vs
