// What the batch writer needs of a failure (TFailure, Attempt) and of its
// report (TReports: counts the stored rows and keeps what the report raises
// until the batch is done), shared by its autocommit and transaction runs.
//
// Thread rules: those of the writer; one thread at a time.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"
#include "db/Unavailability.h"

namespace zel {

// What the writer needs to know of a failure.
struct TFailure {
  std::string Message;
  std::optional<std::size_t> Row;  // counted from the first row executed
  bool ConnectionLost = false;
  bool Unavailable = false;  // the database cannot take work for now
};

// Runs `step`; returns the failure it raised, if any. Whatever fails is a
// failure of the rows at hand, so that no row is ever left unaccounted for;
// only the database layer says which row and whether the connection went.
template <class TStep>
std::optional<TFailure> Attempt(TStep&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const EDatabaseError& e) {
    return TFailure{e.what(), e.FailedRow(), e.ConnectionLost(), DatabaseUnavailable(e)};
  } catch (const std::exception& e) {
    return TFailure{e.what(), std::nullopt, false, false};
  }
}

// Passes the rows' ends on to the report, counts the stored ones, and keeps
// what the report raises until the batch is done: a transaction must not be
// left open because a report failed.
class TReports {
 public:
  explicit TReports(TRowReport& report) : FReport(report) {}

  void Stored(std::size_t first, std::size_t count) {
    if (count > 0) {
      FStored += count;
      Pass([&] { FReport.Stored(first, count); });
    }
  }
  void Failed(std::size_t row, std::string_view message) {
    Pass([&] { FReport.Failed(row, message); });
  }
  void Unavailable(std::size_t first, std::string_view message) {
    Pass([&] { FReport.Unavailable(first, message); });
  }
  // The rows stored; raises what a report raised first.
  std::size_t Finish() const {
    if (FRaised) {
      std::rethrow_exception(FRaised);
    }
    return FStored;
  }

 private:
  template <class TCall>
  void Pass(TCall&& call) {
    try {
      call();
    } catch (...) {
      if (!FRaised) {
        FRaised = std::current_exception();
      }
    }
  }

  TRowReport& FReport;
  std::exception_ptr FRaised;
  std::size_t FStored = 0;
};

}  // namespace zel
