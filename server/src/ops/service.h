// vorlume-server as a service of the Windows service control manager, and
// its registration there. On Linux systemd runs the server instead
// (contrib/vorlume-server.service) and --service and `service` are refused.
//
//   vorlume-server.exe service install [OPTION...]
//       registers the service "vorlume" running this .exe with --service and
//       the options given, which are checked first: automatic start,
//       delayed until the machine has booted, restarted after a failure
//       (10 s, 30 s, then every 60 s; the count is reset after a day without
//       one), as LocalSystem
//   vorlume-server.exe service configure
//       sets the start, recovery and description of a registered service
//       (what the installer package cannot say in its own tables)
//   vorlume-server.exe service uninstall
//       stops the service if it runs, and removes it
//   vorlume-server.exe service reload
//       asks the running service to read its configuration files again
//       (what `sc control vorlume paramchange` does)
//
// --service puts the service's defaults before the options of its command
// line (a later option wins, so any of them may be changed): --collect 5,
// --data-dir %ProgramData%\vorlume\data and --log-file
// %ProgramData%\vorlume\vorlume-server.log, beside the usual --listen
// 127.0.0.1:9477, so the service keeps its history across restarts. The installer package registers the same
// command line as `service install`, so the defaults live here alone.
//
// Under the manager the server reports START_PENDING until the data
// directory is loaded and it serves, then RUNNING; stop, shutdown and
// preshutdown become the orderly stop SIGTERM is on Linux (STOP_PENDING
// while the requests in flight are answered and the last checkpoint is
// written, then STOPPED with the exit status); paramchange is SIGHUP. The
// pending states are reported again every second, each time with the next
// checkpoint, so that a long load or stop is not taken for a hang.
#ifndef VORLUME_SERVER_OPS_SERVICE_H
#define VORLUME_SERVER_OPS_SERVICE_H

#include <functional>
#include <string>
#include <vector>

namespace vs {

// The service's name in the service control manager.
constexpr const char *kServiceName = "vorlume";

// The options --service puts before those of the command line; the folder
// they name under %ProgramData% is made if missing, since the log file is
// opened before anything else could make it. Empty on Linux.
std::vector<std::string> service_defaults();

// One argument as CommandLineToArgvW reads it back (Windows).
std::string quote_argument(const std::string &arg);

// --service: connects to the service control manager and runs serve on the
// service's thread; returns serve's exit status, or 1 with a line on
// standard error when the process was not started by the manager.
int run_service(const std::function<int()> &serve);

enum class ServiceState { running, stopping };

// Tells the service control manager how the server is doing; nothing
// unless run_service started it.
void service_report(ServiceState state);

// `service ...`: args are those after "service". Returns the exit status,
// having printed what was done or one line saying why not.
int service_command(const std::vector<std::string> &args);

}  // namespace vs

#endif
