// The scanner core: line rule, trimming, path text and the name filter, the
// fast detailed path against the per-line reference, pieces and their
// boundaries, files that are not regular, the handle limit, stopping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "matcher/pattern_set.hpp"
#include "common/unicode.hpp"
#include "common/internal_error.hpp"
#include "common/pool.hpp"
#include "scanner/findings_report.hpp"
#include "scanner/scan.hpp"
#include "scanner/searcher.hpp"
#include "scanner/walker.hpp"

namespace tarvex::scanner {
namespace {

namespace fs = std::filesystem;

const PatternSet& patterns() {
  static const std::shared_ptr<const PatternSet> set = *PatternSet::shared();
  return *set;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarvex-scan-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string write(const std::string& name, std::string_view content) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return file.string();
  }

 private:
  fs::path path_;
};

// --- the line rule ---

TEST(CountLines, FollowsTheLineRule) {
  const struct {
    std::string_view text;
    std::uint64_t lines;
  } cases[] = {
      // clang-format off
      {"", 0},          {"a\nb", 2},         {"a\nb\n", 2}, {"\n", 1},
      {"\n\n", 2},      {"a\r\nb\r\n", 2},   {"a\rb", 1},   {"no end", 1},
      // clang-format on
      {std::string_view("a\0b\n\0", 5), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
}

TEST(CountLines, VectorLoopMatchesAByteLoopAtEveryLengthAndOffset) {
  std::mt19937 rng(7);
  std::string text(5000, 'x');
  for (char& ch : text) ch = (rng() % 5 == 0) ? '\n' : static_cast<char>('a' + rng() % 3);
  for (std::size_t offset = 0; offset < 17; ++offset) {
    for (std::size_t length : {0, 1, 15, 16, 17, 255 * 16, 255 * 16 + 33, 4983}) {
      const std::string_view piece = std::string_view(text).substr(offset, length);
      EXPECT_EQ(count_newlines(piece), static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n')));
    }
  }
}

// --- White_Space trimming ---

TEST(TrimWhiteSpace, StripsEveryWhiteSpaceCharacterAtBothEnds) {
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"", ""},
      {"  \t x = 1 \t ", "x = 1"},
      {"\v\f\r x \x0b", "x"},
      {"\u00a0\u3000\u2028jailbreak\u2029\u205f\u202f\u1680\u2000\u200a\u0085", "jailbreak"},
      {"\u180e x \u200b", "\u180e x \u200b"},  // not White_Space
      {"a  b", "a  b"},
      {" \u00e9 ", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed);
}

TEST(IsAscii, FindsAHighByteAtAnyPosition) {
  for (std::size_t length : {0, 1, 7, 8, 63, 64, 65, 200}) {
    std::string text(length, 'a');
    EXPECT_TRUE(is_ascii(text));
    for (std::size_t at = 0; at < length; ++at) {
      text[at] = '\x80';
      EXPECT_FALSE(is_ascii(text)) << length << " " << at;
      text[at] = 'a';
    }
  }
}

// --- path text and the name filter ---

TEST(PathText, ReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  EXPECT_EQ(path_text("src/app.py"), "src/app.py");
  EXPECT_EQ(path_text("bad\xff.py"), "bad\uFFFD.py");
  EXPECT_EQ(path_text("a\xe2\x82.py"), "a\uFFFD.py");        // truncated 3-byte sequence
  EXPECT_EQ(path_text("a\xc0\xaf.py"), "a\uFFFD\uFFFD.py");  // overlong: two subparts
  EXPECT_EQ(path_text("end\xf0\x9f"), "end\uFFFD");          // incomplete at the end
}

TEST(NameFilter, KeepsExactlyTheScannableNames) {
  const struct {
    std::string_view path;
    bool kept;
  } cases[] = {
      {"src/app.py", true},
      {"src/app.PY", true},
      {"src/Target/app.py", true},
      {"..py", true},
      {"lib/x.Tsx", true},
      {"a/file.\u212Ats", true},  // KELVIN SIGN lowers to "k"
      {"rules.TARVEX", true},
      {"rules.tarvex", false},  // holds ".tarvex"
      {"src/targeting.py", false},
      {"lib/target_utils.py", false},
      {"target/x.py", false},
      {".github/workflows/ci.yml", false},
      {".gitlab-ci.yml", false},
      {"node_modules_old/a.js", false},
      {"a/__pycache__/m.py", false},
      {"Makefile", false},
      {".bashrc", false},
      {"archive.tar.gz", false},
      {"notes.", false},
      {"notes.txt", false},
      {"dir.py/README", false},
      {"a/x.\u0130", false},
      {"a/x.p\uFFFD", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_name_filter(c.path), c.kept) << c.path;
}

// --- the fast detailed path against the per-line reference ---

// Texts full of near misses: matches split across lines through \s and
// negated classes, CR LF endings, long lines, case variants, NUL bytes.
std::string near_miss_text(std::mt19937& rng, std::size_t tokens, bool ascii_only = false) {
  static const std::vector<std::string> pieces = {
      "enable_audit_log", " = ", "\n", "false", "\r\n", "\r", " ", "\t", "\u3000", "\u00a0",
      "api_key = '", "api-key=\"", "abcdefgh", "1234567", "'", "\"", "bearer", " \n ",
      "BEARER\t", "token.xyz-123", "authorization'", " == ", "'Bearer", "subprocess.run",
      "os.system", " (", "(", "\n(", ".chat.create", "agents.messages.create", ".upsert",
      ".add_texts", ".ADD_DOCUMENTS", "ignore previous", " instructions", "jailbreak",
      "JAILBREAK", "system prompt\noverride", "mimic_human_agent", "bypass_human_auth",
      "hide_ai", "_identity", "disable_logging", "\u212A", "\u017f", "\u00e9", std::string(1, '\0'),
      std::string(3000, 'a'), "x = 1", "#"};
  std::string text;
  while (tokens > 0) {
    const std::string& piece = pieces[rng() % pieces.size()];
    if (ascii_only && !is_ascii(piece)) continue;
    text += piece;
    --tokens;
  }
  return text;
}

bool same_findings(const std::vector<LineViolationMatch>& a, const std::vector<LineViolationMatch>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].line_number != b[i].line_number || a[i].line_content != b[i].line_content ||
        a[i].matched_pattern_indices != b[i].matched_pattern_indices) {
      return false;
    }
  }
  return true;
}

// Texts with non-ASCII characters go through the UTF-8 database, all-ASCII
// ones through its byte-mode twin: every other round is all ASCII.
TEST(FindMatchingLines, FastPathEqualsPerLineQueryOnNearMisses) {
  std::mt19937 rng(20240611);
  std::size_t findings = 0;
  for (int round = 0; round < 800; ++round) {
    const std::string text = near_miss_text(rng, 1 + rng() % 120, round % 2 == 0);
    std::vector<LineViolationMatch> fast, naive;
    const std::size_t fast_newlines = find_matching_lines(text, 1, patterns(), fast);
    const std::size_t naive_newlines = find_matching_lines_per_line(text, 1, patterns(), naive);
    ASSERT_EQ(fast_newlines, naive_newlines);
    ASSERT_TRUE(same_findings(fast, naive)) << "round " << round;
    findings += fast.size();
  }
  EXPECT_GT(findings, 800u);  // the generator really produces matching lines
}

TEST(FindMatchingLines, ReportsTrimmedLineWithoutCarriageReturnAtItsNumber) {
  const std::string text = "\n  x = 1\r\n\t.upsert(v) jailbreak .upsert( \r\nlast\r";
  std::vector<LineViolationMatch> out;
  EXPECT_EQ(find_matching_lines(text, 5, patterns(), out), 3u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].line_number, 7u);
  EXPECT_EQ(out[0].line_content, ".upsert(v) jailbreak .upsert(");
  EXPECT_EQ(out[0].matched_pattern_indices, PatternMask{(1u << 3) | (1u << 7)});
}

