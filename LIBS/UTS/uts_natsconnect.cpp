// The NATS connection settings: their options, their checks and the connect call that applies them.
#include "uts_natsconnect.h"

#if STAGER_WITH_NATS

#include <errno.h>
#include <string.h>

#include <fstream>
#include <vector>

// Collects connection options into a settings struct, checks them together and opens a connection
// from them. A program is expected to pass each option to suts_NatsApplyOption, then call
// suts_NatsCheckSettings, then suts_NatsConnect. The connect call does not repeat the checks; it
// fills a natsOptions object through Apply, and only then are the password and token files read.
// Failures come back as text in an error argument, which success leaves untouched.
const char kNatsOptionsHelp[] =
    "  --nats URLS             the NATS servers, comma separated (nats://HOST:PORT,...)\n"
    "  --nats-user USER        the user to connect as (with a password)\n"
    "  --nats-password-file F  the user's password: the first line of F\n"
    "  --nats-password PW      the user's password on the command line (visible to every user\n"
    "                          through ps: prefer --nats-password-file)\n"
    "  --nats-token-file F     an authentication token: the first line of F\n"
    "  --nats-creds F          a user credentials file (JWT and seed)\n"
    "  --nats-ca F             connect with TLS, trusting the CA certificates in F\n";

// Each name here needs its own comparison in suts_NatsApplyOption, which does not read this table:
// a name added only here would come back as kNotNats.
const char* const kNatsOptionNames[] = {
    "--nats",    "--nats-user", "--nats-password", "--nats-password-file", "--nats-token-file", "--nats-creds",
    "--nats-ca", nullptr};

namespace {

// The first line of a file, without its line end; false with error naming the file.
bool ReadFirstLine(const std::string& path, const char* what, std::string& line, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = std::string("cannot read the ") + what + " file " + path + ": " + strerror(errno);
    return false;
  }
  // Only the text before the first '\n' counts. A file holding "secret\r\n" gives "secret"; other
  // spaces around the secret are kept as part of it.
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A blank first line fails even when later lines hold text, so an empty secret is not sent.
  if (line.empty()) {
    error = std::string("the ") + what + " file " + path + " is empty";
    return false;
  }
  return true;
}

// Applies every setting to options; false with error naming the setting that failed.
bool Apply(const suts_NatsSettings& settings, const char* clientName, natsOptions* options, std::string& error) {
  // Turns a library status into a bool so that the calls can be chained with ||, which stops at
  // the first failure. The error text is made at once, before another library call can replace the
  // library's last error.
  auto check = [&error](natsStatus status, const char* what) {
    if (status == NATS_OK) return true;
    error = std::string(what) + ": " + suts_NatsStatusText(status);
    return false;
  };
  if (!suts_NatsSetServers(options, settings.urls, error) ||
      !check(natsOptions_SetName(options, clientName), "bad client name") ||
      !check(natsOptions_SetTimeout(options, kNatsConnectTimeoutMillis), "bad connect time-out") ||
      !check(natsOptions_SetReconnectWait(options, kNatsReconnectWaitMillis), "bad reconnect wait") ||
      !check(natsOptions_SetMaxReconnect(options, kNatsMaxReconnects), "bad reconnect count")) {
    return false;
  }
  // The file's line replaces the password given directly; suts_NatsCheckSettings has the rule that
  // only one of the two is set.
  std::string password = settings.password;
  if (!settings.passwordFile.empty() && !ReadFirstLine(settings.passwordFile, "password", password, error)) {
    return false;
  }
  if (!settings.user.empty() &&
      !check(natsOptions_SetUserInfo(options, settings.user.c_str(), password.c_str()), "bad user")) {
    return false;
  }
  if (!settings.tokenFile.empty()) {
    std::string token;
    if (!ReadFirstLine(settings.tokenFile, "token", token, error) ||
        !check(natsOptions_SetToken(options, token.c_str()), "bad token")) {
      return false;
    }
  }
  // The null is the place for a separate seed file: the one credentials file holds both the JWT
  // and the seed. The temporary message string lives until the whole condition is evaluated, so
  // its c_str() stays valid inside check.
  if (!settings.credsFile.empty() &&
      !check(natsOptions_SetUserCredentialsFromFiles(options, settings.credsFile.c_str(), nullptr),
             ("cannot use the credentials file " + settings.credsFile).c_str())) {
    return false;
  }
  // TLS is turned on here only when a CA file is given.
  if (!settings.caFile.empty() && (!check(natsOptions_SetSecure(options, true), "cannot turn on TLS") ||
                                   !check(natsOptions_LoadCATrustedCertificates(options, settings.caFile.c_str()),
                                          ("cannot load the CA file " + settings.caFile).c_str()))) {
    return false;
  }
  return true;
}

}  // namespace

