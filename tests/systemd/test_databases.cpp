// test_databases: throw-away PostgreSQL and MariaDB servers for the systemd
// container test, listening on 127.0.0.1 of the network namespace it is
// started in (the container's, entered with `nsenter --net`), each with a
// table syslog(id, message) that the user of its connection string may
// fill.
//
// It prints "postgresql CONNECTION-STRING" and "mariadb CONNECTION-STRING",
// then "ready". Then it reads one command a line, "postgresql SQL" or
// "mariadb SQL", runs the SQL as the server's administrator and prints the
// rows (fields split by '|'), then "end"; a failure prints "error MESSAGE"
// then "end". At the end of its input it stops both servers and removes
// their folders; they also end when it is killed (a parent-death signal).
//
// Single-threaded: the servers are tied to the main thread.
#include <exception>
#include <iostream>
#include <string>

#include "MariaDbServer.h"
#include "PgServer.h"

int main() {
  try {
    zel::test::TPgServer postgresql;
    postgresql.Query(
        "create table syslog (id bigserial primary key, message text not null); "
        "grant insert on syslog to " +
        postgresql.User() + "; grant usage on sequence syslog_id_seq to " + postgresql.User());
    zel::test::TMariaDbServer mariadb;
    mariadb.Query(
        "create table syslog (id bigint auto_increment primary key, "
        "message text character set utf8mb4 not null)");
    std::cout << "postgresql " << postgresql.ConnectionString() << "\n"
              << "mariadb " << mariadb.ConnectionString() << "\n"
              << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      const std::size_t blank = line.find(' ');
      const std::string server = line.substr(0, blank);
      const std::string sql = blank == std::string::npos ? "" : line.substr(blank + 1);
      try {
        if (server == "postgresql") {
          std::cout << postgresql.Query(sql) << "\n";
        } else if (server == "mariadb") {
          std::cout << mariadb.Query(sql) << "\n";
        } else {
          std::cout << "error no server '" << server << "'\n";
        }
      } catch (const std::exception& e) {
        std::cout << "error " << e.what() << "\n";
      }
      std::cout << "end" << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "test_databases: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
