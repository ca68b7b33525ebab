// A server built without rules (the Windows build: no yaml-cpp, RE2 or
// libcurl there). The options refuse --rule-file and --alertmanager.url, so
// nothing here is ever asked to evaluate; the API answers without rules.
#include "rules/manager.h"
#include "rules/notifier.h"

namespace vs::rules {

bool load_http_client_config(const std::string &, HttpClientConfig *, std::string *error) {
    *error = "this vorlume-server was built without rules";
    return false;
}

Notifier::Notifier(NotifierConfig config) : config_(std::move(config)) {}
Notifier::~Notifier() = default;
void Notifier::start() {}
void Notifier::stop(std::chrono::milliseconds) {}
void Notifier::send(std::vector<OutgoingAlert>) {}
NotifierCounts Notifier::counts() const { return {}; }
std::vector<std::string> Notifier::alert_urls() const { return {}; }

Manager::Manager(Store &store, QueryEngine &engine, Notifier *notifier, ManagerConfig config)
    : store_(store), engine_(engine), notifier_(notifier), config_(std::move(config)) {}
Manager::~Manager() = default;
bool Manager::load(std::string *error) {
    *error = "this vorlume-server was built without rules";
    return false;
}
bool Manager::reload(std::string *error) { return load(error); }
void Manager::start() {}
void Manager::stop() {}
void Manager::evaluate_at(int64_t) {}
std::string Manager::rules_json(const std::string &) const { return "{\"groups\":[]}"; }
std::string Manager::alerts_json() const { return "{\"alerts\":[]}"; }
std::vector<std::string> Manager::alertmanagers() const { return {}; }
void Manager::append_metrics(std::string *) const {}

}  // namespace vs::rules
