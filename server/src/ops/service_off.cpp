// Builds for systemd (Linux): the service is its unit, and the server's
// readiness goes to it by sd_notify from main.cpp.
#include <cstdio>

#include "ops/service.h"

namespace vs {

std::vector<std::string> service_defaults() { return {}; }

int run_service(const std::function<int()> &) {
    fputs(
        "vorlume-server: --service runs the server under the Windows service control manager; "
        "on Linux systemd runs it (contrib/vorlume-server.service)\n",
        stderr);
    return 2;
}

void service_report(ServiceState) {}

int service_command(const std::vector<std::string> &) {
    fputs(
        "vorlume-server: `service` registers the Windows service; "
        "on Linux install the systemd unit (contrib/vorlume-server.service)\n",
        stderr);
    return 2;
}

}  // namespace vs
