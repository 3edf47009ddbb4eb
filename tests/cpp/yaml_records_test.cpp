// The YAML record rules, one row per rule, through the two record types that
// use them: rule files (parse_domain_file) and the mitigation file
// (RemediationGraph::parse).
#include <gtest/gtest.h>

#include <string>

#include "yaml/yaml_records.hpp"
#include "engine/remediation.hpp"
#include "scanner/rule_loader.hpp"

namespace tarvex {
namespace {

using scanner::DomainFile;
using scanner::parse_domain_file;

// One document for a parser: a label, the exact text to parse, and whether the whole file should
// parse.
struct DocCase {
  const char* what;
  std::string text;
  bool valid;
};

// Lets gtest print only the label for a failing parameter instead of dumping the document, which
// may hold NULs or very long text.
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.what; }

// A valid file whose only rule has `body` (indented by four) after its id.
std::string rule_file(const std::string& body) {
  // Only lines indented by four spaces stay inside the single rule mapping that starts at "- id:
  // R-1". Less indentation would end that rule early.
  return "namespace: ns\nversion: 1\nrules:\n  - id: R-1\n" + body;
}
// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N - 1 drops the literal's closing NUL but keeps any NUL inside it. Building from a plain const
  // char* would stop at the first NUL.
  return std::string(literal, N - 1);
}

// These are the two keys a rule needs besides id. Cases add keys after them, or repeat one of
// them, so that only one rule property changes per case.
const std::string kRequired = "    name: n\n    severity: high\n";

class DomainFileDocs : public ::testing::TestWithParam<DocCase> {};

// The parser returns an optional with no partial result. Any bad part, even one rule among good
// ones, makes the whole file absent.
TEST_P(DomainFileDocs, ValidityIsAllOrNothing) {
  const DocCase& c = GetParam();
  const std::optional<DomainFile> file = parse_domain_file(c.text);
  EXPECT_EQ(file.has_value(), c.valid) << c.text;
}

