// The floor for the scanner benchmark: read every file of a list in
// parallel, with the same kind of reads and per-worker buffers as the scans
// (files over 8 MiB in 8 MiB ranges on different workers, as the scans do),
// doing nothing with the bytes but summing them. Prints the median wall time
// of `rounds` runs in seconds and the bytes read.
//
//   read_floor LIST_FILE [ROUNDS]   (LIST_FILE: one path per line)
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_floor LIST_FILE [ROUNDS]\n");
    return 2;
  }
  std::vector<std::string> files;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) files.push_back(line);
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  constexpr std::size_t kBuffer = 1 << 20;
  tbb::enumerable_thread_specific<std::unique_ptr<char[]>> buffers(
      [] { return std::make_unique<char[]>(kBuffer); });
  // Work items: a whole small file, or one range of a large one.
  struct Item {
    std::size_t file;
    unsigned long long offset, length;  // length 0: the whole file
  };
  constexpr unsigned long long kRange = 8ull << 20;
  std::vector<Item> items;
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st;
    if (::stat(files[i].c_str(), &st) != 0) continue;
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (size <= kRange) {
      items.push_back({i, 0, 0});
    } else {
      for (unsigned long long at = 0; at < size; at += kRange) items.push_back({i, at, std::min(kRange, size - at)});
    }
  }
  std::vector<double> times;
  unsigned long long bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<unsigned long long> total{0};
    const auto start = std::chrono::steady_clock::now();
    tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t k) {
      const Item& item = items[k];
      char* buffer = buffers.local().get();
      const int fd = ::open(files[item.file].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      unsigned long long sum = 0;
      if (item.length == 0) {
        for (ssize_t n; (n = ::read(fd, buffer, kBuffer)) > 0;) sum += static_cast<unsigned long long>(n);
      } else {
        for (unsigned long long at = item.offset; at < item.offset + item.length;) {
          const auto want = static_cast<std::size_t>(std::min<unsigned long long>(kBuffer, item.offset + item.length - at));
          const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(at));
          if (n <= 0) break;
          sum += static_cast<unsigned long long>(n);
          at += static_cast<unsigned long long>(n);
        }
      }
      ::close(fd);
      total += sum;
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.push_back(seconds);
    bytes = total.load();
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f %llu\n", times[times.size() / 2], bytes);
  return 0;
}
