/*
 * Turns a YAML web configuration file into a WebConfig, and checks HTTP Basic credentials against
 * bcrypt hashes. The section readers throw a Refusal at the first bad entry; load_web_config
 * catches it and turns it into one error line, so the caller's WebConfig changes only when the
 * whole file was accepted. A check decodes the header, looks for a digest of the pair in a cache,
 * and only on a miss runs bcrypt. The slots that limit those hashes are shared by the whole
 * process, so Authenticators living side by side do not add to the load.
 */
#include "http/webconfig.h"

#include <crypt.h>
#include <yaml-cpp/yaml.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <thread>

namespace vs {

namespace {

struct Version {
    const char *name;
    const char *gnutls;
};
// Oldest first: an index into this table serves as the version's rank, which read_tls compares,
// loops over and takes its defaults 2 and 3 from. A reordering would change all of these.
constexpr Version kVersions[] = {
    {"TLS10", "VERS-TLS1.0"}, {"TLS11", "VERS-TLS1.1"}, {"TLS12", "VERS-TLS1.2"}, {"TLS13", "VERS-TLS1.3"}};

struct ClientAuthName {
    const char *name;
    ClientAuth value;
};
constexpr ClientAuthName kClientAuth[] = {
    {"NoClientCert", ClientAuth::none},
    {"RequestClientCert", ClientAuth::request},
    {"RequireAnyClientCert", ClientAuth::require_any},
    {"VerifyClientCertIfGiven", ClientAuth::verify_if_given},
    {"RequireAndVerifyClientCert", ClientAuth::require_and_verify},
};

// Failures inside the loader, carried to its one error line.
struct Refusal {
    // Without the file's path, which load_web_config puts in front.
    std::string why;
};

// A key written with no value is a null node, not a scalar, so it is refused here too. The key
// only serves the message.
std::string scalar(const YAML::Node &n, const std::string &key) {
    if (!n.IsScalar()) throw Refusal{key + " must be a text"};
    return n.as<std::string>();
}

std::string read_file(const std::string &path, const std::string &key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Refusal{key + ": cannot read " + path + ": " + strerror(errno)};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Files named in the file are taken relative to its folder. On Windows a
// path is absolute with a drive (C:\ or C:/) or from a root (\\server\share,
// \folder), and either slash parts folders.
#if defined(_WIN32)
constexpr const char *kSlashes = "/\\";
bool absolute(const std::string &path) {
    return path[0] == '/' || path[0] == '\\' || (path.size() >= 2 && path[1] == ':');
}
#else
constexpr const char *kSlashes = "/";
bool absolute(const std::string &path) { return path[0] == '/'; }
#endif

// With dir "/etc/vs", "tls/cert.pem" becomes "/etc/vs/tls/cert.pem". With an empty dir the path
// stays as written and is resolved from the working directory.
std::string relative_to(const std::string &dir, const std::string &path) {
    if (path.empty() || absolute(path) || dir.empty()) return path;
    return dir + "/" + path;
}

int version_index(const std::string &text, const std::string &key) {
    for (size_t i = 0; i < std::size(kVersions); i++)
        if (text == kVersions[i].name) return static_cast<int>(i);
    throw Refusal{key + ": unknown TLS version '" + text + "' (TLS10, TLS11, TLS12 or TLS13)"};
}

// The keys may come in any order, so rules that tie several of them together wait until the loop
// has seen them all, and no PEM file is opened before those rules hold.
void read_tls(const YAML::Node &tls, const std::string &dir, WebConfig *c) {
    if (!tls.IsMap()) throw Refusal{"tls_server_config must be a mapping"};
    std::string cert_file, key_file, ca_file;
    int min_v = 2, max_v = 3;  // TLS 1.2 and 1.3 unless the file says otherwise
    for (const auto &kv : tls) {
        std::string key = kv.first.as<std::string>();
        std::string full = "tls_server_config." + key;
        if (key == "cert_file") cert_file = scalar(kv.second, full);
        else if (key == "key_file") key_file = scalar(kv.second, full);
        else if (key == "client_ca_file") ca_file = scalar(kv.second, full);
        else if (key == "min_version") min_v = version_index(scalar(kv.second, full), full);
        else if (key == "max_version") max_v = version_index(scalar(kv.second, full), full);
        else if (key == "client_auth_type") {
            std::string v = scalar(kv.second, full);
            bool found = false;
            for (const auto &a : kClientAuth)
                if (v == a.name) c->client_auth = a.value, found = true;
            if (!found) throw Refusal{full + ": unknown client_auth_type '" + v + "'"};
        } else {
            throw Refusal{"unknown key " + full};
        }
    }
    if (cert_file.empty() || key_file.empty())
        throw Refusal{"tls_server_config needs both cert_file and key_file"};
    if (min_v > max_v) throw Refusal{"tls_server_config: min_version is above max_version"};
    if (c->client_auth != ClientAuth::none && ca_file.empty())
        throw Refusal{"tls_server_config: a client_auth_type other than NoClientCert needs client_ca_file"};
    c->tls = true;
    c->cert_pem = read_file(relative_to(dir, cert_file), "tls_server_config.cert_file");
    c->key_pem = read_file(relative_to(dir, key_file), "tls_server_config.key_file");
    // A CA file that is named gets read even under NoClientCert, so an unreadable one fails the
    // load in that case as well.
    if (!ca_file.empty())
        c->client_ca_pem = read_file(relative_to(dir, ca_file), "tls_server_config.client_ca_file");
    // Drops every version that NORMAL brings, then adds back the chosen range, newest first. The
    // defaults give "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2".
    c->tls_priorities = "NORMAL:-VERS-ALL";
    for (int v = max_v; v >= min_v; v--) c->tls_priorities += std::string(":+") + kVersions[v].gnutls;
}

// Checks the shape only: 7 characters of prefix and 53 more make 60. The Authenticator constructor
// relies on it when it cuts the cost out of positions 4 and 5.
bool is_bcrypt(const std::string &h) {
    // $2a$, $2b$ or $2y$, two cost digits, '$', 53 characters of salt and hash.
    return h.size() == 60 && h[0] == '$' && h[1] == '2' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') &&
           h[3] == '$' && isdigit(static_cast<unsigned char>(h[4])) && isdigit(static_cast<unsigned char>(h[5])) &&
           h[6] == '$';
}

void read_users(const YAML::Node &users, WebConfig *c) {
    if (users.IsNull()) return;
    if (!users.IsMap()) throw Refusal{"basic_auth_users must be a mapping of user names to bcrypt hashes"};
    for (const auto &kv : users) {
        std::string user = kv.first.as<std::string>();
        std::string hash = scalar(kv.second, "basic_auth_users." + user);
        // Basic credentials are split at their first colon, so a name containing one could never
        // match in check.
        if (user.empty() || user.find(':') != std::string::npos)
            throw Refusal{"basic_auth_users: a user name may not be empty or contain ':'"};
        if (!is_bcrypt(hash)) throw Refusal{"basic_auth_users." + user + ": not a bcrypt hash"};
        c->users[user] = hash;
    }
}

// Gives 0 to 63, or -1 for anything else. '=' is among the latter, which is how padding in a wrong
// place gets refused.
int base64_value(unsigned char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

// Strict standard base64 with padding.
bool base64_decode(std::string_view in, std::string *out) {
    if (in.empty() || in.size() % 4 != 0) return false;
    out->clear();
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            unsigned char ch = static_cast<unsigned char>(in[i + k]);
            // Padding counts only in the last two places of the last group. "QQ==" gives 16, 16,
            // 0, 0, so n is 0x410000 and the single byte 'A' comes out.
            if (ch == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                pad++;
            } else {
                // Data after padding, as in "QQ=A", is refused.
                if (pad) return false;
                v[k] = base64_value(ch);
                if (v[k] < 0) return false;
            }
        }
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out->push_back(static_cast<char>(n >> 16));
        if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
    }
    return true;
}

// The raw 32 bytes, or an empty string when hashing fails; check then goes without the cache and
// runs bcrypt.
std::string sha256(const std::string &text) {
    unsigned char digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest) != 0) return std::string();
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

// A wrong password costs a whole bcrypt; a client guessing on many
// connections at once would take every core with them. At most a quarter
// of the cores (at least one) hash at once; the other checks wait their
// turn asleep. A right pair seen before is answered from the cache and
// never waits.
std::counting_semaphore<> &hash_turns() {
    static std::counting_semaphore<> slots(Authenticator::hash_slots());
    return slots;
}

// Hashes running now, and the most that ever ran at once.
std::atomic<unsigned> s_hashing{0}, s_most_hashing{0};

// Goes through all n bytes without an early exit, so the time taken does not tell where the first
// difference is. Both buffers must hold n bytes.
bool equal_in_constant_time(const char *a, const char *b, size_t n) {
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool load_web_config(const std::string &path, WebConfig *out, std::string *error) {
    try {
        YAML::Node root;
        // BadFile derives from YAML::Exception, so it has to be caught first to keep its own
        // message. A Refusal thrown from these handlers goes on to the outer try.
        try {
            root = YAML::LoadFile(path);
        } catch (const YAML::BadFile &) {
            throw Refusal{std::string("cannot read the file: ") + strerror(errno)};
        } catch (const YAML::Exception &e) {
            // yaml-cpp counts lines from 0.
            throw Refusal{"not valid YAML: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")"};
        }
        WebConfig c;
        // An empty file is a null root and loads as a default WebConfig, not as an error.
        if (!root.IsNull()) {
            if (!root.IsMap()) throw Refusal{"the file must be a YAML mapping"};
            size_t slash = path.find_last_of(kSlashes);
            std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
            for (const auto &kv : root) {
                std::string key = kv.first.as<std::string>();
                if (key == "tls_server_config") read_tls(kv.second, dir, &c);
                else if (key == "basic_auth_users") read_users(kv.second, &c);
                else if (key == "health_without_auth") {
                    if (!kv.second.IsScalar()) throw Refusal{"health_without_auth must be true or false"};
                    // A scalar that is no boolean makes as<bool> throw a YAML::Exception, which
                    // becomes the error line below.
                    c.health_without_auth = kv.second.as<bool>();
                } else {
                    throw Refusal{"unknown key " + key};
                }
            }
        }
        *out = std::move(c);
        return true;
    } catch (const Refusal &r) {
        *error = "web config " + path + ": " + r.why;
    } catch (const YAML::Exception &e) {
        *error = "web config " + path + ": " + e.msg;
    } catch (const std::exception &e) {
        *error = "web config " + path + ": " + e.what();
    }
    return false;
}

Authenticator::Authenticator(std::map<std::string, std::string> users) : users_(std::move(users)) {
    // The cost of the first user's hash (all the same in practice): an
    // unknown user then costs what a wrong password costs.
    std::string cost = users_.empty() ? "10" : users_.begin()->second.substr(4, 2);
    // A placeholder of the right length, kept if crypt_r fails. Its first 29 characters, the 7 of
    // the prefix and 22 of salt, are what crypt_r needs to make a real hash at that cost.
    dummy_hash_ = "$2b$" + cost + "$" + std::string(53, '.');
    crypt_data data{};
    if (const char *h = crypt_r("vorlume: no such user", dummy_hash_.substr(0, 29).c_str(), &data);
        h && is_bcrypt(h))
        dummy_hash_ = h;
}

bool Authenticator::hash_matches(const std::string &password, const std::string &hash) const {
    // Zeroed, as crypt_r expects, and one per call so that threads share no state. Allocating
    // before the slot is taken means a failed allocation cannot keep one.
    auto data = std::make_unique<crypt_data>();
    hash_turns().acquire();
    const unsigned now = ++s_hashing;
    // Raises the high mark without a lock. A failed exchange reloads most: if now is 3 and another
    // thread has just stored 4, the loop ends and the 4 stays.
    for (unsigned most = s_most_hashing.load(); now > most && !s_most_hashing.compare_exchange_weak(most, now);) {}
    const char *got = crypt_r(password.c_str(), hash.c_str(), data.get());
    s_hashing--;
    hash_turns().release();
    // The length test comes first because the comparison reads hash.size() bytes of both.
    return got && strlen(got) == hash.size() && equal_in_constant_time(got, hash.c_str(), hash.size());
}

// 16 cores give 4 slots; 2 cores, or a count reported as 0 because it is unknown, give 1.
unsigned Authenticator::hash_slots() { return std::max(1u, std::thread::hardware_concurrency() / 4); }

unsigned Authenticator::most_hashing() { return s_most_hashing.load(); }

// tls and auth say what is in force now. Only a loss of either is refused; *why is set only then,
// and names the passwords first if both are gone.
bool reload_allowed(bool tls, bool auth, const WebConfig &read, std::string *why) {
    if (auth && !read.auth_required()) {
        *why =
            "the file read now has no basic_auth_users (emptied, or caught while being written?); "
            "the passwords in force are kept, and turning authentication off takes a restart";
        return false;
    }
    if (tls && !read.tls) {
        *why =
            "the file read now has no tls_server_config (emptied, or caught while being written?); "
            "TLS stays on, and turning it off takes a restart";
        return false;
    }
    return true;
}

// *user is filled once the pair is decoded, so after a false result it may hold a name that was
// merely claimed.
bool Authenticator::check(const char *authorization, std::string *user) {
    user->clear();
    if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0) return false;
    std::string_view encoded = authorization + 6;
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    std::string pair;
    if (!base64_decode(encoded, &pair)) return false;
    // Only the first colon splits: "ann:a:b" is user "ann" with password "a:b".
    size_t colon = pair.find(':');
    // A NUL would cut the password short in crypt_r's C string, and it is also the separator
    // inside the cache key.
    if (colon == std::string::npos || pair.find('\0') != std::string::npos) return false;
    *user = pair.substr(0, colon);
    std::string password = pair.substr(colon + 1);
    auto it = users_.find(*user);
    const std::string &hash = it == users_.end() ? dummy_hash_ : it->second;
    // The stored hash is part of the key, so an entry counts only for the hash it was proved
    // against.
    std::string key = sha256(*user + '\0' + password + '\0' + hash);
    if (it != users_.end() && !key.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        if (good_.count(key)) return true;
    }
    // hash_matches stands first so that && cannot skip it for an unknown user. It runs without mu_
    // held, so a slow hash does not delay cache hits.
    bool ok = hash_matches(password, hash) && it != users_.end();
    if (ok && !key.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        // A full cache is emptied whole; each pair then pays for one more bcrypt at its next use.
        if (good_.size() >= 1024) good_.clear();
        good_.insert(key);
    }
    return ok;
}

}  // namespace vs
