// EngineRecord: everything a TarvexEngine holds, built once and then only read.
//
// build_engine_record() runs the construction steps in their fixed order; the
// boundary moves the record into the Python object and never changes it
// again, so any number of method calls may read it at once. Fields are
// released as C++ destroys members (last declared first); no field's release
// has an effect another field could observe.
#pragma once

#include <memory>
#include <string>

#include "analyst/mapper.hpp"
#include "async_engine/async_core.hpp"
#include "common/result.hpp"
#include "matcher/pattern_set.hpp"
#include "engine/remediation.hpp"
#include "ledger/queue.hpp"

namespace tarvex {

struct EngineRecord {
  std::string version;                            // always "6.0.0"
  std::shared_ptr<const PatternSet> pattern_set;  // shared by every engine in the process
  analyst::LegalMapper legal_mapper;              // the built-in statutory table
  // The asynchronous audit's state; holds a second reference to pattern_set,
  // and every audit in flight one to it.
  std::shared_ptr<const async_engine::AsyncEngineCore> async_core;
  ledger::PersistentLedgerQueue ledger_queue;  // the journal .tarvex/ledger.journal
  engine::RemediationGraph remediation_graph;  // from the mitigation file
};

inline constexpr const char* kEngineVersion = "6.0.0";
inline constexpr const char* kWorkingDirectory = ".tarvex";

// Builds a record, or fails with the compiler's message when the pattern set
// does not compile. The steps: pattern set, working directory (failures ignored), the
// other fields (the remediation table from the mitigation file, whose
// problems leave it empty), version, legal mapping table. Nothing is created
// on disk when the patterns fail.
// `keep_going` is asked during a long read of the mitigation file.
[[nodiscard]] Result<EngineRecord> build_engine_record(const yaml::KeepGoing& keep_going = {});

// Creates `path` and any missing parent with mode 0777 before the umask.
// Every failure (existing entry, permissions, read-only file system) is
// ignored: the engine works without it and journal operations report later.
void create_working_directory(const char* path) noexcept;

}  // namespace tarvex
