// A build without TLS and passwords (VORLUME_SERVER_WEB_CONFIG off):
// --web.config.file is refused at start, so no request ever meets an
// Authenticator.
#include "http/webconfig.h"

namespace vs {

bool load_web_config(const std::string &path, WebConfig *, std::string *error) {
    *error = path +
             ": this vorlume-server was built without TLS and passwords (--web.config.file); "
             "keep it on loopback behind a TLS-terminating proxy";
    return false;
}

Authenticator::Authenticator(std::map<std::string, std::string> users) : users_(std::move(users)) {}

bool Authenticator::check(const char *, std::string *) { return false; }

bool Authenticator::hash_matches(const std::string &, const std::string &) const { return false; }

unsigned Authenticator::hash_slots() { return 1; }

unsigned Authenticator::most_hashing() { return 0; }

bool reload_allowed(bool, bool, const WebConfig &, std::string *) { return true; }

}  // namespace vs