// A few rules stand out from these rows. "rules:" with nothing after it counts as an empty list,
// but ~, '' and scalars do not. Required texts take any scalar verbatim, null spellings included.
// Listed keys may never repeat, however they are quoted or aliased, while unlisted keys may repeat
// and nest freely. Only UTF-8 without NUL or DEL is accepted, with or without a byte-order mark.
INSTANTIATE_TEST_SUITE_P(
    Format, DomainFileDocs,
    ::testing::Values(
        // --- shape of the file ---
        DocCase{"minimal", rule_file(kRequired), true},
        DocCase{"empty rules sequence", "namespace: a\nversion: b\nrules: []\n", true},
        DocCase{"rules followed by nothing", "namespace: a\nversion: b\nrules:\n", true},
        DocCase{"rules as quoted empty text", "namespace: a\nversion: b\nrules: ''\n", false},
        DocCase{"rules as ~", "namespace: a\nversion: b\nrules: ~\n", false},
        DocCase{"rules as a mapping", "namespace: a\nversion: b\nrules: {id: x}\n", false},
        DocCase{"rules as a scalar", "namespace: a\nversion: b\nrules: x\n", false},
        DocCase{"empty element of rules", "namespace: a\nversion: b\nrules:\n  -\n", false},
        DocCase{"missing namespace", "version: b\nrules: []\n", false},
        DocCase{"missing version", "namespace: a\nrules: []\n", false},
        DocCase{"missing rules", "namespace: a\nversion: b\n", false},
        DocCase{"top level a sequence", "- namespace: a\n", false},
        DocCase{"top level a scalar", "hello\n", false},
        DocCase{"empty file", "", false},
        DocCase{"only a comment", "# nothing\n", false},
        DocCase{"document marker alone", "---\n", false},
        DocCase{"two documents", "namespace: a\nversion: b\nrules: []\n---\nnamespace: a\n", false},
        DocCase{"explicit end then nothing", "namespace: a\nversion: b\nrules: []\n...\n", true},
        DocCase{"syntax error", "namespace: a\nversion: [b\nrules: []\n", false},
        DocCase{"syntax error after the record", "namespace: a\nversion: b\nrules: []\n: : :\n  - ]\n",
                false},
        DocCase{"truncated", "namespace: a\nversion: b\nrules:\n  - {id: x, name: y", false},
        // --- texts: any scalar, verbatim ---
        DocCase{"number, boolean and null as required texts",
                "namespace: 12\nversion: true\nrules:\n  - {id: 7, name: null, severity: ~}\n", true},
        DocCase{"empty required text", "namespace:\nversion: ''\nrules: []\n", true},
        DocCase{"mapping where a text is expected", "namespace: {a: b}\nversion: b\nrules: []\n",
                false},
        DocCase{"sequence where a text is expected", "namespace: [a]\nversion: b\nrules: []\n",
                false},
        DocCase{"block scalar text", rule_file(kRequired + "    description: |\n      two\n      lines\n"),
                true},
        // --- listed keys ---
        DocCase{"repeated listed key", "namespace: a\nnamespace: a\nversion: b\nrules: []\n", false},
        DocCase{"repeated listed key in a rule", rule_file(kRequired + "    severity: low\n"), false},
        DocCase{"repeated optional key, first one null", rule_file(kRequired + "    category: ~\n    category: x\n"),
                false},
        DocCase{"repeated key, second quoted", "namespace: a\n'namespace': a\nversion: b\nrules: []\n",
                false},
        DocCase{"repeated unlisted key", "namespace: a\nversion: b\nx: 1\nx: 2\nrules: []\n", true},
        DocCase{"unlisted keys with nested values, every level",
                "namespace: a\nextra: {deep: [1, {x: y}]}\nversion: b\nrules:\n  - id: r\n"
                "    name: n\n    severity: s\n    other: [a, b]\n    primitives: {action: x, z: {q: 1}}\n",
                true},
        DocCase{"missing severity", rule_file("    name: n\n"), false},
        DocCase{"missing id", "namespace: a\nversion: b\nrules:\n  - {name: n, severity: s}\n", false},
        DocCase{"one bad rule among good ones",
                rule_file(kRequired + "  - id: R-2\n    name: n\n  - id: R-3\n    name: n\n    severity: s\n"),
                false},
        DocCase{"complex key is not a listed key", rule_file(kRequired + "    ? [id]\n    : x\n"), true},
        // --- optional texts ---
        DocCase{"optional texts absent in every null form",
                rule_file(kRequired + "    category:\n    description: ~\n    runtime_pattern: NULL\n"), true},
        DocCase{"optional text as a sequence", rule_file(kRequired + "    category: [a]\n"), false},
        // --- primitives ---
        DocCase{"primitives as a mapping with only action", rule_file(kRequired + "    primitives: {action: read}\n"),
                true},
        DocCase{"primitives as a list", rule_file(kRequired + "    primitives: [{action: read}]\n"), false},
        DocCase{"primitives null", rule_file(kRequired + "    primitives: null\n"), true},
        DocCase{"primitives empty", rule_file(kRequired + "    primitives:\n"), true},
        DocCase{"primitives quoted null", rule_file(kRequired + "    primitives: 'null'\n"), false},
        DocCase{"primitives a word", rule_file(kRequired + "    primitives: yes\n"), false},
        DocCase{"primitives with a mapping value", rule_file(kRequired + "    primitives: {flow: {a: b}}\n"),
                false},
        DocCase{"primitives with a repeated key",
                rule_file(kRequired + "    primitives: {flow: a, flow: b}\n"), false},
        // --- aliases, merge keys, tags ---
        DocCase{"alias to a rule",
                "defs: &r {id: a, name: n, severity: s}\nnamespace: x\nversion: y\nrules: [*r, *r]\n", true},
        DocCase{"document ending with an alias",
                "r: &r [{id: a, name: n, severity: s}]\nnamespace: x\nversion: y\nrules: *r\n", true},
        DocCase{"alias as a key", "namespace: &k x\nversion: y\nrules: []\n*k : z\n", true},
        DocCase{"aliased key repeating a listed key",
                "&k namespace: a\nversion: y\nrules: []\n*k : b\n", false},
        DocCase{"alias to an unknown anchor", "namespace: *nope\nversion: y\nrules: []\n", false},
        DocCase{"recursive alias", "namespace: a\nversion: b\nrules: []\nloop: &l [*l]\n", false},
        DocCase{"merge key is an unlisted key",
                "base: &b {name: n, severity: s}\nnamespace: x\nversion: y\nrules:\n  - <<: *b\n    id: a\n",
                false},
        DocCase{"merge key beside all required keys",
                "base: &b {x: 1}\nnamespace: x\nversion: y\nrules:\n  - {<<: *b, id: a, name: n, severity: s}\n", true},
        DocCase{"tagged scalars are texts", "namespace: !!int 12\nversion: !custom v\nrules: []\n", true},
        DocCase{"tagged collections read by shape", "namespace: a\nversion: b\nrules: !!seq []\n", true},
        // --- encoding ---
        DocCase{"invalid UTF-8", "namespace: \xff\nversion: b\nrules: []\n", false},
        DocCase{"UTF-8 byte-order mark", "\xEF\xBB\xBFnamespace: a\nversion: b\nrules: []\n", true},
        DocCase{"UTF-16LE with BOM",
                bytes("\xFF\xFEn\0a\0m\0e\0:\0 \0a\0\n\0"), false},
        DocCase{"UTF-16LE without BOM", bytes("n\0s\0:\0 \0a\0\n\0"), false},
        DocCase{"DEL character", "namespace: a\x7f\nversion: b\nrules: []\n", false},
        DocCase{"NUL byte", bytes("namespace: a\0\nversion: b\nrules: []\n"), false},
        DocCase{"binary", bytes("\x00\x01\x02\x03\xfe\xfd"), false}));

