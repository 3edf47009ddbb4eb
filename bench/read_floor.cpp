// The floor for the scanner benchmark: read every file of a list in
// parallel, with the same kind of reads and per-worker buffers as the scans,
// doing nothing with the bytes but summing them. Prints the median wall time
// of `rounds` runs in seconds and the bytes read.
//
//   read_floor LIST_FILE [ROUNDS]   (LIST_FILE: one path per line)
#include <fcntl.h>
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
  std::vector<double> times;
  unsigned long long bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<unsigned long long> total{0};
    const auto start = std::chrono::steady_clock::now();
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      char* buffer = buffers.local().get();
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      unsigned long long sum = 0;
      for (ssize_t n; (n = ::read(fd, buffer, kBuffer)) > 0;) {
        sum += static_cast<unsigned long long>(n);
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
