// A real PostgreSQL server for a test: initdb in a folder of its own, the server on a unix socket
// in that folder (no TCP port), run as an unprivileged user (nobody, when the test runs as root,
// as the server refuses root). Stopped and started again at will; gone with the object.
#pragma once

#include <string>

#include "MqttHarness.h"

namespace orvotest {

class PgServer {
  public:
    PgServer();
    ~PgServer();
    // Empty when it runs; else why not (no PostgreSQL here, initdb failed), for GTEST_SKIP.
    const std::string& Problem() const { return m_problem; }
    bool Start();
    bool Stop();  // fast: the connections are cut, as when the server goes away
    // "host=DIR port=N user=orvo dbname=postgres", for libpq.
    std::string Conninfo() const;
    const TempDir& Dir() const { return m_dir; }
    std::string Log() const;

  private:
    bool Run(const std::string& program, const std::vector<std::string>& args, std::string& output);

    TempDir m_dir;
    std::vector<std::string> m_launcher;
    std::string m_problem;
    bool m_bRunning = false;
};

}  // namespace orvotest
