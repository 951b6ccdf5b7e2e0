// Move-only owners of the three ODBC handle kinds the database layer uses:
// environment, connection (dbc) and statement; AsSqlWide, the one view of
// UTF-16 text as SQLWCHAR; and AsAttribute, an integer attribute value in the
// SQLPOINTER that SQLSetConnectAttr and SQLSetStmtAttr take.
//
// Each frees its handle when destroyed. A child handle must be freed before
// its parent, so an owner of a child is declared after the owner of its
// parent. TOdbcDbcHandle also remembers whether it is connected and
// disconnects before it frees the handle, since a connected dbc cannot be
// freed.
//
// Thread rules: an owner is used by one thread at a time, like its handle.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zel {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC must use 2-byte SQLWCHAR");

inline SQLWCHAR* AsSqlWide(char16_t* text) {
  return reinterpret_cast<SQLWCHAR*>(text);
}

// A count or time-out in seconds; a negative one is taken as 0.
inline SQLPOINTER AsAttribute(std::int32_t value) {
  return reinterpret_cast<SQLPOINTER>(static_cast<std::intptr_t>(std::max<std::int32_t>(value, 0)));
}

inline SQLPOINTER AsAttribute(std::size_t value) {
  return reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(value));
}

template <SQLSMALLINT HandleType>
class TOdbcHandle {
 public:
  TOdbcHandle() = default;
  ~TOdbcHandle() { Reset(); }
  TOdbcHandle(TOdbcHandle&& other) noexcept : FHandle(std::exchange(other.FHandle, nullptr)) {}
  TOdbcHandle& operator=(TOdbcHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
  }
  TOdbcHandle(const TOdbcHandle&) = delete;
  TOdbcHandle& operator=(const TOdbcHandle&) = delete;

  // Frees any handle held, then allocates a new one under `parent`
  // (SQL_NULL_HANDLE for an environment). On failure the owner stays empty
  // and the diagnostics are on `parent`.
  SQLRETURN Allocate(SQLHANDLE parent) {
    Reset();
    SQLHANDLE handle = SQL_NULL_HANDLE;
    const SQLRETURN rc = SQLAllocHandle(HandleType, parent, &handle);
    if (SQL_SUCCEEDED(rc)) {
      FHandle = handle;
    }
    return rc;
  }

  void Reset() {
    if (FHandle != SQL_NULL_HANDLE) {
      SQLFreeHandle(HandleType, FHandle);
      FHandle = SQL_NULL_HANDLE;
    }
  }

  SQLHANDLE Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != SQL_NULL_HANDLE; }

 private:
  SQLHANDLE FHandle = SQL_NULL_HANDLE;
};

using TOdbcEnvHandle = TOdbcHandle<SQL_HANDLE_ENV>;
using TOdbcStmtHandle = TOdbcHandle<SQL_HANDLE_STMT>;

class TOdbcDbcHandle {
 public:
  TOdbcDbcHandle() = default;
  ~TOdbcDbcHandle() { Reset(); }
  TOdbcDbcHandle(TOdbcDbcHandle&& other) noexcept
      : FHandle(std::move(other.FHandle)), FConnected(std::exchange(other.FConnected, false)) {}
  TOdbcDbcHandle& operator=(TOdbcDbcHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      FHandle = std::move(other.FHandle);
      FConnected = std::exchange(other.FConnected, false);
    }
    return *this;
  }
  TOdbcDbcHandle(const TOdbcDbcHandle&) = delete;
  TOdbcDbcHandle& operator=(const TOdbcDbcHandle&) = delete;

  SQLRETURN Allocate(SQLHANDLE environment) {
    Reset();
    return FHandle.Allocate(environment);
  }

  // Call after SQLDriverConnect succeeded on this handle.
  void MarkConnected() { FConnected = true; }
  bool Connected() const { return FConnected; }

  // Disconnects when connected (statements must be freed before), then frees.
  void Reset() {
    if (FConnected) {
      // A lost connection may refuse to disconnect cleanly; the handle is
      // freed all the same, which is all that is left to do with it.
      SQLDisconnect(FHandle.Get());
      FConnected = false;
    }
    FHandle.Reset();
  }

  SQLHANDLE Get() const { return FHandle.Get(); }
  explicit operator bool() const { return static_cast<bool>(FHandle); }

 private:
  TOdbcHandle<SQL_HANDLE_DBC> FHandle;
  bool FConnected = false;
};

}  // namespace zel
