// TRowsMustBeStored: the writer's report for a benchmark, in which every row
// must be stored: a row that fails ends the run with its message.
//
// Thread rules: one writer's thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "db/BatchWriter.h"

namespace zel::bench {

class TRowsMustBeStored final : public TRowReport {
 public:
  void Stored(std::size_t /*first*/, std::size_t /*count*/) override {}
  void Failed(std::size_t /*row*/, std::string_view message) override {
    throw std::runtime_error("a row failed: " + std::string(message));
  }
  void Unavailable(std::size_t /*first*/, std::string_view message) override {
    throw std::runtime_error("the database is unavailable: " + std::string(message));
  }
};

}  // namespace zel::bench
