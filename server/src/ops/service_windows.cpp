// The Windows service: its control handler, the status it reports, and its
// registration with the service control manager; service.h says what each
// does.
#include "ops/service.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "ops/options.h"

namespace vs {

namespace {

// Runs the server under the Windows service control manager and manages its registration there.
// run_service stores the serve callback and gives its own thread to the dispatcher, which starts
// service_main on another; that one runs the callback while a ticker thread renews the pending
// states. Controls reach on_control, which posts requests for the serving code, and that code
// tells its progress through service_report. These threads share g_status, which report_locked
// changes and sends under g_mu. The `service` subcommands use none of this state: service_command
// picks one, and install and configure_command both finish in configure.
const wchar_t kNameW[] = L"vorlume";
const wchar_t kDisplayName[] = L"vorlume-server";
const wchar_t kDescription[] = L"This machine's counters, kept and served over the Prometheus HTTP API";
// Five times the ticker's one-second interval, so a few late reports do not look like a hang.
constexpr DWORD kPendingHintMs = 5000;         // the pending states are reported every second
constexpr DWORD kPreshutdownMs = 60000;        // the last checkpoint, written before shutdown
constexpr DWORD kUninstallStopWaitMs = 60000;  // for the stop before removal
// Restarts after a failure: 10 s, 30 s, then 60 s for every further one,
// until a day has passed without one.
const SC_ACTION kRecovery[] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
constexpr DWORD kRecoveryResetSeconds = 86400;

// The status last reported, guarded by g_mu.
std::mutex g_mu;
// Wakes the ticker as soon as g_done is set; without it the join in service_main could wait out
// the rest of a second.
std::condition_variable g_cv;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{};
bool g_done = false;
// Set by run_service before the dispatcher starts, because service_main reads it on another thread
// without taking g_mu.
std::function<int()> g_serve;
int g_exit = 0;

bool pending(DWORD state) { return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING; }

// Under g_mu. A pending state is reported with the next checkpoint.
void report_locked(DWORD state, int exit_status = 0) {
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    // Controls are taken only while running: a stop during the load waits
    // until the store is the directory's, then stops in order.
    g_status.dwControlsAccepted = state == SERVICE_RUNNING
                                      ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                            SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
                                      : 0;
    // Three START_PENDING reports carry 1, 2, 3; RUNNING sets the count back to 0, so the first
    // STOP_PENDING after it carries 1 again.
    g_status.dwCheckPoint = pending(state) ? g_status.dwCheckPoint + 1 : 0;
    g_status.dwWaitHint = pending(state) ? kPendingHintMs : 0;
    // ERROR_SERVICE_SPECIFIC_ERROR sends the manager to the second field for the real code: a
    // status of 1 from serve is reported as that error plus 1. Since configure turns on recovery
    // for error exits, a non-zero status here also leads to a restart.
    g_status.dwWin32ExitCode = exit_status != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    g_status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    if (g_handle) SetServiceStatus(g_handle, &g_status);
}

// Runs on the dispatcher's thread, so it only records the state and posts a request; the stop
// itself happens in the serving code, and STOPPED is reported by service_main once serve returns.
DWORD WINAPI on_control(DWORD control, DWORD, void *, void *) {
    const char *name = control == SERVICE_CONTROL_STOP          ? "service stop"
                       : control == SERVICE_CONTROL_SHUTDOWN    ? "system shutdown"
                       : control == SERVICE_CONTROL_PRESHUTDOWN ? "system preshutdown"
                                                                : nullptr;
    if (name) {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            // A second stop or a shutdown during the stop leaves the state alone, and the ticker
            // goes on renewing it. The request is posted either way.
            if (g_status.dwCurrentState == SERVICE_RUNNING) report_locked(SERVICE_STOP_PENDING);
        }
        post_request(Request::terminate, name);
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_PARAMCHANGE) {
        post_request(Request::reload, "paramchange");
        return NO_ERROR;
    }
    // An interrogation needs no new report, as the manager already holds the last status; other
    // controls are declined.
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR *) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // g_mu is held from the registration to the first report, so a stop control arriving at
        // once waits and finds g_handle and g_status set.
        g_handle = RegisterServiceCtrlHandlerExW(kNameW, on_control, nullptr);
        if (!g_handle) {
            g_exit = 1;
            return;
        }
        report_locked(SERVICE_START_PENDING);
    }
    std::thread ticker([] {
        std::unique_lock<std::mutex> lock(g_mu);
        // Waiting releases g_mu, so controls and service_report can get in between ticks. A
        // timeout with g_done still false renews a pending state; g_done ends the loop.
        while (!g_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_done; }))
            if (pending(g_status.dwCurrentState)) report_locked(g_status.dwCurrentState);
    });
    // Blocks for the whole life of the service, without g_mu, since serve calls service_report,
    // which takes it.
    int rc = g_serve();
    std::unique_lock<std::mutex> lock(g_mu);
    g_done = true;
    g_cv.notify_all();
    // The ticker must take g_mu again to leave its wait, so joining it with the lock held would
    // deadlock. It is joined before STOPPED is reported, so it cannot send anything after that.
    lock.unlock();
    ticker.join();
    lock.lock();
    g_exit = rc;
    // The last report: the manager may end the process once it has it.
    report_locked(SERVICE_STOPPED, rc);
}