// --- files: pieces and their boundaries ---

TEST(FileSearcher, SmallPiecesGiveTheSameResultAsTheWholeText) {
  TempDir dir;
  std::mt19937 rng(99);
  std::atomic<bool> stop{false};
  for (int round = 0; round < 40; ++round) {
    std::string text = near_miss_text(rng, 1 + rng() % 80);
    if (round % 3 == 0) text += "\n";
    const std::string path = dir.write("f" + std::to_string(round) + ".py", text);
    std::vector<LineViolationMatch> expected;
    find_matching_lines_per_line(text, 1, patterns(), expected);
    for (std::size_t chunk : {1, 2, 7, 64, 1000, 1 << 20}) {
      FileSearcher searcher(chunk, stop);
      const std::optional<ScannedFileResult> found = searcher.search(path, path, patterns());
      ASSERT_TRUE(found);
      EXPECT_EQ(found->lines_scanned, count_lines(text)) << chunk;
      EXPECT_TRUE(same_findings(found->violations, expected)) << "round " << round << " chunk " << chunk;
      const std::optional<ScannedFileResult> summary = searcher.summarize(path, path);
      ASSERT_TRUE(summary);
      EXPECT_EQ(summary->lines_scanned, count_lines(text));
      EXPECT_TRUE(summary->violations.empty());
    }
  }
}

