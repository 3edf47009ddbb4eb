// The governance tables: White_Space trimming, the legal mapping table, the
// healing directive, rule-file names and regular-file reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "analyst/mapper.hpp"
#include "common/regular_file.hpp"
#include "common/unicode.hpp"
#include "engine/remediation.hpp"
#include "scanner/rule_loader.hpp"

namespace tarvex {
namespace {

TEST(TrimWhiteSpace, RemovesOnlyWhiteSpaceAtTheEnds) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"a\n\nb\n", "a\n\nb"},
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u0085", "x"},
      // Not White_Space: zero-width space, BOM, the information separators.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"\x1Cx\x1F", "\x1Cx\x1F"},
      {"\u20AC ", "\u20AC"},
      {" \xE2\x80", "\xE2\x80"},  // a truncated sequence stops the trim
      {"\xA0 x", "\xA0 x"},       // a stray continuation byte is not a space
  };
  // The whole result is compared, so trimming too much from either end fails. Broken or stray
  // bytes at an end stop the trim and are kept.
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(LegalMapper, NineRecordsExactly) {
  const analyst::LegalMapper mapper = analyst::LegalMapper::create();
  const struct {
    std::string_view rule_id;
    std::vector<std::string_view> framework_ids;
  } keys[] = {
      {"AGT-001", {"FINOS-001", "EU-ART14", "RBI-006"}},
      {"AGT-002", {"OWASP-LLM01", "EU-ART9"}},
      {"SEC-001", {"NIST-MAN", "RBI-018"}},
      {"RBI-014", {"CFPB-REGB", "RBI-007"}},
  };
  // The four keys hold 3 + 2 + 2 + 2 = 9 records. Lookup returns them in table order, each
  // carrying its own rule id.
  for (const auto& key : keys) {
    const auto found = mapper.lookup(key.rule_id);
    ASSERT_TRUE(found) << key.rule_id;
    ASSERT_EQ(found->size(), key.framework_ids.size());
    for (std::size_t i = 0; i < found->size(); ++i) {
      EXPECT_EQ((*found)[i].rule_id, key.rule_id);
      EXPECT_EQ((*found)[i].framework_id, key.framework_ids[i]);
    }
  }
  const analyst::LegalMapping& eu = (*mapper.lookup("AGT-001"))[1];
  EXPECT_EQ(eu.statute_title, "EU Artificial Intelligence Act (2024/1689)");
  EXPECT_EQ(eu.primary_article, "Article 14 - Human Oversight");
  EXPECT_EQ(eu.jurisdiction, "European Union");
  EXPECT_EQ(eu.penalty_level,
            "Up to \xE2\x82\xAC"
            "35M or 7% Global Turnover");
  // 34 bytes: "Up to " (6), the euro sign as three UTF-8 bytes, and "35M or 7% Global Turnover"
  // (25).
  EXPECT_EQ(eu.penalty_level.size(), 34u);
  EXPECT_EQ((*mapper.lookup("RBI-014"))[0].primary_article,
            "12 CFR \xC2\xA7 1002.9 - Adverse Action Notices");
  // Lookup is exact and case-sensitive, with no trimming. Framework ids such as RBI-007 and
  // EU-ART14 are not keys.
  for (std::string_view absent : {"agt-001", "AGT-001 ", "", "RBI-007", "SEC-002", "EU-ART14"}) {
    EXPECT_FALSE(mapper.lookup(absent)) << absent;
  }
}

