// rkfind-amplicon's parts alone: the mismatches of a site, the plan of the
// searches made from primer pairs, the store of a record's bytes that moves
// the older ones to a file, and the order of bytes and hits from the search
// that it relies on (the program end to end is amplicon_test.py's).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "matcher/matcher.h"
#include "seq/fasta.h"
#include "seq/mismatch_count.h"
#include "seq/record_search.h"
#include "tools/amplicon/primers.h"
#include "tools/amplicon/sequence_store.h"

namespace {

struct mismatch_case {
  const char* window;
  const char* pattern;
  bool iupac;
  bool fold_case;
  std::size_t expected;
};

TEST(MismatchCount, FollowsTheMatchersRules) {
  const mismatch_case cases[] = {
      // Plain bytes.
      {"ACGT", "ACGT", false, false, 0},
      {"ACGA", "ACGT", false, false, 1},
      {"TGCA", "ACGT", false, false, 4},
      {"", "", false, false, 0},
      {"\xff\x00X", "\xff\x01X", false, false, 1},
      // Case: folded only with -i.
      {"acgt", "ACGT", false, false, 4},
      {"acgt", "ACGT", false, true, 0},
      {"ACGT", "acgT", false, true, 0},
      // IUPAC codes: their bases, U as T; a text N matches none of them.
      {"ACGT", "NNNN", true, false, 0},
      {"NNNN", "NNNN", true, false, 4},
      {"NNNN", "NNNN", false, false, 0},
      {"ACGT", "RYSW", true, false, 0},
      {"GTCA", "RYSW", true, false, 0},
      {"CAAG", "RYSW", true, false, 4},
      {"GAGA", "KMBD", true, false, 0},
      {"ACTG", "KMBD", true, false, 1},
      {"ACTG", "HVDB", true, false, 0},
      {"GTAA", "HVDB", true, false, 3},
      {"AUGC", "ATGC", true, false, 0},
      {"ATGC", "AUGC", true, false, 0},
      {"AUGC", "ATGC", false, false, 1},
      // Lower-case codes are codes only with -i; lower-case text matches a
      // code only with -i.
      {"A", "r", true, false, 1},
      {"A", "r", true, true, 0},
      {"a", "N", true, false, 1},
      {"a", "N", true, true, 0},
      {"u", "T", true, true, 0},
      // Bytes that are no code match themselves only.
      {"X-", "X-", true, false, 0},
      {"A-", "AN", true, false, 1},
  };
  for (const mismatch_case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " / " + c.pattern);
    const std::string window =
        c.window[0] == '\xff' ? std::string("\xff\x00X", 3) : std::string(c.window);
    const std::string pattern =
        c.pattern[0] == '\xff' ? std::string("\xff\x01X", 3) : std::string(c.pattern);
    EXPECT_EQ(seq::count_mismatches(window, pattern, {c.iupac, c.fold_case}), c.expected);
  }
}

using amplicon::site_role;

std::vector<std::vector<std::pair<std::uint32_t, bool>>> roles_of(
    const amplicon::search_plan& plan) {
  std::vector<std::vector<std::pair<std::uint32_t, bool>>> roles;
  for (const std::vector<site_role>& pattern : plan.roles) {
    roles.emplace_back();
    for (const site_role& role : pattern) {
      roles.back().emplace_back(role.key, role.second);
    }
  }
  return roles;
}

TEST(PrimerPlan, SearchesEachPatternOnceWithEveryRole) {
  using roles = std::vector<std::vector<std::pair<std::uint32_t, bool>>>;
  // ACGT is its own reverse complement: one search, a first site on + and
  // a second site on -.
  const amplicon::search_plan plan =
      amplicon::plan_searches({{"p", "ACGT", "TTGA", false}}, true, false);
  EXPECT_EQ(plan.patterns, (std::vector<std::string>{"ACGT", "TCAA", "TTGA"}));
  EXPECT_EQ(roles_of(plan), (roles{{{0, false}, {1, true}}, {{0, true}}, {{1, false}}}));
  EXPECT_EQ(plan.first_length, (std::vector<std::uint32_t>{4, 4}));

  // -P: the plus strand only.
  const amplicon::search_plan plus =
      amplicon::plan_searches({{"p", "ACGTT", "TTG", false}}, false, false);
  EXPECT_EQ(plus.patterns, (std::vector<std::string>{"ACGTT", "CAA"}));
  EXPECT_EQ(plus.first_length, (std::vector<std::uint32_t>{5, 3}));
  EXPECT_EQ(plus.second_length, (std::vector<std::uint32_t>{3, 5}));

  // A single primer is on both ends of the plus strand only; with -i, the
  // same letters of another case are one search, kept as first given.
  const amplicon::search_plan single = amplicon::plan_searches(
      {{"s", "aacc", "aacc", true}, {"t", "GGTT", "AACC", false}}, true, true);
  EXPECT_EQ(single.patterns, (std::vector<std::string>{"aacc", "ggtt"}));
  EXPECT_EQ(single.searched, (std::vector<std::string>{"AACC", "GGTT"}));
  // GGTT, AACC's reverse complement, is ggtt's search; AACC, GGTT's, is
  // aacc's.
  EXPECT_EQ(roles_of(single),
            (roles{{{0, false}, {3, false}, {3, true}}, {{0, true}, {2, false}, {2, true}}}));
  // Without -i they are told apart.
  EXPECT_EQ(amplicon::plan_searches({{"s", "aacc", "aacc", true}, {"t", "GGTT", "AACC", false}},
                                    true, false)
                .patterns.size(),
            4u);
}