// Splits the list at commas, trims spaces around each piece and hands all the servers over in one
// call. For "a, b" the first pass takes "a" and sets start to 2; the second takes " b", trims it
// to "b" and ends the loop.
bool suts_NatsSetServers(natsOptions* options, const std::string& urls, std::string& error) {
  std::vector<std::string> servers;
  size_t start = 0;
  for (;;) {
    const size_t comma = urls.find(',', start);
    std::string url = urls.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t first = url.find_first_not_of(' ');
    const size_t last = url.find_last_not_of(' ');
    // Catches an empty list, a doubled comma and a trailing one: after "a," start equals the
    // length, where substr still gives an empty string.
    if (first == std::string::npos) {
      error = "bad server URLs " + urls + ": an empty URL in the list";
      return false;
    }
    servers.push_back(url.substr(first, last - first + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The pointers are taken only once servers is complete, since a push_back that reallocates would
  // leave earlier c_str() pointers dangling.
  std::vector<const char*> pointers;
  for (const std::string& server : servers) pointers.push_back(server.c_str());
  const natsStatus status = natsOptions_SetServers(options, pointers.data(), static_cast<int>(pointers.size()));
  if (status != NATS_OK) {
    error = "bad server URLs " + urls + ": " + suts_NatsStatusText(status);
    return false;
  }
  return true;
}

// Finds the field that belongs to name and stores the value there; an option given twice keeps the
// last value.
suts_NatsOption suts_NatsApplyOption(const char* name, const char* value, suts_NatsSettings& settings,
                                     std::string& error) {
  std::string* target = nullptr;
  if (strcmp(name, "--nats") == 0) target = &settings.urls;
  if (strcmp(name, "--nats-user") == 0) target = &settings.user;
  if (strcmp(name, "--nats-password") == 0) target = &settings.password;
  if (strcmp(name, "--nats-password-file") == 0) target = &settings.passwordFile;
  if (strcmp(name, "--nats-token-file") == 0) target = &settings.tokenFile;
  if (strcmp(name, "--nats-creds") == 0) target = &settings.credsFile;
  if (strcmp(name, "--nats-ca") == 0) target = &settings.caFile;
  // Tested before the value, so a caller may offer an option of its own with a null value and
  // still get kNotNats.
  if (target == nullptr) return suts_NatsOption::kNotNats;
  // An empty value is refused because an empty field means "not given" everywhere else in the
  // settings.
  if (value == nullptr || value[0] == '\0') {
    error = std::string(name) + " needs a value";
    return suts_NatsOption::kBadValue;
  }
  *target = value;
  return suts_NatsOption::kApplied;
}

bool suts_NatsCheckSettings(const suts_NatsSettings& settings, std::string& error) {
  if (settings.urls.empty()) {
    error = "--nats URLS is missing: name the NATS servers";
    return false;
  }
  const bool password = !settings.password.empty() || !settings.passwordFile.empty();
  if (!settings.password.empty() && !settings.passwordFile.empty()) {
    error = "give the password once: --nats-password or --nats-password-file, not both";
    return false;
  }
  // True when exactly one of the two is present: a user without a password, or a password without
  // a user.
  if (password != !settings.user.empty()) {
    error = "--nats-user and a password (--nats-password-file or --nats-password) go together";
    return false;
  }
  // Counts the ways of authenticating. None at all is accepted, and the CA file does not count, as
  // it concerns the servers' certificates.
  const int ways = (password ? 1 : 0) + (settings.tokenFile.empty() ? 0 : 1) + (settings.credsFile.empty() ? 0 : 1);
  if (ways > 1) {
    error = "authenticate one way: a user and password, --nats-token-file or --nats-creds";
    return false;
  }
  return true;
}

// The caller owns the returned connection and has to destroy it.
natsConnection* suts_NatsConnect(const suts_NatsSettings& settings, const char* clientName, std::string& error) {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  std::string reason;
  natsStatus status = natsOptions_Create(&options);
  if (status != NATS_OK) {
    reason = "cannot make the connection options: " + suts_NatsStatusText(status);
  } else if (Apply(settings, clientName, options, reason)) {
    status = natsConnection_Connect(&connection, options);
    if (status != NATS_OK) {
      reason = suts_NatsStatusText(status);
      // Null is the one sign of failure tested below, whichever step failed.
      connection = nullptr;
    }
  }
  // Reached on every path, and only after the connect attempt has used the options.
  natsOptions_Destroy(options);
  if (connection == nullptr) error = "cannot connect to NATS at " + settings.urls + ": " + reason;
  return connection;
}

std::string suts_NatsStatusText(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus lastStatus = NATS_OK;
  // The library keeps its last error per thread, so this function belongs right after the failing
  // call, on the same thread.
  const char* detail = nats_GetLastError(&lastStatus);
  if (detail == nullptr) return text;
  // The library starts its detail with the place in its source, "(conn.c:1905): ", of no use to a user.
  if (detail[0] == '(') {
    const char* end = strstr(detail, "): ");
    if (end != nullptr) detail = end + 3;
  }
  // The detail is added in brackets only when it says more than the status text, which avoids
  // "Timeout (Timeout)".
  if (detail[0] != '\0' && text != detail) text += std::string(" (") + detail + ")";
  return text;
}

#endif  // STAGER_WITH_NATS