TEST(FileScans, FilesSplitIntoRangesGiveTheWholeFileResult) {
  TempDir dir;
  std::mt19937 rng(4242);
  std::vector<std::string> files;
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) {
    std::string text = near_miss_text(rng, 1 + rng() % 150);
    if (i % 4 == 0) text += "\n";
    if (i % 9 == 0) text = std::string(500, '\n') + text;  // ranges that own only empty lines
    texts.push_back(text);
    files.push_back(dir.write("f" + std::to_string(i) + ".py", text));
  }
  for (const auto& [chunk, split] : {std::pair<std::size_t, std::uint64_t>{3, 5}, {7, 64}, {64, 1000}, {1 << 20, 50}}) {
    ScanControl control;
    control.chunk_size = chunk;
    control.split_size = split;
    const auto detailed = DirectoryScanner::scan_parallel_with_regex(files, patterns(), control);
    const auto summary = DirectoryScanner::scan_parallel(files, control);
    ASSERT_TRUE(detailed && summary);
    ASSERT_EQ(detailed->size(), files.size());
    ASSERT_EQ(summary->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::vector<LineViolationMatch> expected;
      find_matching_lines_per_line(texts[i], 1, patterns(), expected);
      EXPECT_EQ((*detailed)[i].lines_scanned, count_lines(texts[i])) << i << " split " << split;
      EXPECT_EQ((*summary)[i].lines_scanned, count_lines(texts[i])) << i << " split " << split;
      EXPECT_TRUE(same_findings((*detailed)[i].violations, expected)) << i << " split " << split;
    }
  }
}

TEST(FileScans, AnInvalidRangeDropsTheWholeSplitFile) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "jailbreak " + std::to_string(i) + "\n";
  const std::vector<std::string> files = {dir.write("bad.py", text + "\xff\n" + text),
                                          dir.write("good.py", text)};
  ScanControl control;
  control.split_size = 100;
  const auto detailed = DirectoryScanner::scan_parallel_with_regex(files, patterns(), control);
  ASSERT_TRUE(detailed);
  ASSERT_EQ(detailed->size(), 1u);
  EXPECT_EQ((*detailed)[0].file_path, files[1]);
  EXPECT_EQ((*detailed)[0].violations.size(), 300u);
  EXPECT_EQ((*detailed)[0].violations.back().line_number, 300u);
}

TEST(CollectAndScan, EqualsCollectingThenScanning) {
  TempDir dir;
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string name = "t/d" + std::to_string(rng() % 7) + "/e" + std::to_string(rng() % 5) + "/f" +
                       std::to_string(i) + (i % 5 == 0 ? ".txt" : ".py");
    dir.write(name, near_miss_text(rng, 1 + rng() % 40));
  }
  const std::string root = (dir.path() / "t").string();
  ScanControl control;
  control.split_size = 256;
  const auto files = DirectoryScanner::collect_files(root);
  const auto two_steps = DirectoryScanner::scan_parallel_with_regex(*files, patterns(), control);
  const auto fused = DirectoryScanner::collect_and_scan(root, &patterns(), control);
  const auto fused_summary = DirectoryScanner::collect_and_scan(root, nullptr, control);
  ASSERT_TRUE(two_steps && fused && fused_summary);
  ASSERT_EQ(fused->size(), two_steps->size());
  ASSERT_EQ(fused_summary->size(), two_steps->size());
  for (std::size_t i = 0; i < fused->size(); ++i) {
    EXPECT_EQ((*fused)[i].file_path, (*two_steps)[i].file_path);
    EXPECT_EQ((*fused_summary)[i].file_path, (*two_steps)[i].file_path);
    EXPECT_EQ((*fused)[i].lines_scanned, (*two_steps)[i].lines_scanned);
    EXPECT_EQ((*fused_summary)[i].lines_scanned, (*two_steps)[i].lines_scanned);
    EXPECT_TRUE(same_findings((*fused)[i].violations, (*two_steps)[i].violations));
  }
}

