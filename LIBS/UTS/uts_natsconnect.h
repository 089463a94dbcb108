// The NATS connection settings shared by every program that talks to the JetStream cluster (the stager's
// intake, stager-feed --nats, stager-query --nats): their command-line options, their help text, and the
// one connect call that applies them. A failed connection is reported naming the URLs and the reason.
// Compiled only when STAGER_WITH_NATS is on.
#pragma once

#if STAGER_WITH_NATS

#include <nats/nats.h>

#include <string>

// What a program needs to reach the cluster. Secrets are best given as files: a password on the command
// line is visible to every user through ps.
struct suts_NatsSettings {
  std::string urls;          // --nats: one or more server URLs, comma separated
  std::string user;          // --nats-user
  std::string password;      // --nats-password
  std::string passwordFile;  // --nats-password-file: the password is the file's first line
  std::string tokenFile;     // --nats-token-file: the token is the file's first line
  std::string credsFile;     // --nats-creds: a user credentials file (JWT and seed)
  std::string caFile;        // --nats-ca: the CA certificates that the servers' TLS certificates must chain to
};

// The options, each followed by its value (also as --name=VALUE), one line each for --help.
extern const char kNatsOptionsHelp[];
// The option names, null-terminated, for a program's own option table; every one takes a value.
extern const char* const kNatsOptionNames[];

enum class suts_NatsOption { kNotNats, kApplied, kBadValue };

// Applies name with its value to settings when name is one of kNatsOptionNames; kBadValue sets error.
suts_NatsOption suts_NatsApplyOption(const char* name, const char* value, suts_NatsSettings& settings,
                                     std::string& error);
// Checks the settings as a whole (URLs given, no two ways of giving one secret, a user with a password).
[[nodiscard]] bool suts_NatsCheckSettings(const suts_NatsSettings& settings, std::string& error);

// The time-outs of a connection: how long one server may take to answer a connect, and the wait between
// attempts to get back to the cluster after a connection is lost, and how many attempts there are.
constexpr int64_t kNatsConnectTimeoutMillis = 5000;
constexpr int64_t kNatsReconnectWaitMillis = 250;
constexpr int kNatsMaxReconnects = 240;

// Gives options the servers of urls, a comma-separated list (one string naming several servers is not
// taken apart by the library itself). False with error naming the list.
[[nodiscard]] bool suts_NatsSetServers(natsOptions* options, const std::string& urls, std::string& error);

// Connects to the cluster with settings, the connection named clientName in the servers' monitoring.
// Returns the connection, or null with error set to "cannot connect to NATS at URLS: REASON".
natsConnection* suts_NatsConnect(const suts_NatsSettings& settings, const char* clientName, std::string& error);

// The text of a libnats status, with the library's last error detail when it has one.
std::string suts_NatsStatusText(natsStatus status);

#endif  // STAGER_WITH_NATS
