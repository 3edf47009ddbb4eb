// The journal's line reader. Its two ways of judging a line (the canonical
// matcher that counting tries first, the grammar reader) must give one
// answer: the reader and the grammar reader alone agree on every valid UTF-8
// line, and the canonical matcher, when it recognises a line, names the same
// kind. A
// record, written back by append_journal_line(), must read back as itself,
// canonically, with or without a CR before the line feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/utf8.hpp"
#include "ledger/json_line.hpp"

namespace {

using tarvex::ledger::DacJournalEntry;
using tarvex::ledger::LineKind;

bool valid_fields(const DacJournalEntry& entry) {
  return tarvex::is_valid_utf8(entry.entry_id) && tarvex::is_valid_utf8(entry.timestamp_utc) &&
         tarvex::is_valid_utf8(entry.chain_hash) && tarvex::is_valid_utf8(entry.signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  DacJournalEntry entry;
  const LineKind kind = tarvex::ledger::read_journal_line(line, false, &entry);
  const bool utf8 = tarvex::is_valid_utf8(line);
  if (!utf8) {
    FUZZ_CHECK(kind == LineKind::kNotRecord, "a line that is not UTF-8 is no record");
    return 0;
  }

  DacJournalEntry by_grammar;
  FUZZ_CHECK(tarvex::ledger::read_line_by_grammar(line, &by_grammar) == kind,
             "the grammar reader gives the reader's kind");
  DacJournalEntry checked;
  FUZZ_CHECK(tarvex::ledger::read_journal_line(line, true, &checked) == kind,
             "the kind does not depend on who checked UTF-8");
  FUZZ_CHECK(tarvex::ledger::read_journal_line(line, true) == kind, "the kind does not depend on storing the record");
  if (const auto canonical = tarvex::ledger::match_canonical(tarvex::ledger::strip_cr(line))) {
    FUZZ_CHECK(*canonical == kind, "the canonical matcher names the reader's kind");
  }
  if (kind == LineKind::kNotRecord) return 0;

  FUZZ_CHECK(by_grammar == entry && checked == entry, "every way reads the same record");
  FUZZ_CHECK(entry.is_synced == (kind == LineKind::kSynced), "the kind follows is_synced");
  FUZZ_CHECK(valid_fields(entry), "the record's texts are UTF-8");

  std::string written;
  tarvex::ledger::append_journal_line(written, entry);
  FUZZ_CHECK(!written.empty() && written.back() == '\n' &&
                 written.find('\n') == written.size() - 1,
             "a record is written as exactly one line");
  const std::string_view body(written.data(), written.size() - 1);
  FUZZ_CHECK(tarvex::ledger::match_canonical(body) == kind, "the written line is canonical");
  for (const std::string& again : {std::string(body), std::string(body) + "\r"}) {
    DacJournalEntry reread;
    FUZZ_CHECK(tarvex::ledger::read_journal_line(again, false, &reread) == kind && reread == entry,
               "the written line reads back as the record");
    DacJournalEntry reread_by_grammar;
    FUZZ_CHECK(tarvex::ledger::read_line_by_grammar(again, &reread_by_grammar) == kind &&
                   reread_by_grammar == entry,
               "the grammar reader reads the written line back too");
  }
  return 0;
}