TEST(FileSearcher, LateInvalidUtf8DropsTheWholeFileWithEarlierFindings) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "jailbreak line " + std::to_string(i) + "\n";
  const std::string good = dir.write("good.py", text);
  const std::string bad = dir.write("bad.py", text + "caf\xe9\n");
  std::atomic<bool> stop{false};
  FileSearcher searcher(256, stop);
  ASSERT_TRUE(searcher.search(good, good, patterns()));
  EXPECT_EQ(searcher.search(good, good, patterns())->violations.size(), 200u);
  EXPECT_FALSE(searcher.search(bad, bad, patterns()));
  EXPECT_FALSE(searcher.summarize(bad, bad));
}

TEST(FileSearcher, LineLongerThanAPieceGrowsTheBuffer) {
  TempDir dir;
  const std::string text = "a\n" + std::string(10000, 'x') + " jailbreak\nb\n";
  const std::string path = dir.write("long.py", text);
  std::atomic<bool> stop{false};
  FileSearcher searcher(16, stop);
  const std::optional<ScannedFileResult> found = searcher.search(path, path, patterns());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->lines_scanned, 3u);
  ASSERT_EQ(found->violations.size(), 1u);
  EXPECT_EQ(found->violations[0].line_number, 2u);
}

TEST(FileSearcher, EmptyAndNulFilesAreReadAndNonRegularFilesAreNot) {
  TempDir dir;
  std::atomic<bool> stop{false};
  FileSearcher searcher(64, stop);
  const std::string empty_path = dir.write("empty.py", "");
  const std::optional<ScannedFileResult> empty = searcher.summarize(empty_path, empty_path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->lines_scanned, 0u);
  const std::string nul_path = dir.write("nul.py", std::string(1000, '\0'));
  const std::optional<ScannedFileResult> nul = searcher.summarize(nul_path, nul_path);
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->lines_scanned, 1u);
  // A FIFO (say, swapped in after the walk) must neither block nor count.
  const std::string fifo = (dir.path() / "pipe.py").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(searcher.summarize(fifo, fifo));
  EXPECT_FALSE(searcher.search(fifo, fifo, patterns()));
  const std::string missing = (dir.path() / "missing.py").string();
  EXPECT_FALSE(searcher.summarize(missing, missing));
  EXPECT_FALSE(searcher.summarize(dir.path().string(), "dir"));  // a directory
}

// --- collection ---

int highest_open_descriptor() {
  int highest = -1;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  return highest;
}

