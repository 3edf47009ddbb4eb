#include "engine/engine_record.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace tarvex {

void create_working_directory(const char* path) noexcept {
  if (::mkdir(path, 0777) == 0 || errno != ENOENT) return;
  // A parent is missing: create the chain from the top down.
  std::string p(path);
  for (std::size_t slash = p.find('/', 1); slash != std::string::npos;
       slash = p.find('/', slash + 1)) {
    p[slash] = '\0';
    ::mkdir(p.c_str(), 0777);
    p[slash] = '/';
  }
  ::mkdir(path, 0777);
}

Result<EngineRecord> build_engine_record(const yaml::KeepGoing& keep_going) {
  PatternSet::Created patterns = PatternSet::shared();
  if (!patterns) return Failure(std::move(patterns).error());
  auto async_core = std::make_shared<const async_engine::AsyncEngineCore>(*patterns);
  create_working_directory(kWorkingDirectory);
  EngineRecord record;
  record.pattern_set = std::move(*patterns);
  record.async_core = std::move(async_core);
  // Only the path: the journal is opened by each operation, relative to the
  // current directory of that moment.
  record.ledger_queue = ledger::PersistentLedgerQueue(ledger::journal_path_in(kWorkingDirectory));
  record.remediation_graph = engine::RemediationGraph::load_from_file(engine::kMitigationFilePath, keep_going);
  record.version = kEngineVersion;
  record.legal_mapper = analyst::LegalMapper::create();
  return record;
}

}  // namespace tarvex
