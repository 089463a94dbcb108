// Test support: a private PostgreSQL server on a Unix socket.
#include "pg_server.h"
#include "wait_clock.h"

#include <glob.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kServerTimeoutSeconds = 120;
// Only names the socket file in the server's own folder; no TCP port is opened.
constexpr const char* kSocketPort = "5432";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The newest installed server's program folder, or "" when none is installed.
std::string FindBinDir() {
  glob_t found;
  std::string dir;
  if (glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    std::string newest = found.gl_pathv[found.gl_pathc - 1];  // glob sorts; one version is the usual case
    dir = newest.substr(0, newest.size() - sizeof("/postgres") + 1);
  }
  globfree(&found);
  return dir;
}

}  // namespace

PgServer::PgServer(const ScratchDir& dir) : base(dir.MakeSubdir("pg")), binDir(FindBinDir()) {
  if (binDir.empty()) {
    error = "no PostgreSQL server under /usr/lib/postgresql (Debian package postgresql)";
    return;
  }
  if (geteuid() == 0) {
    const passwd* account = getpwnam("postgres");
    if (account == nullptr) account = getpwnam("nobody");
    if (account == nullptr || chown(base.c_str(), account->pw_uid, account->pw_gid) != 0 ||
        chmod(dir.Path().c_str(), 0711) != 0) {
      error = "cannot hand the server folder to an unprivileged user";
      return;
    }
    user = std::to_string(account->pw_uid);
    group = std::to_string(account->pw_gid);
  }
  auto initdb = Start(
      "initdb", {"-D", base + "/data", "-U", "stager", "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"},
      "initdb.log");
  if (!initdb->Wait(kServerTimeoutSeconds) || initdb->Status() != 0) {
    error = "initdb failed: " + ReadFileText(base + "/initdb.log");
    return;
  }
  server = Start("postgres",
                 {"-D", base + "/data", "-k", base, "-p", kSocketPort, "-c", "listen_addresses=", "-c", "fsync=off",
                  "-c", "max_connections=20", "-c", "shared_buffers=16MB"},
                 "server.log");
  const double deadline = MonotonicSeconds() + kServerTimeoutSeconds;
  while (PQping(Conninfo().c_str()) != PQPING_OK) {
    if (MonotonicSeconds() > deadline) {
      error = "the server did not start: " + ReadFileText(base + "/server.log");
      return;
    }
    PauseMillis(20);
  }
  ready = true;
}

PgServer::~PgServer() {
  if (server == nullptr) return;
  server->Kill(SIGINT);  // fast shutdown: ends the sessions and writes a checkpoint
  server->Wait(kServerTimeoutSeconds);
}

std::string PgServer::Conninfo(const std::string& dbname) const {
  return "host=" + base + " port=" + kSocketPort + " user=stager dbname=" + dbname;
}

std::unique_ptr<ChildProcess> PgServer::Start(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& logName) const {
  const std::string path = binDir + "/" + program;
  const std::string log = base + "/" + logName;
  if (user.empty()) return std::make_unique<ChildProcess>(path, args, log, log);
  // setpriv changes the user and then asks for SIGQUIT (the server's immediate stop) when the test
  // process dies, before it runs the program in its own place (same pid).
  std::vector<std::string> wrapped = {
      "--reuid=" + user, "--regid=" + group, "--clear-groups", "--pdeathsig=SIGQUIT", "--", path};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(kSetpriv, wrapped, log, log);
}