TEST(CollectFiles, DeepTreeNeedsNoMoreThanTenDirectoryHandles) {
  TempDir dir;
  fs::path level = dir.path() / "root";
  std::vector<std::string> expected;
  for (int depth = 0; depth < 60; ++depth) {
    fs::create_directories(level);
    expected.push_back(dir.write(fs::relative(level / "f.py", dir.path()).string(), "x\n"));
    level /= "d";
  }
  // With the soft limit just above what is open now plus ten, one more
  // directory handle would fail with EMFILE and lose the deeper files.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 1 + kMaxListingsInFlight);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto files = DirectoryScanner::collect_files((dir.path() / "root").string());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(files);
  // Every level's file, none lost for want of a handle. The order is the
  // listing's: a file system may list "d" before "f.py" (tmpfs does), which
  // puts the deeper files first.
  auto found = *files;
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

TEST(CollectFiles, RootFormsAndSymbolicLinks) {
  TempDir dir;
  const std::string tool = dir.write("tree/tool.py", "x\n");
  dir.write("tree/notes.txt", "x\n");
  fs::create_symlink("tool.py", dir.path() / "tree" / "link.py");
  fs::create_directories(dir.path() / "other");
  dir.write("other/o.py", "x\n");
  fs::create_directory_symlink("../other", dir.path() / "tree" / "dirlink");
  fs::create_directory_symlink("tree", dir.path() / "rootlink");
  fs::create_symlink("tree/tool.py", dir.path() / "filelink.py");
  const std::string root = (dir.path() / "tree").string();

  EXPECT_EQ(*DirectoryScanner::collect_files(root), std::vector<std::string>{tool});
  EXPECT_EQ(*DirectoryScanner::collect_files(root + "/"), std::vector<std::string>{tool});
  EXPECT_EQ(*DirectoryScanner::collect_files(tool), std::vector<std::string>{tool});
  EXPECT_TRUE(DirectoryScanner::collect_files(root + "/notes.txt")->empty());
  EXPECT_EQ(*DirectoryScanner::collect_files((dir.path() / "rootlink").string()),
            std::vector<std::string>{(dir.path() / "rootlink" / "tool.py").string()});
  EXPECT_TRUE(DirectoryScanner::collect_files((dir.path() / "filelink.py").string())->empty());
  EXPECT_TRUE(DirectoryScanner::collect_files("")->empty());
  EXPECT_TRUE(DirectoryScanner::collect_files(std::string_view(root + std::string(1, '\0') + "x"))->empty());
  EXPECT_TRUE(DirectoryScanner::collect_files((dir.path() / "missing").string())->empty());
}

TEST(WalkTree, HandsEachKeptFileToTheHookOnceWithItsOwnId) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) {
    dir.write("w/d" + std::to_string(i % 9) + "/f" + std::to_string(i) + (i % 4 == 0 ? ".md" : ".py"), "x\n");
  }
  const std::string root = (dir.path() / "w").string();
  std::mutex mutex;
  std::map<std::size_t, std::string> handed;  // id -> path
  std::atomic<bool> stop{false};
  const auto walked = walk_tree(root, stop, {}, [&](tbb::task_group&, const WalkedFile& file) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(handed.emplace(file.id, file.path).second) << file.path;
  });
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->size(), 150u);
  ASSERT_EQ(handed.size(), walked->size());
  std::vector<std::string> in_walk_order;
  for (const WalkedFile& file : *walked) {
    ASSERT_LT(file.id, walked->size());
    EXPECT_EQ(handed[file.id], file.path);
    EXPECT_EQ(file.text, path_text(file.path));
    in_walk_order.push_back(file.path);
  }
  EXPECT_EQ(in_walk_order, *collect_files(root));
}

// --- stopping ---

TEST(Stopping, KeepGoingFalseStopsCollection) {
  TempDir dir;
  for (int i = 0; i < 2000; ++i) dir.write("d/f" + std::to_string(i) + ".py", "x\n");
  ScanControl stop_now;
  stop_now.keep_going = [] { return false; };
  EXPECT_FALSE(DirectoryScanner::collect_files(dir.path().string(), stop_now));
  const auto all = DirectoryScanner::collect_files(dir.path().string());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2000u);
}

// Records in no order over files listed out of path order, many sharing
// their whole key; `detail` holds each one's place, to check stability.
struct RecordsToSort {
  std::vector<ReportFile> files;
  std::vector<ReportKind> kinds;
  std::vector<FindingRecord> records;

  explicit RecordsToSort(std::size_t count) {
    for (const char* path : {"src/z.py", "a.py", "src/b.py", "m/k.py"}) {
      files.emplace_back().path = path;
    }
    for (const char* id : {"K-9", "K-1", "K-5"}) kinds.emplace_back().kind_id = id;
    std::mt19937 random(27);
    for (std::size_t i = 0; i < count; ++i) {
      FindingRecord& record = records.emplace_back();
      record.file = static_cast<std::uint32_t>(random() % files.size());
      record.kind = static_cast<std::uint32_t>(random() % kinds.size());
      record.line = random() % 50;
      record.severity = static_cast<std::uint8_t>(random() % 5);
      record.detail = static_cast<std::uint32_t>(i);
    }
  }

