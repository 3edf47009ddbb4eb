/*
 * Runs a compiled rule set over files and turns line matches into reported hits. scan_rule_file
 * reads and matches one file; scan_rule_files spreads that over the worker pool with a shared stop
 * flag; scan_rule_paths collects the files under each root and then hands them all to
 * scan_rule_files.
 */
#include "rules/rule_scan.hpp"

#include <atomic>

#include "common/pool.hpp"
#include "common/regular_file.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "scanner/scan.hpp"

namespace tarvex::rules {

void scan_rule_file(const RuleSet& set, FileHits& file) {
  std::optional<std::string> text = read_regular_file(file.path);
  if (!text || !is_valid_utf8(*text)) return;  // as the built-in scan: not a text file
  // Marked read only after the UTF-8 check, so a binary file stays read=false with no hits.
  file.read = true;
  std::vector<LineMatch> found;
  set.match_lines(*text, found, file.unevaluated);
  const std::string_view all = *text;
  for (LineMatch& m : found) {
    const std::string_view line = all.substr(m.line_begin, m.line_end - m.line_begin);
    const std::string_view trimmed = trim_white_space(line);
    FileHits::Hit hit{m.line_number, m.rule, std::string(trimmed), {}, 0};
    // lead counts code points, not bytes, between the line start and where the trimmed text
    // begins.
    hit.lead =
        count_code_points(line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data())));
    for (const auto& [start, end] : m.spans) {
      // Columns are code points from the line start, 1-based: on the line "  key=x" with a match
      // on "x", six code points precede it, giving the pair (7, 8).
      const std::size_t first =
          count_code_points(all.substr(m.line_begin, start - m.line_begin)) + 1;
      hit.columns.emplace_back(first, first + count_code_points(all.substr(start, end - start)));
    }
    file.hits.push_back(std::move(hit));
  }
}

bool scan_rule_files(const RuleSet& set, std::vector<FileHits>& files,
                     const std::function<bool()>& keep_going) {
  std::atomic<bool> stop{false};
  return run_on_pool(
      files.size(),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && !stop.load(); ++i) scan_rule_file(set, files[i]);
      },
      stop, keep_going);
}

std::optional<std::vector<FileHits>> scan_rule_paths(const RuleSet& set,
                                                     const std::vector<std::string>& roots,
                                                     const std::function<bool()>& keep_going) {
  scanner::ScanControl control;
  control.keep_going = keep_going;
  std::vector<FileHits> files;
  for (const std::string& root : roots) {
    std::optional<std::vector<std::string>> collected =
        scanner::DirectoryScanner::collect_files(root, control);
    // One stopped root abandons the whole walk.
    if (!collected) return std::nullopt;
    for (std::string& path : *collected) files.push_back(FileHits{std::move(path), {}, {}});
  }
  if (!scan_rule_files(set, files, keep_going)) return std::nullopt;
  return files;
}

}  // namespace tarvex::rules