// ------------------------------------------------------ registration

int fail(const std::string &message) {
    fprintf(stderr, "vorlume-server: service: %s\n", message.c_str());
    return 1;
}

std::string last_error() { return system_error_text(GetLastError()); }

std::string program_data() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH);
    // The call returns 0 when the variable is unset and the size needed when the buffer is too
    // small; both fall back to the usual folder.
    return n > 0 && n < MAX_PATH ? narrow(buf) : std::string("C:\\ProgramData");
}

// A handle that closes itself.
struct Sc {
    SC_HANDLE h;
    explicit Sc(SC_HANDLE handle) : h(handle) {}
    ~Sc() {
        if (h) CloseServiceHandle(h);
    }
    // A copy would close the same handle twice.
    Sc(const Sc &) = delete;
    Sc &operator=(const Sc &) = delete;
};

// This program's path, or empty.
std::wstring program_path() {
    std::wstring exe(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    // A result of 0 is a failure, and one equal to the buffer's size means the path was cut short;
    // both give an empty string rather than a wrong path.
    exe.resize(n < exe.size() ? n : 0);
    return exe;
}

// An installer may register this program's path unquoted (wine's does);
// with a space in it, as under Program Files, Windows would try to start
// C:\Program.exe first. The path is quoted, the options left as they are.
bool quote_program_path(SC_HANDLE svc, std::string *error) {
    DWORD need = 0;
    // Called without a buffer, this fails but sets need to the size required. If need stays 0, the
    // second call is skipped and last_error still tells why the first one failed.
    QueryServiceConfigW(svc, nullptr, 0, &need);
    std::vector<unsigned char> buf(need);
    auto *qc = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buf.data());
    if (need == 0 || !QueryServiceConfigW(svc, qc, need, &need)) {
        *error = "cannot read the service's configuration: " + last_error();
        return false;
    }
    const std::wstring path = qc->lpBinaryPathName, exe = program_path();
    // The stored command must begin with this program's path, ignoring case, and then end or go on
    // with a space. A leading quote fails the comparison, so running configure again does not
    // quote twice.
    if (exe.empty() || path.size() < exe.size() || _wcsnicmp(path.c_str(), exe.c_str(), exe.size()) != 0 ||
        (path.size() > exe.size() && path[exe.size()] != L' '))
        return true;  // quoted already, or another program's
    // C:\Program Files\v\s.exe --service becomes "C:\Program Files\v\s.exe" --service.
    const std::wstring quoted = L"\"" + exe + L"\"" + path.substr(exe.size());
    if (!ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        *error = "cannot quote the service's program path: " + last_error();
        return false;
    }
    return true;
}