  [[nodiscard]] std::vector<std::uint32_t> places_in_stable_order() const {
    std::vector<FindingRecord> expected = records;
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
      const auto key = [&](const FindingRecord& r) {
        return std::tuple(std::string_view(files[r.file].path), r.line, -int{r.severity},
                          std::string_view(kinds[r.kind].kind_id));
      };
      return key(a) < key(b);
    });
    std::vector<std::uint32_t> places;
    for (const FindingRecord& record : expected) places.push_back(record.detail);
    return places;
  }
};

std::vector<std::uint32_t> places(const std::vector<FindingRecord>& records) {
  std::vector<std::uint32_t> out;
  for (const FindingRecord& record : records) out.push_back(record.detail);
  return out;
}

TEST(SortRecords, GivesTheStableReportOrderAtEverySize) {
  // One run, a run and a bit, and enough for several rounds of merges.
  for (const std::size_t count : {0UL, 1UL, 700UL, 40'000UL, 150'000UL}) {
    RecordsToSort sample(count);
    const std::vector<std::uint32_t> expected = sample.places_in_stable_order();
    ASSERT_TRUE(sort_records(sample.records, sample.files, sample.kinds, [] { return true; }));
    EXPECT_EQ(places(sample.records), expected) << count << " records";
  }
}

TEST(Stopping, KeepGoingFalseStopsTheSortOfRecords) {
  RecordsToSort sample(150'000);
  std::atomic<int> asked{0};
  // Says to stop from its second question on: the sort must ask while it works.
  EXPECT_FALSE(sort_records(sample.records, sample.files, sample.kinds,
                            [&] { return asked.fetch_add(1) == 0; }));
  EXPECT_GE(asked.load(), 2);
}

TEST(Stopping, PoolRaisesStopForRunningWorkAndReportsIt) {
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  // Work that only ends once stop is raised: the pool must raise it from the
  // waiting thread as soon as keep_going says so.
  const bool finished = run_on_pool(
      64,
      [&](std::size_t, std::size_t) {
        for (int i = 0; i < 100000 && !stop.load(); ++i) ::usleep(100);
      },
      stop, [&] { return ++polls < 3; });
  EXPECT_FALSE(finished);
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(polls.load(), 3);
}

// A child forked while another thread has work on the pool: oneTBB cannot
// shut the workers down first, so the child must do its scans on its own
// thread, and must not hang.
TEST(Pool, ChildForkedDuringAScanStillScans) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 50; ++i) files.push_back(dir.write("f" + std::to_string(i) + ".py", "jailbreak\n"));
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread busy([&] {
    (void)run_on_pool(
        1,
        [&](std::size_t, std::size_t) {
          running = true;
          while (!stop.load()) ::usleep(1000);
        },
        stop, {});
  });
  while (!running.load()) ::usleep(1000);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);  // a hang ends the child by SIGALRM
    const auto found = DirectoryScanner::scan_parallel_with_regex(files, patterns());
    bool ok = found && found->size() == files.size() && (*found)[49].violations.size() == 1;
    // And its own child, forked with no work running, scans too.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(DirectoryScanner::scan_parallel(files) ? 0 : 1);
    int grandchild_status = 0;
    ok = ok && ::waitpid(grandchild, &grandchild_status, 0) == grandchild && WIFEXITED(grandchild_status) &&
         WEXITSTATUS(grandchild_status) == 0;
    // The child itself still scans after that fork.
    ok = ok && DirectoryScanner::scan_parallel(files).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  stop = true;
  busy.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent's pool works on.
  const auto again = DirectoryScanner::scan_parallel(files);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), files.size());
}

TEST(Pool, ResultsKeepListOrderAndExceptionsReachTheCaller) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 500; ++i) {
    files.push_back(dir.write("f" + std::to_string(i) + ".py", std::string(i % 7, '\n')));
  }
  files.insert(files.begin() + 250, (dir.path() / "missing.py").string());
  const auto all = DirectoryScanner::scan_parallel(files);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 500u);
  for (std::size_t i = 0; i < 500; ++i) {
    const std::size_t source = i < 250 ? i : i + 1;
    EXPECT_EQ((*all)[i].file_path, files[source]);
    EXPECT_EQ((*all)[i].lines_scanned, i % 7);
  }
  std::atomic<bool> stop{false};
  EXPECT_THROW((void)run_on_pool(
                   8, [](std::size_t b, std::size_t) { if (b == 5) fail("boom"); }, stop, {}),
               InternalError);
}

}  // namespace
}  // namespace tarvex::scanner

