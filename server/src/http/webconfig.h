// The web configuration file shared by Prometheus-style exporters
// (--web.config.file): TLS for the listener and HTTP basic authentication.
//
//   tls_server_config:
//     cert_file: server.crt          # PEM certificate chain
//     key_file: server.key           # PEM private key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt # needed for any client_auth_type but NoClientCert
//     min_version: TLS12             # TLS10 | TLS11 | TLS12 | TLS13
//     max_version: TLS13
//   basic_auth_users:
//     alice: $2y$10$...              # bcrypt hash ($2a$, $2b$ or $2y$)
//   health_without_auth: true        # /-/healthy and /-/ready need no password
//
// Paths are taken relative to the file's folder. A key the server does not
// know is refused with the key named, as is a hash that is not bcrypt: a
// setting that would silently do nothing is worse than a refusal.
//
// Passwords are checked with crypt_r against the stored hash; a user that is
// not in the file is checked against a hash of the same cost, so a wrong
// user name takes as long as a wrong password. A right pair is remembered
// (as a SHA-256 of the pair, never the password) so that a dashboard's
// requests do not pay the hash each time. At most a quarter of the cores
// hash at once, so that guessing passwords on many connections cannot take
// them all.
#ifndef VORLUME_SERVER_HTTP_WEBCONFIG_H
#define VORLUME_SERVER_HTTP_WEBCONFIG_H

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vs {

enum class ClientAuth { none, request, require_any, verify_if_given, require_and_verify };

struct WebConfig {
    bool tls = false;
    std::string cert_pem, key_pem, client_ca_pem;
    ClientAuth client_auth = ClientAuth::none;
    std::string tls_priorities;                // GnuTLS priority string for min/max_version
    std::map<std::string, std::string> users;  // user name -> bcrypt hash
    bool health_without_auth = false;

    bool auth_required() const { return !users.empty(); }
};

// Reads and checks a file; on failure error holds one line naming the file
// and what is wrong with it.
bool load_web_config(const std::string &path, WebConfig *out, std::string *error);

// Whether SIGHUP may put a newly read file in force on a server that serves
// TLS (tls) or asks for passwords (auth): never one that would turn either
// off. A file emptied, or caught half-written, reads as one without them;
// so it is taken as broken, and turning them off takes a restart. False
// with the reason.
bool reload_allowed(bool tls, bool auth, const WebConfig &read, std::string *why);

// The users and hashes of one loaded file, with the cache of right pairs.
// Shared by every request; SIGHUP swaps in a new one.
class Authenticator {
  public:
    explicit Authenticator(std::map<std::string, std::string> users);

    // The value of an Authorization header: true for a known user with the
    // right password. `user` gets the name given (for the access log).
    bool check(const char *authorization, std::string *user);

    // How many hashes run at once at most, and the most seen running at
    // once in this process (for the tests).
    static unsigned hash_slots();
    static unsigned most_hashing();

  private:
    bool hash_matches(const std::string &password, const std::string &hash) const;

    std::map<std::string, std::string> users_;
    std::string dummy_hash_;  // what an unknown user is checked against
    std::mutex mu_;
    std::set<std::string> good_;  // SHA-256 of user NUL password NUL hash
};

}  // namespace vs

#endif
