// Test support: a PostgreSQL server of the test's own, from the Debian packages' programs (initdb and
// postgres under /usr/lib/postgresql/VERSION/bin): a fresh cluster in a scratch folder, reachable only
// through a Unix socket in that folder, trusted for the user "stager". The server refuses to run as
// root, so a test running as root runs it as the postgres user (or nobody). The server is the test's
// child, ended by its pid with the object, and dies with the test process if the test is killed.
#pragma once

#include <memory>
#include <string>

#include "child_process.h"
#include "scratch_dir.h"

class PgServer {
 public:
  // Creates the cluster and starts the server; Ready() says whether it answers.
  explicit PgServer(const ScratchDir& dir);
  // Fast shutdown by the server's pid, then waits for it to end.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool Ready() const { return ready; }
  // What went wrong when not ready.
  const std::string& Error() const { return error; }
  // A libpq connection string for the database dbname.
  std::string Conninfo(const std::string& dbname = "postgres") const;

 private:
  // Runs program (a server program's name) with args as the server's user; returns the child.
  std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& logName) const;

  std::string base;  // owned by the server's user: the data folder, the socket and the logs
  std::string binDir;
  std::string user;  // the server's numeric user and group; empty: the test's own
  std::string group;
  std::unique_ptr<ChildProcess> server;
  bool ready = false;
  std::string error;
};
