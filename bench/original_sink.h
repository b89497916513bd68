// The staging pattern the program started with, kept as the benchmark's baseline: the staging script
// runs for every file and every statement commits by itself. It leaves the same observable state as
// the pipelined sink at every server function call, only more slowly.
#pragma once

#include "staging/sinks.h"

namespace bench {

class OriginalSink : public staging::ServerSink {
 public:
  using ServerSink::ServerSink;
  void attach(bool hadPrepared) override;
  void executeScript(std::string_view component, std::string_view kind,
                     const std::vector<std::string>& tables) override;
  void insert(const std::shared_ptr<const staging::TableInfo>& table, const pg::Params& values,
              std::string label) override;
  void callFunction(const std::string& function, std::string_view component,
                    std::span<const pg::Statement> alongside) override;
  void write(const pg::Statement& st) override { conn_.run(st); }
};

}  // namespace bench