// Start, recovery and description: what CreateServiceW cannot set.
bool configure(SC_HANDLE svc, std::string *error) {
    if (!quote_program_path(svc, error)) return false;
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t *>(kDescription)};
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    SERVICE_FAILURE_ACTIONSW recovery{};
    recovery.dwResetPeriod = kRecoveryResetSeconds;
    recovery.cActions = sizeof kRecovery / sizeof kRecovery[0];
    recovery.lpsaActions = const_cast<SC_ACTION *>(kRecovery);
    // An exit with a non-zero status counts as a failure too, not only a crash.
    SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
    SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownMs};
    // Each info points at a local struct above, which must outlive the loop. A failure stops
    // there, with the settings before it already applied.
    struct Setting {
        DWORD level;
        void *info;
        const char *what;
    } settings[] = {
        {SERVICE_CONFIG_DESCRIPTION, &description, "description"},
        {SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delayed automatic start"},
        {SERVICE_CONFIG_FAILURE_ACTIONS, &recovery, "recovery actions"},
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error, "recovery on an error exit"},
        {SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "preshutdown time"},
    };
    for (const Setting &s : settings) {
        if (ChangeServiceConfig2W(svc, s.level, s.info)) continue;
        // Every Windows since 7 knows each of them; a manager that does not
        // (wine's) runs the service without that one.
        if (GetLastError() == ERROR_INVALID_LEVEL) {
            fprintf(stderr, "vorlume-server: service: warning: this service control manager cannot set the %s\n",
                    s.what);
            continue;
        }
        *error = std::string("cannot set the service's ") + s.what + ": " + last_error();
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> service_defaults() {
    const std::string home = program_data() + "\\vorlume";
    // The result is ignored, since the folder usually exists already. Only this one level is made,
    // not the data folder inside it, and install makes it too by calling this function.
    CreateDirectoryW(widen(home).c_str(), nullptr);
    return {"--collect", "5", "--data-dir", home + "\\data", "--log-file", home + "\\vorlume-server.log"};
}

namespace {

int install(const std::vector<std::string> &given) {
    // Checked now, as the service will read them, rather than at the next boot.
    std::vector<std::string> args = service_defaults();
    // The defaults go first, so that a given option overrides them in the check just as it will at
    // start.
    args.insert(args.end(), given.begin(), given.end());
    std::vector<char *> argv{const_cast<char *>("vorlume-server")};
    // These pointers lead into the strings of args, which must not grow or change until
    // parse_options has returned.
    for (std::string &a : args) argv.push_back(a.data());
    Options options;
    std::string error;
    Command c = parse_options(static_cast<int>(argv.size()), argv.data(), &options, &error);
    if (c != Command::run) {
        fail("install: " + (c == Command::usage_error ? error : "--help and --version are not server options"));
        return 2;
    }

    const std::wstring exe = program_path();
    if (exe.empty()) return fail("cannot find this program's path: " + last_error());
    // Only --service and the given options are registered; the defaults are added at each start.
    // With `install --collect 10` the check sees --collect 5 and later --collect 10, while the
    // command ends in --service --collect 10.
    std::wstring command = L"\"" + exe + L"\" --service";
    for (const std::string &a : given) command += L" " + widen(quote_argument(a));

    Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm.h) return fail("cannot open the service control manager (an administrator may): " + last_error());
    Sc svc(CreateServiceW(scm.h, kNameW, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                          nullptr, nullptr));
    if (!svc.h) {
        if (GetLastError() == ERROR_SERVICE_EXISTS)
            return fail("a service named vorlume is registered already; `service uninstall` removes it");
        return fail("cannot register the service: " + last_error());
    }
    if (!configure(svc.h, &error)) {
        // Takes the registration back, so a failed install leaves no half-configured service and
        // can be tried again.
        DeleteService(svc.h);
        return fail(error);
    }
    printf("registered the service vorlume: %s\n", narrow(command.c_str()).c_str());
    return 0;
}

// Opens the registered service with the given rights, or says why not.
SC_HANDLE open_service(DWORD rights, std::string *error) {
    Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.h) {
        *error = "cannot open the service control manager: " + last_error();
        return nullptr;
    }
    // The caller owns this handle and closes it through Sc; it stays valid after the manager's
    // handle is closed on return.
    SC_HANDLE svc = OpenServiceW(scm.h, kNameW, rights);
    if (!svc)
        *error = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST
                     ? "no service named vorlume is registered"
                     : "cannot open the service vorlume: " + last_error();
    return svc;
}