// Texts are kept exactly as written. 0042 and 2.0 are not turned into numbers, quoted spaces
// survive, !!str null reads as "null", and yes stays "yes". A quoted '' is present but empty,
// while flow: ~ and missing keys are absent.
TEST(DomainFile, RecordsHoldTheirTexts) {
  const std::optional<DomainFile> file = parse_domain_file(
      "namespace: finance\nversion: 2.0\nrules:\n"
      "  - id: 0042\n    name: \"  spaced  \"\n    severity: HIGH\n    category: ''\n"
      "    runtime_pattern: '(?i)x'\n    primitives:\n      action: transfer\n      flow: ~\n"
      "  - id: B\n    name: !!str null\n    severity: yes\n    description: |\n      a\n      b\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->namespace_, "finance");
  EXPECT_EQ(file->version, "2.0");
  ASSERT_EQ(file->rules.size(), 2u);
  const auto& a = file->rules[0];
  EXPECT_EQ(a.id, "0042");
  EXPECT_EQ(a.name, "  spaced  ");
  EXPECT_EQ(a.severity, "HIGH");
  EXPECT_EQ(a.category, "");  // quoted: present and empty
  EXPECT_FALSE(a.description);
  EXPECT_EQ(a.runtime_pattern, "(?i)x");
  ASSERT_TRUE(a.primitives);
  EXPECT_EQ(a.primitives->action, "transfer");
  EXPECT_FALSE(a.primitives->flow);
  EXPECT_FALSE(a.primitives->object);
  const auto& b = file->rules[1];
  EXPECT_EQ(b.name, "null");
  EXPECT_EQ(b.severity, "yes");
  // The literal block scalar keeps its final newline, so the two indented lines become "a\nb\n".
  EXPECT_EQ(b.description, "a\nb\n");
  EXPECT_FALSE(b.primitives);
}

// A default-constructed view, with a null data pointer and zero size, reads like an empty file:
// both parsers reject it rather than yielding an empty record.
TEST(DomainFile, EmptyViewIsAnEmptyFile) {
  EXPECT_FALSE(parse_domain_file(std::string_view()));
  EXPECT_FALSE(engine::RemediationGraph::parse(std::string_view()));
}

// This checks category alone, so each null form is seen in isolation. The file around it stays
// valid in every case.
TEST(DomainFile, OptionalTextNullForms) {
  // Plain, untagged null forms are absent; quoted, tagged and other spellings
  // are texts.
  const struct {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      // clang-format off
      {"", std::nullopt},        {"~", std::nullopt},        {"null", std::nullopt},
      {"Null", std::nullopt},    {"NULL", std::nullopt},     {"!!null null", std::nullopt},
      {"nULL", "nULL"},          {"'null'", "null"},         {"\"~\"", "~"},
      {"''", ""},                {"!!str null", "null"},     {"! ~", "~"},
      {"false", "false"},        {"0x1F", "0x1F"},           {"|-\n      ~", "~"},
      // clang-format on
  };
  // The last case is a strip-chomped block scalar whose content is ~. It reads as the text "~",
  // because only plain scalars can be null.
  for (const auto& c : cases) {
    const auto file = parse_domain_file(rule_file(kRequired + "    category: " + c.value + "\n"));
    ASSERT_TRUE(file) << c.value;
    EXPECT_EQ(file->rules[0].category, c.expected) << c.value;
  }
}

// An alias replays its anchored node whatever that node is. Here that means a scalar, a whole
// primitives mapping, a scalar anchored inside that mapping, and an anchored element of the rules
// sequence itself.
TEST(DomainFile, AliasesReplayTheAnchoredNode) {
  const auto file = parse_domain_file(
      "common: &sev critical\nprims: &p {action: &act read, object: db}\n"
      "namespace: x\nversion: y\nrules:\n"
      "  - {id: a, name: n, severity: *sev, primitives: *p}\n"
      "  - {id: b, name: *act, severity: *sev}\n"
      "  - &again {id: c, name: n, severity: s}\n"
      "  - *again\n");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->rules.size(), 4u);
  EXPECT_EQ(file->rules[0].severity, "critical");
  ASSERT_TRUE(file->rules[0].primitives);
  EXPECT_EQ(file->rules[0].primitives->object, "db");
  EXPECT_EQ(file->rules[1].name, "read");
  EXPECT_EQ(file->rules[3].id, "c");
}

