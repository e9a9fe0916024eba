// Throughput of the search kernels, next to the serial reference and two
// standard-library baselines, over texts of different kinds and pattern
// lengths. Built with -DBUILD_BENCHMARKS=ON; never run by ctest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"
#include "matcher/matcher_set.h"

namespace {

using matcher::position_list;

constexpr std::size_t TEXT_BYTES = std::size_t{64} << 20;

enum text_kind { DNA, ENGLISH, ALL_BYTES, SAME_BYTE };

// English-like: words of lower-case letters drawn from a small vocabulary.
std::string english_text(std::mt19937_64& random, std::size_t n) {
  static const char* const words[] = {
      "the",     "of",     "and",     "a",    "to",   "in",   "is",
      "you",     "that",   "it",      "he",   "was",  "for",  "on",
      "are",     "as",     "with",    "his",  "they", "hash", "window",
      "rolling", "search", "pattern", "text", "byte"};
  std::string text;
  text.reserve(n + 16);
  while (text.size() < n) {
    text += words[random() % (sizeof words / sizeof words[0])];
    text += random() % 12 == 0 ? ". " : " ";
  }
  text.resize(n);
  return text;
}

const std::string& text_of(text_kind kind) {
  static std::string texts[4];
  std::string& text = texts[kind];
  if (!text.empty()) return text;
  std::mt19937_64 random(42);
  if (kind == ENGLISH) {
    text = english_text(random, TEXT_BYTES);
  } else {
    text.resize(TEXT_BYTES);
    for (char& c : text) {
      c = kind == DNA         ? "ACGT"[random() % 4]
          : kind == ALL_BYTES ? static_cast<char>(random())
                              : 'a';
    }
  }
  return text;
}

// Sparse hits: a pattern that occurs a few times (planted copies of a random
// piece, so each case still finds something); dense: the same-byte text,
// where every window matches.
std::string pattern_for(text_kind kind, std::size_t m) {
  if (kind == SAME_BYTE) return std::string(m, 'a');
  const std::string& text = text_of(kind);
  std::mt19937_64 random(m);
  if (kind == ENGLISH) return english_text(random, m);
  std::string pattern(m, '\0');
  for (char& c : pattern)
    c = kind == DNA ? "ACGT"[random() % 4] : static_cast<char>(random());
  (void)text;
  return pattern;
}

template <typename Search>
void run_case(benchmark::State& state, text_kind kind, Search search) {
  const std::string& text = text_of(kind);
  const std::string pattern =
      pattern_for(kind, static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    const position_list positions = search(pattern, text);
    found = positions.size();
    benchmark::DoNotOptimize(positions.data());
  }
  state.counters["hits"] = static_cast<double>(found);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
}

position_list fast_one_thread(std::string_view p, std::string_view t) {
  return matcher::internal::find_occurrences_lanes(
      p, t, matcher::internal::fastest_lane_kernel());
}
position_list portable_one_thread(std::string_view p, std::string_view t) {
  return matcher::internal::find_occurrences_lanes(
      p, t, matcher::internal::lane_kernel::portable);
}
position_list avx2_one_thread(std::string_view p, std::string_view t) {
  using matcher::internal::lane_kernel;
  const lane_kernel kernel =
      matcher::internal::lane_kernel_supported(lane_kernel::avx2)
          ? lane_kernel::avx2
          : lane_kernel::portable;
  return matcher::internal::find_occurrences_lanes(p, t, kernel);
}
position_list reference(std::string_view p, std::string_view t) {
  return matcher::internal::find_occurrences_scalar(p, t);
}
position_list memmem_loop(std::string_view p, std::string_view t) {
  position_list found;
  const char* at = t.data();
  const char* const end = t.data() + t.size();
  while (const void* hit = memmem(at, static_cast<std::size_t>(end - at),
                                  p.data(), p.size())) {
    const char* h = static_cast<const char*>(hit);
    found.push_back(h - t.data());
    at = h + 1;
  }
  return found;
}
position_list string_view_find_loop(std::string_view p, std::string_view t) {
  position_list found;
  for (std::size_t at = t.find(p); at != std::string_view::npos;
       at = t.find(p, at + 1)) {
    found.push_back(static_cast<std::int64_t>(at));
  }
  return found;
}

// Pattern lengths for the kernels and baselines; the slower references run
// at one length only.
void all_lengths(benchmark::internal::Benchmark* bench) {
  for (const int m : {1, 4, 12, 64, 1024}) bench->Arg(m);
  bench->Unit(benchmark::kMillisecond)->UseRealTime();
}
void length_12(benchmark::internal::Benchmark* bench) {
  bench->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();
}

#define SEARCH_CASES(kind)                                                \
  BENCHMARK_CAPTURE(run_case, kind##_fast_1thread, kind, fast_one_thread) \
      ->Apply(all_lengths);                                               \
  BENCHMARK_CAPTURE(run_case, kind##_portable_1thread, kind,              \
                    portable_one_thread)                                  \
      ->Apply(length_12);                                                 \
  BENCHMARK_CAPTURE(run_case, kind##_avx2_1thread, kind, avx2_one_thread) \
      ->Apply(length_12);                                                 \
  BENCHMARK_CAPTURE(run_case, kind##_reference, kind, reference)          \
      ->Apply(length_12);                                                 \
  BENCHMARK_CAPTURE(run_case, kind##_memmem, kind, memmem_loop)           \
      ->Apply(all_lengths);                                               \
  BENCHMARK_CAPTURE(run_case, kind##_string_view_find, kind,              \
                    string_view_find_loop)                                \
      ->Apply(all_lengths);

// The block-by-block search as the program runs it on one thread: blocks of
// 1 MiB, or 8 times the pattern, each copied into a buffer (as a read would),
// then searched inside and across its boundary with the one before. Long
// patterns must not make a block's fixed costs (the chains' start hashes,
// the boundary) dominate.
void run_blocks(benchmark::State& state) {
  const std::string& text = text_of(DNA);
  const auto m = static_cast<std::size_t>(state.range(0));
  const std::string pattern = text.substr(text.size() / 3, m);
  const std::size_t block = std::max(std::size_t{1} << 20, 8 * m);
  const matcher::pattern_set set = matcher::prepare_set({pattern});
  matcher::text_carry carry;
  std::vector<matcher::text_hit> positions;
  matcher::block_hits hits;
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    positions.clear();
    matcher::begin_text(set, carry, positions);
    for (std::size_t at = 0; at < text.size(); at += block) {
      const std::string_view piece = std::string_view(text).substr(at, block);
      matcher::find_across_boundary(set, carry, piece, positions);
      matcher::find_in_block(set, piece, hits);
      matcher::for_each(hits, [&found](const matcher::block_hit&) { ++found; });
    }
    found += positions.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(found);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(run_blocks)
    ->Arg(12)
    ->Arg(1024)
    ->Arg(8192)
    ->Arg(65536)
    ->Arg(65536 + 12)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Many motifs in one pass, as the program runs a batch of queries on one
// file: state.range(0) motifs of 12 to 30 bytes, nine in ten taken from the
// text, searched block by block as run_blocks searches one. Compare with
// run_blocks/12, one motif through the one-pattern kernels.
std::vector<std::string> motifs_for(std::size_t count) {
  const std::string& text = text_of(DNA);
  std::mt19937_64 random(count);
  std::vector<std::string> motifs;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t m = 12 + random() % 19;
    if (k % 10 == 9) {
      std::string motif(m, 'A');
      for (char& c : motif) c = "ACGT"[random() % 4];
      motifs.push_back(motif);
    } else {
      motifs.push_back(text.substr(random() % (text.size() - m), m));
    }
  }
  return motifs;
}

using set_block_search = void (*)(const matcher::pattern_set&, std::string_view,
                                  std::vector<matcher::block_hit>&);

void avx2_set_block(const matcher::pattern_set& set, std::string_view block,
                    std::vector<matcher::block_hit>& hits) {
  using matcher::internal::lane_kernel;
  const lane_kernel kernel =
      matcher::internal::lane_kernel_supported(lane_kernel::avx2)
          ? lane_kernel::avx2
          : lane_kernel::portable;
  matcher::internal::find_set_in_block_lanes(set, block, kernel, hits);
}

// The set search as a pass runs it, its hits listed.
void fastest_set_block(const matcher::pattern_set& set, std::string_view block,
                       std::vector<matcher::block_hit>& hits) {
  matcher::internal::scan_set_block(
      set, block, matcher::internal::path_for(block.size()), hits);
}

void portable_set_block(const matcher::pattern_set& set, std::string_view block,
                        std::vector<matcher::block_hit>& hits) {
  matcher::internal::find_set_in_block_lanes(
      set, block, matcher::internal::lane_kernel::portable, hits);
}

// The dense set: every window matches one of the letters, a quarter "AC".
std::vector<std::string> dense_set() { return {"A", "C", "G", "T", "AC"}; }

void run_set_blocks(benchmark::State& state, set_block_search search,
                    bool dense) {
  const std::string& text = text_of(DNA);
  const std::vector<std::string> motifs =
      dense ? dense_set()
            : motifs_for(static_cast<std::size_t>(state.range(0)));
  const matcher::pattern_set set =
      matcher::prepare_set({motifs.begin(), motifs.end()});
  constexpr std::size_t block = std::size_t{1} << 20;
  matcher::text_carry carry;
  std::vector<matcher::text_hit> across;
  std::vector<matcher::block_hit> inside;
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    across.clear();
    matcher::begin_text(set, carry, across);
    for (std::size_t at = 0; at < text.size(); at += block) {
      const std::string_view piece = std::string_view(text).substr(at, block);
      matcher::find_across_boundary(set, carry, piece, across);
      search(set, piece, inside);
      found += inside.size();
    }
    found += across.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(found);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
}
void motif_counts(benchmark::internal::Benchmark* bench) {
  for (const int count : {1, 10, 100, 1000}) bench->Arg(count);
  bench->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_CAPTURE(run_set_blocks, fastest, fastest_set_block, false)
    ->Apply(motif_counts);
BENCHMARK_CAPTURE(run_set_blocks, avx2, avx2_set_block, false)
    ->Apply(motif_counts);
BENCHMARK_CAPTURE(run_set_blocks, portable, portable_set_block, false)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(run_set_blocks, dense, fastest_set_block, true)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

SEARCH_CASES(DNA)
SEARCH_CASES(ENGLISH)
SEARCH_CASES(ALL_BYTES)
SEARCH_CASES(SAME_BYTE)

}  // namespace

BENCHMARK_MAIN();