int configure_command() {
    std::string error;
    // SERVICE_START is needed because the recovery actions include a restart, which Windows lets
    // only a handle with that right set.
    Sc svc(open_service(SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START, &error));
    if (!svc.h || !configure(svc.h, &error)) return fail(error);
    printf("configured the service vorlume\n");
    return 0;
}

int uninstall() {
    std::string error;
    Sc svc(open_service(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE, &error));
    if (!svc.h) return fail(error);
    SERVICE_STATUS st{};
    if (QueryServiceStatus(svc.h, &st) && st.dwCurrentState != SERVICE_STOPPED) {
        // The result is not examined; the polling below decides by the state, for at most 300
        // waits of 200 ms.
        ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
        // Its last checkpoint is written before it reports STOPPED.
        for (DWORD waited = 0; waited < kUninstallStopWaitMs && st.dwCurrentState != SERVICE_STOPPED;
             waited += 200) {
            Sleep(200);
            if (!QueryServiceStatus(svc.h, &st)) break;
        }
        // Deleting a service that still runs would only mark it for removal, so it is left
        // registered instead.
        if (st.dwCurrentState != SERVICE_STOPPED)
            return fail("the service vorlume did not stop; it stays registered");
    }
    if (!DeleteService(svc.h)) return fail("cannot remove the service vorlume: " + last_error());
    printf("removed the service vorlume\n");
    return 0;
}

int reload() {
    std::string error;
    // The right that Windows asks for to send paramchange. The control is accepted only in
    // RUNNING, so a reload during the load or the stop fails here.
    Sc svc(open_service(SERVICE_PAUSE_CONTINUE, &error));
    if (!svc.h) return fail(error);
    SERVICE_STATUS st{};
    if (!ControlService(svc.h, SERVICE_CONTROL_PARAMCHANGE, &st))
        return fail("cannot ask the service vorlume to reload: " + last_error());
    printf("asked the service vorlume to read its configuration again\n");
    return 0;
}

}  // namespace

std::string quote_argument(const std::string &arg) {
    // An empty argument needs the quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    // CommandLineToArgvW's rules: backslashes are literal unless they come
    // before a quote, where each pair is one backslash.
    std::string out = "\"";
    // Each turn takes a run of backslashes and the character after it; the end of the argument is
    // the only way out.
    for (size_t i = 0;; i++) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            i++;
            backslashes++;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, '\\');
            break;
        }
        // Doubles the run and adds one more to escape the quote itself: one backslash before a
        // quote becomes three.
        if (arg[i] == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        out += arg[i];
    }
    return out + "\"";
}

int run_service(const std::function<int()> &serve) {
    g_serve = serve;
    wchar_t name[] = L"vorlume";
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    // Blocks until the service has stopped, which is why service_main sets g_exit before it
    // reports STOPPED.
    if (!StartServiceCtrlDispatcherW(table)) {
        DWORD e = GetLastError();
        fprintf(stderr, "vorlume-server: --service: %s\n",
                e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                    ? "not started by the service control manager (see `vorlume-server service install`)"
                    : system_error_text(e).c_str());
        return 1;
    }
    return g_exit;
}

void service_report(ServiceState state) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_handle) return;
    if (state == ServiceState::running) report_locked(SERVICE_RUNNING);
    else if (g_status.dwCurrentState != SERVICE_STOP_PENDING) report_locked(SERVICE_STOP_PENDING);
}

int service_command(const std::vector<std::string> &args) {
    const std::string what = args.empty() ? "" : args[0];
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    struct Action {
        const char *name;
        int (*run)();
    };
    static const Action kActions[] = {
        {"uninstall", uninstall}, {"configure", configure_command}, {"reload", reload}};
    // Handled apart from the table, as it alone takes options.
    if (what == "install") return install(rest);
    for (const Action &a : kActions) {
        if (what != a.name) continue;
        if (!rest.empty()) {
            fail(what + " takes no options");
            return 2;
        }
        return a.run();
    }
    fputs("vorlume-server: usage: vorlume-server service install [OPTION...] | uninstall | configure | reload\n",
          stderr);
    return 2;
}

}  // namespace vs