// When an anchor name is defined twice, an alias after the second definition replays the second
// node, so *x gives "second".
TEST(DomainFile, RedefinedAnchorNamesTheLatestNode) {
  const auto file =
      parse_domain_file("a: &x first\nb: &x second\nnamespace: *x\nversion: v\nrules: []\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->namespace_, "second");
}

// "Billion laughs": each level holds ten aliases of the one before.
std::string alias_bomb(int levels, const std::string& where) {
  // `where` is the key that holds the whole structure. Leading spaces in `where` nest it under a
  // key written just before, as the "outer" case does.
  std::string text = where + ":\n  l0: &l0 [lol]\n";
  for (int i = 1; i <= levels; ++i) {
    text += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // Level i is a list of ten aliases of level i - 1, so level n expands to 10^n copies of the
    // single-item list at l0. The ternary puts a separator before every alias but the first.
    for (int j = 0; j < 10; ++j) text += (j ? ", *l" : "*l") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

// Four levels expand to 10^4 lists and stay within the bounds. Ten levels are rejected even under
// a key no record reads, so expansion is limited whether or not the value is used.
TEST(DomainFile, AliasBombIsInvalidWhereverItStands) {
  const std::string valid = "namespace: a\nversion: b\nrules: []\n";
  // Ten levels would expand to ten billion nodes; four stay under the bounds.
  EXPECT_FALSE(parse_domain_file(valid + alias_bomb(10, "ignored")));
  EXPECT_TRUE(parse_domain_file(valid + alias_bomb(4, "ignored")));
  // Inside an anchored (and so recorded) node that is never used.
  EXPECT_FALSE(parse_domain_file(valid + "outer: &o\n" + alias_bomb(9, "  inner")));
}

// Few aliases of one large scalar: few nodes, but bytes many times the
// file's size.
TEST(DomainFile, AliasExpansionIsBoundedInBytes) {
  // 256 KiB of one letter gives a scalar far larger than anything else in the file, so the byte
  // bound, not the node bound, decides these cases.
  const std::string big(256 << 10, 'x');
  auto with_aliases = [&](int count) {
    std::string text = "namespace: a\nversion: b\nrules: []\nbig: &b " + big + "\nuses: [";
    for (int i = 0; i < count; ++i) text += i ? ", *b" : "*b";
    return text + "]\n";
  };
  // max_alias_bytes grows with the file size. These asserts pin that the limit falls between three
  // and five replays of big, so the two parses below test the byte bound and not some other limit.
  ASSERT_LT(3 * big.size(), yaml::max_alias_bytes(with_aliases(3).size()));
  ASSERT_GT(5 * big.size(), yaml::max_alias_bytes(with_aliases(5).size()));
  EXPECT_TRUE(parse_domain_file(with_aliases(3)));
  EXPECT_FALSE(parse_domain_file(with_aliases(5)));
  // The mitigation file reads by the same rules.
  const std::string mitigation = "version: 1\nmitigations:\n  R-1: {name: &n " + big +
                                 ", remediation: r}\n  R-2: {name: *n, remediation: r}\n";
  EXPECT_TRUE(engine::RemediationGraph::parse(mitigation));
  std::string bomb = mitigation;
  // This adds R-3 through R-7, bringing the file to six aliases of the 256 KiB name, which is past
  // the same bound used for rule files.
  for (int i = 3; i < 8; ++i) {
    bomb += "  R-" + std::to_string(i) + ": {name: *n, remediation: r}\n";
  }
  EXPECT_FALSE(engine::RemediationGraph::parse(bomb));
}

// A keep_going() check that says stop ends a long read as cancelled; one
// that says go on changes nothing.
TEST(DomainFile, LongReadsAskWhetherToGoOn) {
  std::string text = "namespace: a\nversion: b\nrules: []\nitems: [";
  // The list has 4 * kCancelCheckEvents + 1 items, so the parse passes the check interval several
  // times and must ask the callback at least three times.
  for (std::size_t i = 0; i < 4 * yaml::kCancelCheckEvents; ++i) text += "1, ";
  text += "2]\n";
  int asked = 0;
  // cancelled starts true so the test can show the parser clears it after a read that finishes.
  bool cancelled = true;
  EXPECT_TRUE(parse_domain_file(
      text, [&] { return ++asked > 0; }, &cancelled));
  EXPECT_FALSE(cancelled);
  EXPECT_GE(asked, 3);
  asked = 0;
  EXPECT_FALSE(parse_domain_file(
      text, [&] { return ++asked < 2; }, &cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(asked, 2);
}

TEST(DomainFile, AnchoredContentIsBounded) {
  // Anchored nodes are recorded for replay; unanchored ones are not.
  std::string items;
  // Here kMaxAnchoredEvents copies of "1," plus a final 1 give more scalar events than the limit.
  // The same list passes unanchored and fails once &a makes it recorded.
  items.reserve(2 * yaml::kMaxAnchoredEvents);
  for (std::size_t i = 0; i < yaml::kMaxAnchoredEvents; ++i) items += "1,";
  const std::string head = "namespace: a\nversion: b\nrules: []\n";
  EXPECT_TRUE(parse_domain_file(head + "big: [" + items + "1]\n"));
  EXPECT_FALSE(parse_domain_file(head + "big: &a [" + items + "1]\n"));
  // 20'000 characters are 10'000 items. Recorded under &a and replayed once by *a, they stay
  // within both the anchor bound and the alias bounds.
  EXPECT_TRUE(parse_domain_file(head + "big: &a [" + items.substr(0, 20'000) + "1]\nb: *a\n"));
}

// Each of the four documents nests 100'000 levels: flow sequences, flow mappings, block sequences,
// and brackets that never close. Every one is rejected, not just the unbalanced one.
TEST(DomainFile, DeepNestingIsInvalidWithoutRecursion) {
  const std::string head = "namespace: a\nversion: b\nrules: []\nextra: ";
  const std::size_t n = 100'000;
  const std::string flow_seq = head + std::string(n, '[') + std::string(n, ']') + "\n";
  std::string flow_map = head;
  for (std::size_t i = 0; i < n; ++i) flow_map += "{a: ";
  flow_map += "1" + std::string(n, '}') + "\n";
  std::string block = "namespace: a\nversion: b\nrules: []\nextra:\n  ";
  for (std::size_t i = 0; i < n; ++i) block += "- ";
  block += "x\n";
  EXPECT_FALSE(parse_domain_file(flow_seq));
  EXPECT_FALSE(parse_domain_file(flow_map));
  EXPECT_FALSE(parse_domain_file(block));
  EXPECT_FALSE(parse_domain_file(head + std::string(n, '[')));  // never closed
  // Nesting up to the bounds is read (and skipped) as usual: flow
  // collections to kMaxFlowDepth, block ones (holding a flow one) to kMaxDepth.
  const std::size_t flow = yaml::kMaxFlowDepth;
  // Exactly kMaxFlowDepth nested flow sequences parse, and one more level is rejected, so the
  // bound counts each open bracket.
  EXPECT_TRUE(parse_domain_file(head + std::string(flow, '[') + std::string(flow, ']') + "\n"));
  EXPECT_FALSE(
      parse_domain_file(head + std::string(flow + 1, '[') + std::string(flow + 1, ']') + "\n"));
  std::string deep_block = "namespace: a\nversion: b\nrules: []\nextra:\n";
  // Each line adds one space and one more nested "k:" mapping, building kMaxDepth - 2 levels under
  // extra. The flow list on the last line then sits at the block-depth bound and must still parse.
  for (std::size_t i = 0; i + 2 < yaml::kMaxDepth; ++i) {
    deep_block += std::string(i + 1, ' ') + "k:\n";
  }
  deep_block += std::string(yaml::kMaxDepth, ' ') + "[1]\n";
  EXPECT_TRUE(parse_domain_file(deep_block));
}

// --- the mitigation file ---

class MitigationDocs : public ::testing::TestWithParam<DocCase> {};

// The mitigation parser uses the same all-or-nothing rule: one bad entry rejects the whole table.
TEST_P(MitigationDocs, ValidityIsAllOrNothing) {
  const DocCase& c = GetParam();
  EXPECT_EQ(engine::RemediationGraph::parse(c.text).has_value(), c.valid) << c.text;
}

// Entries must be mappings with scalar rule IDs and both name and remediation. A repeated rule ID
// is allowed, while a repeated listed key is not. << reads as a plain key and is rejected as a
// rule ID. Extra keys at any level are ignored, and an alias may stand for the whole mitigations
// mapping.
INSTANTIATE_TEST_SUITE_P(
    Format, MitigationDocs,
    ::testing::Values(
        DocCase{"one entry", "version: 1\nmitigations:\n  A: {name: n, remediation: r}\n", true},
        DocCase{"mitigations followed by nothing", "version: 1\nmitigations:\n", true},
        DocCase{"empty mapping", "version: 1\nmitigations: {}\n", true},
        DocCase{"missing version", "mitigations: {}\n", false},
        DocCase{"missing mitigations", "version: 1\n", false},
        DocCase{"mitigations as a list", "version: 1\nmitigations: [a]\n", false},
        DocCase{"entry with an empty value", "version: 1\nmitigations:\n  A:\n", false},
        DocCase{"entry lacking remediation",
                "version: 1\nmitigations:\n  A: {name: n, remediation: r}\n  B: {name: n}\n", false},
        DocCase{"entry as a list", "version: 1\nmitigations:\n  A: [n, r]\n", false},
        DocCase{"name as a mapping", "version: 1\nmitigations:\n  A: {name: {x: y}, remediation: r}\n",
                false},
        DocCase{"repeated listed key in an entry",
                "version: 1\nmitigations:\n  A: {name: n, name: m, remediation: r}\n", false},
        DocCase{"repeated mitigations key", "version: 1\nmitigations: {}\nmitigations: {}\n", false},
        DocCase{"repeated rule ID",
                "version: 1\nmitigations:\n  A: {name: n, remediation: r}\n"
                "  A: {name: m, remediation: q}\n",
                true},
        DocCase{"extra keys everywhere",
                "version: 1\nowner: ops\nmitigations:\n  A: {name: n, remediation: r, link: [x]}\n", true},
        DocCase{"rule ID that is a sequence", "version: 1\nmitigations:\n  ? [A]\n  : {name: n, remediation: r}\n",
                false},
        DocCase{"merge key is a rule ID",
                "d: &d {name: n, remediation: r}\nversion: 1\nmitigations:\n  <<: {A: *d}\n", false},
        DocCase{"second document", "version: 1\nmitigations: {}\n---\nversion: 2\n", false},
        DocCase{"mitigations as an alias",
                "m: &m {A: {name: n, remediation: r}}\nversion: 1\nmitigations: *m\n", true}));

// The repeated AGT-001 replaces the earlier entry, so four entries give a table of three. Rule ID
// keys such as ~ and 7 stay as their literal texts. Quoted spaces and the block scalar's final
// newline are kept in the values.
TEST(Mitigation, EntriesAreVerbatimAndLaterRuleIdsWin) {
  const auto table = engine::RemediationGraph::parse(
      "version: 3\nmitigations:\n"
      "  AGT-001: {name: first, remediation: one}\n"
      "  ~: {name: tilde, remediation: t}\n"
      "  7: {name: ' spaced ', remediation: \"  x  \"}\n"
      "  AGT-001:\n    name: second\n    remediation: |\n      line one\n      line two\n");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 3u);
  EXPECT_EQ(table->at("AGT-001").name, "second");
  EXPECT_EQ(table->at("AGT-001").remediation, "line one\nline two\n");
  EXPECT_EQ(table->at("~").name, "tilde");  // a key is a text, verbatim
  EXPECT_EQ(table->at("7").name, " spaced ");
}

}  // namespace
}  // namespace tarvex
