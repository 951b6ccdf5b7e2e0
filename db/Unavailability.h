// DatabaseUnavailable: whether a database failure says that the database
// cannot take work for now (it cannot be reached, the connection was lost, it
// is shutting down, locked, out of resources, or a time-out struck), so that
// the same rows can be stored later unchanged, rather than that it refused
// the rows for their content (a constraint, bad data, a statement in error).
// A refused login counts as unavailable: the rows are not at fault, and they
// are stored once the administrator has put the login right.
//
// The causes are one table, kUnavailableCauses: SQLSTATE classes as the
// standard and PostgreSQL use them, and the driver-specific codes with which
// SQLite (SQLSTATE HY000 with its result code as the native code) and MariaDB
// (native error numbers) report the same conditions. Each row was seen from
// the real driver in the tests (tests/e2e/spool_*), or is the documented
// code of a condition the tests cannot bring about.
//
// Thread rules: pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "db/OdbcConnection.h"

namespace zel {

struct TUnavailableCause {
  std::string_view State;   // a whole SQLSTATE, or its first characters (a class)
  std::int32_t Native = 0;  // 0: any native code; else only this one
  std::string_view What;
};

inline constexpr std::array kUnavailableCauses = {
    TUnavailableCause{"08", 0, "connection exception: cannot connect, connection lost"},
    // Not the rows' fault either: they wait until the login is put right.
    // psqlODBC reports a refused password as 08001 anyway.
    TUnavailableCause{"28", 0, "invalid authorization: the login is refused"},
    TUnavailableCause{"40", 0, "transaction rollback: deadlock, serialization failure"},
    TUnavailableCause{"53", 0,
                      "insufficient resources: disk full, out of memory, too many "
                      "connections"},
    TUnavailableCause{"57", 0, "operator intervention: shutting down, cannot connect now"},
    TUnavailableCause{"58", 0, "system error, I/O error"},
    TUnavailableCause{"HYT", 0, "time-out expired"},
    TUnavailableCause{"HY000", 5, "SQLite: database is locked (SQLITE_BUSY)"},
    TUnavailableCause{"HY000", 6, "SQLite: a table is locked (SQLITE_LOCKED)"},
    TUnavailableCause{"HY000", 10, "SQLite: disk I/O error (SQLITE_IOERR)"},
    TUnavailableCause{"HY000", 13, "SQLite: database or disk is full (SQLITE_FULL)"},
    TUnavailableCause{"HY000", 14, "SQLite: unable to open database file (SQLITE_CANTOPEN)"},
    TUnavailableCause{"HY000", 1205, "MariaDB: lock wait timeout exceeded"},
    TUnavailableCause{"HY000", 2002, "MariaDB: cannot connect through the socket"},
    TUnavailableCause{"HY000", 2003, "MariaDB: cannot connect to the server"},
    TUnavailableCause{"HY000", 2006, "MariaDB: server has gone away"},
    TUnavailableCause{"HY000", 2013, "MariaDB: lost connection during query"},
};

// True when `error` (or any of its diagnostic records) is one of the causes,
// or the layer found the connection lost.
bool DatabaseUnavailable(const EDatabaseError& error);

}  // namespace zel