TEST(HealingDirective, EntryOrFallback) {
  const std::string path = ::testing::TempDir() + "mitigation_directive.tarvex";
  {
    // The stream's block closes and flushes the file before load_from_file reads it.
    std::ofstream out(path);
    out << "version: 1\nmitigations:\n"
           "  AGT-001: {name: ' Agent guard ', remediation: \"\\u3000 reroute\\n to review \\t\"}\n"
           "  BLANK: {name: b, remediation: \"  \\n \"}\n";
  }
  const engine::RemediationGraph graph = engine::RemediationGraph::load_from_file(path);
  // Removing the file before the assertions means it is gone even when one of them fails.
  std::remove(path.c_str());
  ASSERT_EQ(graph.size(), 2u);

  // The name is kept untrimmed. The remediation is trimmed of White_Space at both ends, the
  // ideographic space included, while its inner newline stays.
  engine::HealingDirective d = graph.generate_healing_directive("AGT-001", "default", "HIGH", "EU");
  EXPECT_EQ(d.status, "BLOCKED_BY_TARVEX");
  EXPECT_EQ(d.violation_id, "AGT-001");
  EXPECT_EQ(d.rule_name, " Agent guard ");
  EXPECT_EQ(d.severity, "HIGH");
  EXPECT_EQ(d.reroute_directive, "reroute\n to review");
  EXPECT_EQ(d.statutory_reference, "EU");

  // A remediation that is all white space trims to empty rather than falling back.
  d = graph.generate_healing_directive("BLANK", "default", "", "");
  EXPECT_EQ(d.rule_name, "b");
  EXPECT_EQ(d.reroute_directive, "");

  // An unknown id, here by case, takes the given default name and a fallback directive built from
  // the id. Severity passes through untrimmed.
  d = graph.generate_healing_directive("agt-001", "default", "s\n", "r\n");
  EXPECT_EQ(d.rule_name, "default");
  EXPECT_EQ(d.reroute_directive, "Sanitize and enforce structural boundaries for rule agt-001.");
  EXPECT_EQ(d.severity, "s\n");

  d = engine::RemediationGraph().generate_healing_directive("", "", "", "");
  EXPECT_EQ(d.reroute_directive, "Sanitize and enforce structural boundaries for rule .");
}

TEST(RuleFileName, ExtensionAfterTheLastDot) {
  const struct {
    std::string_view name;
    bool rule_file;
  } cases[] = {
      // clang-format off
      {"a.tarvex", true},      {"a.b.tarvex", true}, {"..tarvex", true},
      {".tarvex", false},      {"a.TARVEX", false},  {"a.yaml", false},
      {"a.tarvex.bak", false}, {"tarvex", false},    {"a.tarvexx", false},
      // clang-format on
      {"a.", false},
  };
  // Only a case-sensitive ".tarvex" after the last dot counts, and it needs at least one character
  // before that dot.
  for (const auto& c : cases) EXPECT_EQ(scanner::has_rule_file_extension(c.name), c.rule_file) << c.name;
}

TEST(RuleLoader, LaterDefinitionsReplaceEarlierOnes) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "rule_loader_replace";
  // Clearing first lets the scan see only the file written below.
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "a.tarvex")
      << "namespace: n\nversion: 1\nrules:\n"
         "  - {id: A, name: first, severity: low}\n"
         "  - {id: B, name: only, severity: low, primitives: {flow: f}}\n"
         "  - {id: A, name: second, severity: high}\n";
  scanner::RuleTable table;
  scanner::RuleLoader::scan_directory_rules(dir.string(), table);
  fs::remove_all(dir);
  // Within one file the later A replaces the earlier one, leaving two rules, and B keeps its
  // primitives.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("A").name, "second");
  EXPECT_EQ(table.at("A").severity, "high");
  ASSERT_TRUE(table.at("B").primitives);
  EXPECT_EQ(table.at("B").primitives->flow, "f");
}

TEST(ReadRegularFile, OnlyRegularFilesAreRead) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "read_regular_file";
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "file") << "content"; }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "missing", dir / "broken");

  EXPECT_EQ(read_regular_file((dir / "file").string()), "content");
  EXPECT_EQ(read_regular_file((dir / "link").string()), "content");
  // Only regular files are read, following symlinks: a fifo, a device, a broken link and a
  // directory are all refused.
  EXPECT_FALSE(read_regular_file((dir / "fifo").string()));  // must not block
  EXPECT_FALSE(read_regular_file((dir / "zero").string()));  // must not read forever
  EXPECT_FALSE(read_regular_file((dir / "broken").string()));
  EXPECT_FALSE(read_regular_file(dir.string()));
  // A path with an embedded NUL must be refused rather than opening the file its prefix names.
  EXPECT_FALSE(read_regular_file((dir / "file").string() + std::string(1, '\0')));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvex
