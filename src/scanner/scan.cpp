#include "scanner/scan.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "common/utf8.hpp"
#include "common/pool.hpp"

namespace tarvex::scanner {

namespace {

// Where a scan's records go: `deliver(id, record)` is called at most once per
// file id, from any worker.
using Deliver = std::function<void(std::size_t id, ScannedFileResult record)>;

// Reads files on the pool for one scan: each file as one task, or a file
// larger than the split size as several range tasks whose reads are joined
// by whichever finishes last. A file that yields no record delivers nothing.
class FileScans {
 public:
  FileScans(const ScanControl& control, const PatternSet* patterns, std::atomic<bool>& stop,
            Deliver deliver)
      : control_(control),
        patterns_(patterns),
        stop_(stop),
        deliver_(std::move(deliver)),
        searchers_([this] { return FileSearcher(control_.chunk_size, stop_); }) {}

  // Runs on a pool task: reads `path`, whose record carries `file_path`,
  // spawning range tasks on `group` for a large file.
  void read(tbb::task_group& group, const std::string& path, std::string file_path,
            std::size_t id) {
    if (stop_.load(std::memory_order_relaxed)) return;
    std::optional<OpenFile> file = FileSearcher::open_regular(path);
    if (!file) return;
    if (file->size == 0) {
      deliver_(id, ScannedFileResult{std::move(file_path), {}, 0});
      return;
    }
    const std::uint64_t split = std::max<std::uint64_t>(control_.split_size, 1);
    if (file->size <= split) {
      std::vector<RangeRead> whole;
      whole.push_back(searcher().read_range(file->fd.get(), 0, file->size, file->size, patterns_));
      deliver(id, FileSearcher::join_ranges(std::move(file_path), whole));
      return;
    }
    const auto range_count = static_cast<std::size_t>((file->size + split - 1) / split);
    auto split_file =
        std::make_shared<SplitFile>(std::move(*file), std::move(file_path), id, range_count);
    for (std::size_t k = 0; k < split_file->ranges.size(); ++k) {
      group.run([this, split_file, k, split] {
        SplitFile& f = *split_file;
        f.ranges[k] = searcher().read_range(f.file.fd.get(), k * split, (k + 1) * split,
                                            f.file.size, patterns_);
        if (f.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          deliver(f.id, FileSearcher::join_ranges(std::move(f.file_path), f.ranges));
        }
      });
    }
  }

 private:
  struct SplitFile {
    SplitFile(OpenFile opened, std::string path_text, std::size_t file_id, std::size_t count)
        : file(std::move(opened)),
          file_path(std::move(path_text)),
          id(file_id),
          ranges(count),
          pending(count) {}
    OpenFile file;
    std::string file_path;
    std::size_t id;
    std::vector<RangeRead> ranges;
    std::atomic<std::size_t> pending;
  };

  void deliver(std::size_t id, std::optional<ScannedFileResult> record) {
    if (record) deliver_(id, std::move(*record));
  }

  FileSearcher& searcher() { return searchers_.local(); }

  const ScanControl& control_;
  const PatternSet* patterns_;
  std::atomic<bool>& stop_;
  Deliver deliver_;
  tbb::enumerable_thread_specific<FileSearcher> searchers_;
};

std::optional<std::vector<std::optional<ScannedFileResult>>> scan_slots(
    const std::vector<std::string>& files, const PatternSet* patterns, const ScanControl& control) {
  // One slot per input index: no two workers write the same one.
  std::vector<std::optional<ScannedFileResult>> slots(files.size());
  std::atomic<bool> stop{false};
  FileScans scans(control, patterns, stop, [&slots](std::size_t id, ScannedFileResult record) {
    slots[id] = std::move(record);
  });
  const bool finished = run_job_on_pool(
      [&](tbb::task_group_context& context) {
        tbb::task_group group(context);
        for (std::size_t i = 0; i < files.size(); ++i) {
          group.run([&, i] { scans.read(group, files[i], path_text(files[i]), i); });
        }
        group.wait();
      },
      stop, control.keep_going);
  if (!finished) return std::nullopt;
  return slots;
}

std::optional<std::vector<ScannedFileResult>> scan_files(const std::vector<std::string>& files,
                                                         const PatternSet* patterns,
                                                         const ScanControl& control) {
  std::optional<std::vector<std::optional<ScannedFileResult>>> slots =
      scan_slots(files, patterns, control);
  if (!slots) return std::nullopt;
  std::vector<ScannedFileResult> results;
  results.reserve(files.size());
  for (std::optional<ScannedFileResult>& slot : *slots) {
    if (slot) results.push_back(std::move(*slot));
  }
  return results;
}

}  // namespace

std::optional<std::vector<std::string>> DirectoryScanner::collect_files(
    std::string_view root, const ScanControl& control) {
  return scanner::collect_files(root, control.keep_going);
}

std::optional<std::vector<ScannedFileResult>> DirectoryScanner::scan_parallel(
    const std::vector<std::string>& files, const ScanControl& control) {
  return scan_files(files, nullptr, control);
}

std::optional<std::vector<ScannedFileResult>> DirectoryScanner::scan_parallel_with_regex(
    const std::vector<std::string>& files, const PatternSet& patterns, const ScanControl& control) {
  return scan_files(files, &patterns, control);
}

std::optional<std::vector<std::optional<ScannedFileResult>>> DirectoryScanner::scan_each(
    const std::vector<std::string>& files, const PatternSet& patterns, const ScanControl& control) {
  return scan_slots(files, &patterns, control);
}

ScannedFileResult DirectoryScanner::search_text(std::string_view text,
                                                const PatternSet& patterns) {
  // path_text is the lossy UTF-8 reading of any bytes (U+FFFD per maximal
  // invalid subpart); valid text is copied as it is.
  const std::string owned = is_valid_utf8(text) ? std::string() : path_text(text);
  std::string_view rest = owned.empty() ? text : std::string_view(owned);
  ScannedFileResult record;
  record.lines_scanned = count_lines(rest);
  // Pieces cut just after a "\n", each well below the block-mode limit.
  std::uint64_t first_line = 1;
  while (!rest.empty()) {
    std::size_t cut = rest.size();
    if (cut > kDefaultSplitSize) {
      const std::size_t newline = rest.rfind('\n', kDefaultSplitSize - 1);
      cut = newline == std::string_view::npos ? rest.size() : newline + 1;
    }
    const std::string_view piece = rest.substr(0, cut);
    if (piece.size() < PatternSet::kMaxBlockLength) {
      first_line += find_matching_lines(piece, first_line, patterns, record.violations);
    } else {
      first_line += find_matching_lines_per_line(piece, first_line, patterns, record.violations);
    }
    rest.remove_prefix(cut);
  }
  return record;
}

std::optional<std::vector<ScannedFileResult>> DirectoryScanner::collect_and_scan(
    std::string_view root, const PatternSet* patterns, const ScanControl& control) {
  // The number of files is known only once the walk ends: each worker keeps
  // the records it finished, tagged with their file ids, and they are put in
  // walk order afterwards.
  using Tagged = std::vector<std::pair<std::size_t, ScannedFileResult>>;
  tbb::enumerable_thread_specific<Tagged> finished;
  std::atomic<bool> stop{false};
  FileScans scans(control, patterns, stop, [&finished](std::size_t id, ScannedFileResult record) {
    finished.local().emplace_back(id, std::move(record));
  });
  std::optional<std::vector<WalkedFile>> walked = walk_tree(
      root, stop, control.keep_going, [&scans](tbb::task_group& group, const WalkedFile& file) {
        scans.read(group, file.path, file.text, file.id);
      });
  if (!walked) return std::nullopt;
  std::vector<std::optional<ScannedFileResult>> by_id(walked->size());
  for (Tagged& records : finished) {
    for (auto& [id, record] : records) by_id[id] = std::move(record);
  }
  std::vector<ScannedFileResult> results;
  results.reserve(walked->size());
  for (const WalkedFile& file : *walked) {
    if (by_id[file.id]) results.push_back(std::move(*by_id[file.id]));
  }
  return results;
}

std::optional<DirectoryScanner::SelectedScan> DirectoryScanner::select_and_scan(
    const std::string& root, const SelectOptions& options, const PatternSet& patterns,
    const ScanControl& control) {
  // Each directory is listed by a task of its own, which hands each kept
  // file to a task of its own; records are tagged with the file's id and put
  // in walk order after.
  using Tagged = std::vector<std::pair<std::size_t, ScannedFileResult>>;
  tbb::enumerable_thread_specific<Tagged> finished;
  std::atomic<bool> stop{false};
  FileScans scans(control, &patterns, stop, [&finished](std::size_t id, ScannedFileResult record) {
    finished.local().emplace_back(id, std::move(record));
  });
  tbb::task_group* current_group = nullptr;  // set before the walk starts
  TreeWalk walk(root, options, [&](const std::string& path, std::size_t id) {
    if (stop.load(std::memory_order_relaxed)) return;
    tbb::task_group* group = current_group;
    group->run([&scans, group, path, id] { scans.read(*group, path, path_text(path), id); });
  });
  const bool completed = run_job_on_pool(
      [&](tbb::task_group_context& context) {
        tbb::task_group group(context);
        current_group = &group;
        walk.run(&group);
        group.wait();
      },
      stop, control.keep_going);
  if (!completed) return std::nullopt;
  SelectedScan out;
  out.selection = walk.finish();
  out.records.resize(out.selection.files.size());
  std::vector<std::size_t> index_of(out.selection.files.size());
  for (std::size_t i = 0; i < out.selection.ids.size(); ++i) index_of[out.selection.ids[i]] = i;
  for (Tagged& records : finished) {
    for (auto& [id, record] : records) out.records[index_of[id]] = std::move(record);
  }
  return out;
}

std::optional<DirectoryScanner::SelectedScan> DirectoryScanner::select(
    const std::string& root, const SelectOptions& options, const PatternSet* patterns,
    const ScanControl& control) {
  if (patterns == nullptr) return SelectedScan{select_tree(root, options), {}};
  return select_and_scan(root, options, *patterns, control);
}

}  // namespace tarvex::scanner
