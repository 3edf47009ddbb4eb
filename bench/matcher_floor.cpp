// The floor for the batch benchmark: Vectorscan alone, through its public
// API, on the same payloads. The five gate patterns are compiled as one
// database (UTF-8, Unicode properties, one report per pattern), and every
// payload is scanned once, by THREADS threads each with its own scratch
// space over an equal share of the rows. Nothing is checked, decided or
// written: this is what the matching costs. Prints the best of ROUNDS runs,
// in seconds.
//
//   matcher_floor PATTERNS_FILE PAYLOADS_FILE ROW_BYTES THREADS [ROUNDS]
//   (PATTERNS_FILE: one pattern per line; PAYLOADS_FILE: rows laid end to end)
#include <hs/hs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void*) { return 0; }

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: matcher_floor PATTERNS_FILE PAYLOADS_FILE ROW_BYTES THREADS [ROUNDS]\n");
    return 2;
  }
  std::vector<std::string> patterns;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) patterns.push_back(line);
    }
  }
  const std::string payloads = read_all(argv[2]);
  const std::size_t row = std::strtoull(argv[3], nullptr, 10);
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
  if (row == 0 || threads == 0 || patterns.empty()) return 2;

  std::vector<const char*> expressions;
  std::vector<unsigned> flags, ids;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    expressions.push_back(patterns[i].c_str());
    flags.push_back(HS_FLAG_UTF8 | HS_FLAG_UCP | HS_FLAG_SINGLEMATCH);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr, &db,
                       &error) != HS_SUCCESS) {
    std::fprintf(stderr, "matcher_floor: %s\n", error->message);
    return 1;
  }
  std::vector<hs_scratch_t*> scratch(threads, nullptr);
  for (auto& s : scratch) {
    if (hs_alloc_scratch(db, &s) != HS_SUCCESS) return 1;
  }

  const std::size_t rows = payloads.size() / row;
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::size_t first = rows * t / threads, last = rows * (t + 1) / threads;
        for (std::size_t i = first; i < last; ++i) {
          hs_scan(db, payloads.data() + i * row, static_cast<unsigned>(row), 0, scratch[t],
                  on_match, nullptr);
        }
      });
    }
    for (auto& w : workers) w.join();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%.6f\n", best);
  for (auto* s : scratch) hs_free_scratch(s);
  hs_free_database(db);
  return 0;
}
