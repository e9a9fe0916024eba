// rkfind-locate's rows: the hits of the pattern set in one record after
// another, turned into rows (TSV, BED6 or GTF) in the order of the output,
// by record, start, motif as given, then strand, and written as they become
// final. With -c, the hits across each record's origin are found in its
// last and first bytes, joined, when it ends.
#ifndef RKFIND_TOOLS_LOCATE_ROWS_H
#define RKFIND_TOOLS_LOCATE_ROWS_H

#include <cstdint>
#include <string>
#include <vector>

#include "matcher/matcher.h"
#include "seq/record_search.h"
#include "seq/tool.h"
#include "tools/locate/motifs.h"

namespace locate {

enum class row_format { tsv, bed, gtf };

struct row_options {
  row_format format = row_format::tsv;
  bool hide_matched = false;  // -M
  bool scored = false;        // -m given: the TSV's mismatches column
  std::uint64_t max_mismatches = 0;
  bool fold_case = false;
  bool degenerate = false;
  bool circular = false;
};

// A row not yet written: its start in the record, its pair, its mismatches,
// and where its window's bytes are held.
struct held_row {
  std::uint64_t position = 0;
  std::uint32_t pair = 0;
  std::uint32_t mismatches = 0;
  std::size_t window_at = 0;
};

struct locate_rows {
  const search_plan* plan = nullptr;
  const matcher::pattern_set* set = nullptr;
  row_options options;
  seq::tool_output* out = nullptr;
  // What each pair's rows hold around their numbers.
  std::vector<std::string> before_numbers;  // before the start
  std::vector<std::string> before_score;    // BED and GTF
  std::vector<std::string> after_numbers;   // after the end or the score
  std::string record_id;
  // Rows of the positions whose rows may not all be known yet: the last
  // hit's, and with -c those near the record's end, where a hit across the
  // origin may start.
  std::vector<held_row> held;
  bool keep_windows = false;  // the TSV's matched column shows them
  std::string windows;
  std::string scratch;
  // With -c: the record's first and last `reach` bytes, and how many have
  // been read.
  std::size_t reach = 0;
  std::string head;
  std::string tail;
  std::uint64_t seen_end = 0;
};

// The header line of the TSV, or nothing for BED and GTF.
std::string header_line(const row_options& options);

locate_rows make_rows(const search_plan& plan, const std::vector<motif>& motifs,
                      const matcher::pattern_set& set,
                      const row_options& options, seq::tool_output& out);

// The sink of search_records that writes the rows; each call returns false
// once the output has failed.
seq::record_sink rows_sink(locate_rows& rows);

}  // namespace locate

#endif  // RKFIND_TOOLS_LOCATE_ROWS_H