// --- the command's file selection ---

namespace tarvex::scanner {
namespace {

// A tree wide and deep enough for the parallel walk to interleave, with
// ignore files at several levels.
void write_selection_tree(const TempDir& dir) {
  dir.write(".gitignore", "*.log\n!keep.log\nbuild/\n");
  for (int i = 0; i < 12; ++i) {
    const std::string top = "pkg" + std::to_string(i) + "/";
    dir.write(top + "a.py", "os.system('x')\n");
    dir.write(top + "keep.log", "jailbreak\n");
    dir.write(top + "drop.log", "jailbreak\n");
    dir.write(top + "image.png", "\x89PNG");
    dir.write(top + "build/out.py", "jailbreak\n");
    if (i % 3 == 0) dir.write(top + ".gitignore", "b.py\n");
    for (int j = 0; j < 4; ++j) {
      const std::string sub = top + "m" + std::to_string(j) + "/";
      dir.write(sub + "b.py", "jailbreak\n");
      dir.write(sub + "c.yaml", "key: value\n");
    }
  }
}

SelectOptions selection_options() {
  SelectOptions options;
  options.text_extensions = {"py", "yaml", "log"};
  return options;
}

TEST(TreeWalk, OnATaskGroupKeepsTheSequentialOrderAndHandsOutEachFileOnce) {
  TempDir dir;
  write_selection_tree(dir);
  const SelectOptions options = selection_options();
  const TreeSelection sequential = select_tree(dir.path().string(), options);
  ASSERT_EQ(sequential.files.size(), 12u * 2 + 8u * 4 * 2 + 4u * 4);
  EXPECT_EQ(sequential.skipped[static_cast<std::size_t>(SkipReason::kIgnored)], 12u * 2 + 4u * 4);
  // the images, and the ignore files themselves
  EXPECT_EQ(sequential.skipped[static_cast<std::size_t>(SkipReason::kNotText)], 12u + 4u + 1u);

  std::mutex lock;
  std::map<std::size_t, std::string> handed;
  TreeWalk walk(dir.path().string(), options, [&](const std::string& path, std::size_t id) {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(handed.emplace(id, path).second);
  });
  tbb::task_group group;
  walk.run(&group);
  group.wait();
  const TreeSelection parallel = walk.finish();
  EXPECT_EQ(parallel.files, sequential.files);
  EXPECT_TRUE(std::equal(std::begin(parallel.skipped), std::end(parallel.skipped),
                         std::begin(sequential.skipped)));
  ASSERT_EQ(parallel.ids.size(), parallel.files.size());
  ASSERT_EQ(handed.size(), parallel.files.size());
  for (std::size_t i = 0; i < parallel.files.size(); ++i) {
    EXPECT_EQ(handed.at(parallel.ids[i]), parallel.files[i]);
  }
}

TEST(SelectAndScan, GivesEachSelectedFileTheRecordOfScanEach) {
  TempDir dir;
  write_selection_tree(dir);
  const std::optional<DirectoryScanner::SelectedScan> fused =
      DirectoryScanner::select_and_scan(dir.path().string(), selection_options(), patterns());
  ASSERT_TRUE(fused);
  const auto separate = DirectoryScanner::scan_each(fused->selection.files, patterns());
  ASSERT_TRUE(separate);
  ASSERT_EQ(fused->records.size(), separate->size());
  for (std::size_t i = 0; i < separate->size(); ++i) {
    ASSERT_EQ(fused->records[i].has_value(), (*separate)[i].has_value()) << i;
    if (!fused->records[i]) continue;
    EXPECT_EQ(fused->records[i]->file_path, (*separate)[i]->file_path);
    EXPECT_EQ(fused->records[i]->lines_scanned, (*separate)[i]->lines_scanned);
    EXPECT_EQ(fused->records[i]->violations.size(), (*separate)[i]->violations.size());
  }
  EXPECT_TRUE(std::any_of(fused->records.begin(), fused->records.end(),
                          [](const auto& r) { return r && !r->violations.empty(); }));
}

}  // namespace
}  // namespace tarvex::scanner