// A record's bytes as the store should give them back: all appended, from
// the first still needed on.
struct plain_record {
  std::string bytes;
  std::uint64_t kept = 0;
};

// One random step on both: bytes appended, older ones forgotten, or a
// range read back and compared.
void random_step(amplicon::sequence_store& store, plain_record& plain, std::mt19937& random) {
  const unsigned what = random() % 4;
  if (what < 2) {
    std::string bytes(random() % 9, ' ');
    for (char& c : bytes) c = static_cast<char>('A' + random() % 26);
    amplicon::append_bytes(store, bytes);
    plain.bytes += bytes;
    return;
  }
  const std::uint64_t size = plain.bytes.size();
  if (what == 2) {
    plain.kept += random() % (size - plain.kept + 1) / 4;
    amplicon::forget_before(store, plain.kept);
    return;
  }
  const std::uint64_t from = plain.kept + random() % (size - plain.kept + 1);
  const std::uint64_t to = from + random() % (size - from + 1);
  std::string piece;
  amplicon::read_bytes(store, from, to, piece);
  ASSERT_EQ(piece, plain.bytes.substr(from, to - from))
      << "bytes " << from << " to " << to << " of " << size;
}

// A record of random steps through a store holding `held` bytes in memory.
void check_record(amplicon::sequence_store& store, std::uint64_t held, std::mt19937& random) {
  amplicon::clear_store(store);
  plain_record plain;
  for (int step = 0; step < 400 && !testing::Test::HasFatalFailure(); ++step) {
    random_step(store, plain, random);
  }
  EXPECT_EQ(store.end, plain.bytes.size());
  EXPECT_LE(store.held.size(), std::max<std::uint64_t>(held, 8));
}

TEST(SequenceStore, ReadsBackWhatItHoldsInMemoryOrInItsFile) {
  std::mt19937 random(34);
  for (std::uint64_t held : {1, 2, 3, 8, 64, 1 << 20}) {
    SCOPED_TRACE(held);
    amplicon::sequence_store store;
    store.held_bytes = held;
    for (int record = 0; record < 3; ++record) {
      check_record(store, held, random);
    }
    // Small bounds sent bytes to the file; the largest never did.
    EXPECT_EQ(store.fd >= 0, held < 1000);
    amplicon::close_store(store);
  }
}

// The program drops the bytes before offset - longest when the search hands
// on the bytes at `offset`: every hit that begins there or before must have
// come already. Checked against the hits of a naive search, with blocks of
// every size from 1 byte.
std::string write_fasta(const std::string& content) {
  char name[] = "/tmp/amplicon_parts_test_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return name;
}

std::vector<std::uint64_t> naive_starts(const std::string& text,
                                        const std::vector<std::string>& patterns) {
  std::vector<std::uint64_t> starts;
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const std::string& pattern : patterns) {
      if (text.compare(at, pattern.size(), pattern) == 0) starts.push_back(at);
    }
  }
  return starts;
}

struct hand_on_order {
  std::size_t seen = 0;  // hits handed on
  std::size_t late = 0;  // blocks handed on before a hit they may not end
};

hand_on_order search_in_blocks(const std::string& name, const matcher::pattern_set& set,
                               const std::vector<std::uint64_t>& expected, std::size_t block) {
  std::string error;
  seq::fasta_reader reader = seq::open_fasta(name, error);
  seq::record_search_settings settings;
  settings.block_bytes = block;
  hand_on_order order;
  seq::record_sink sink;
  sink.hit = [&](const seq::record_hit&, std::string_view) {
    ++order.seen;
    return true;
  };
  sink.sequence = [&](std::string_view, std::uint64_t offset) {
    const auto due = static_cast<std::size_t>(
        std::count_if(expected.begin(), expected.end(),
                      [&](std::uint64_t start) { return start + set.longest <= offset; }));
    if (order.seen < due) ++order.late;
    return true;
  };
  EXPECT_EQ(seq::search_records(reader, set, settings, sink), seq::search_status::done);
  return order;
}

TEST(RecordSearch, HandsOnTheBytesAfterTheHitsBeforeThem) {
  std::mt19937 random(7);
  std::string text;
  for (int at = 0; at < 300; ++at) text += "AC"[random() % 2];
  const std::vector<std::string> patterns = {"ACA", "CCACC", "A", "CACAACC"};
  const std::vector<std::uint64_t> expected = naive_starts(text, patterns);
  const std::string name = write_fasta(">r\n" + text + "\n");
  const matcher::pattern_set set =
      matcher::prepare_set(std::vector<std::string_view>(patterns.begin(), patterns.end()));
  for (std::size_t block = 1; block <= 12; ++block) {
    SCOPED_TRACE(block);
    const hand_on_order order = search_in_blocks(name, set, expected, block);
    EXPECT_EQ(order.seen, expected.size());
    EXPECT_EQ(order.late, 0u);
  }
  std::remove(name.c_str());
}

}  // namespace
