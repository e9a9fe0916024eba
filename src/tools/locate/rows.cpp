#include "tools/locate/rows.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "matcher/near/iupac.h"

namespace locate {

namespace {

constexpr std::uint64_t NO_BOUND = std::numeric_limits<std::uint64_t>::max();

bool holds_u(std::string_view bytes) {
  return std::memchr(bytes.data(), 'U', bytes.size()) != nullptr ||
         std::memchr(bytes.data(), 'u', bytes.size()) != nullptr;
}

char as_searched(char c, bool as_dna, bool fold_case) {
  if (as_dna && c == 'U') c = 'T';
  if (as_dna && c == 'u') c = 't';
  if (fold_case && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c;
}

// The bytes of a window that do not match a pair's, by the rules of the
// search: with -i both folded (the pair's already are), with -d through
// the IUPAC codes, and on the minus strand a U read as T.
std::uint32_t count_mismatches(std::string_view window, std::string_view bases,
                               bool as_dna, const row_options& options) {
  std::uint32_t count = 0;
  for (std::size_t at = 0; at < bases.size(); ++at) {
    const char byte = as_searched(window[at], as_dna, options.fold_case);
    if (!matcher::internal::near_bytes_match(bases[at], byte,
                                             options.degenerate)) {
      ++count;
    }
  }
  return count;
}

// Whether a pair has a row at this window, and its mismatches. The set
// found the window by the pair's pattern: counting is needed only for the
// mismatches column, or where the pattern was searched with U as T and the
// plus strand's rule (byte for byte) may differ.
bool keeps_row(const locate_rows& rows, const pair_site& pair,
               std::string_view window, std::uint32_t& mismatches) {
  const row_options& options = rows.options;
  const bool recount = pair.recount && (pair.holds_u || holds_u(window));
  mismatches = 0;
  if (options.max_mismatches == 0 && !recount) return true;
  const bool as_dna = rows.plan->rna_as_dna && pair.minus;
  mismatches = count_mismatches(window, pair.compared, as_dna, options);
  return mismatches <= options.max_mismatches;
}

void write_reverse_complement(locate_rows& rows, std::string_view window) {
  rows.scratch.assign(window.rbegin(), window.rend());
  for (char& base : rows.scratch) base = seq::complement(base);
  seq::write_text(*rows.out, rows.scratch);
}

void write_row(locate_rows& rows, const held_row& row) {
  seq::tool_output& out = *rows.out;
  const pair_site& pair = rows.plan->pairs[row.pair];
  const std::size_t length = pair.bases.size();
  const bool bed = rows.options.format == row_format::bed;
  seq::write_text(out, rows.record_id);
  seq::write_text(out, rows.before_numbers[row.pair]);
  seq::write_number(out, row.position + (bed ? 0 : 1));
  seq::write_text(out, "\t");
  seq::write_number(out, row.position + length);
  if (rows.options.format == row_format::tsv) {
    if (!rows.options.hide_matched) {
      seq::write_text(out, "\t");
      const std::string_view window(rows.windows.data() + row.window_at,
                                    length);
      if (pair.minus) {
        write_reverse_complement(rows, window);
      } else {
        seq::write_text(out, window);
      }
    }
    if (rows.options.scored) {
      seq::write_text(out, "\t");
      seq::write_number(out, row.mismatches);
    }
    seq::write_text(out, "\n");
    return;
  }
  // BED's and GTF's score: the mismatches with -m, else 0.
  seq::write_text(out, rows.before_score[row.pair]);
  seq::write_number(out, row.mismatches);
  seq::write_text(out, rows.after_numbers[row.pair]);
}

bool row_before(const held_row& a, const held_row& b) {
  return a.position != b.position ? a.position < b.position : a.pair < b.pair;
}

// Keeps the windows of the rows still held, and nothing more.
void compact_windows(locate_rows& rows) {
  if (rows.held.empty() || !rows.keep_windows) {
    rows.windows.clear();
    return;
  }
  std::string kept;
  std::size_t last = std::string::npos;
  std::size_t moved = 0;
  for (held_row& row : rows.held) {
    if (row.window_at != last) {
      last = row.window_at;
      moved = kept.size();
      const std::size_t length = rows.plan->pairs[row.pair].bases.size();
      kept.append(rows.windows, row.window_at, length);
    }
    row.window_at = moved;
  }
  rows.windows.swap(kept);
}

// Writes the held rows that start before `bound`, in the rows' order. The
// rows are held by position already; those of one position, by pattern.
bool write_before(locate_rows& rows, std::uint64_t bound) {
  std::vector<held_row>& held = rows.held;
  std::size_t count = 0;
  while (count < held.size() && held[count].position < bound) ++count;
  if (count == 0) return rows.out->error.empty();
  const auto end = held.begin() + static_cast<std::ptrdiff_t>(count);
  if (!std::is_sorted(held.begin(), end, row_before)) {
    std::sort(held.begin(), end, row_before);
  }
  for (auto row = held.begin(); row != end; ++row) write_row(rows, *row);
  held.erase(held.begin(), end);
  compact_windows(rows);
  return rows.out->error.empty();
}

// Holds the rows of one hit of a pattern at `position`.
void hold_rows(locate_rows& rows, std::uint64_t position, std::uint32_t pattern,
               std::string_view window) {
  const search_plan& plan = *rows.plan;
  const std::size_t at = rows.windows.size();
  bool stored = false;
  for (std::uint32_t k = plan.pair_from[pattern];
       k < plan.pair_from[pattern + 1]; ++k) {
    const std::uint32_t pair = plan.pattern_pairs[k];
    std::uint32_t mismatches = 0;
    if (!keeps_row(rows, plan.pairs[pair], window, mismatches)) continue;
    if (!stored && rows.keep_windows) {
      rows.windows.append(window);
      stored = true;
    }
    rows.held.push_back({position, pair, mismatches, at});
  }
}

// Rows that start before this bound are final: a hit across the origin
// starts in the record's last `reach` bytes.
std::uint64_t final_before(const locate_rows& rows, std::uint64_t position) {
  if (!rows.options.circular) return position;
  const std::uint64_t settled =
      rows.seen_end > rows.reach ? rows.seen_end - rows.reach : 0;
  return std::min(position, settled);
}

void keep_ends(locate_rows& rows, std::string_view bytes) {
  const std::size_t reach = rows.reach;
  if (rows.head.size() < reach) {
    rows.head.append(bytes.substr(0, reach - rows.head.size()));
  }
  if (bytes.size() >= reach) {
    rows.tail.assign(bytes.substr(bytes.size() - reach));
  } else {
    rows.tail.append(bytes);
    if (rows.tail.size() > reach) rows.tail.erase(0, rows.tail.size() - reach);
  }
}

// The hits across a circular record's origin: those of its last bytes
// joined to its first (the whole record twice, when it is shorter than
// `reach`) that start in the first part and end in the second.
void hold_across_origin(locate_rows& rows, std::uint64_t length) {
  const std::size_t joint =
      static_cast<std::size_t>(std::min<std::uint64_t>(rows.reach, length));
  if (joint == 0) return;
  const std::string junction =
      rows.tail.substr(rows.tail.size() - joint) + rows.head.substr(0, joint);
  std::string searched = junction;
  for (char& c : searched) {
    c = as_searched(c, rows.plan->rna_as_dna, rows.options.fold_case);
  }
  std::vector<matcher::text_hit> across;
  matcher::text_stream stream = matcher::begin_stream(*rows.set, across);
  matcher::search_across(stream, searched, across);
  matcher::block_hits inside;
  matcher::find_in_block(*rows.set, searched, inside);
  matcher::for_each(inside, [&](const matcher::block_hit& hit) {
    const std::size_t size = rows.plan->patterns[hit.pattern].size();
    if (hit.window >= joint || hit.window + size <= joint) return;
    hold_rows(rows, length - joint + hit.window, hit.pattern,
              std::string_view(junction).substr(hit.window, size));
  });
}

}  // namespace

std::string header_line(const row_options& options) {
  if (options.format != row_format::tsv) return "";
  std::string line = "seqID\tpatternName\tpattern\tstrand\tstart\tend";
  if (!options.hide_matched) line += "\tmatched";
  if (options.scored) line += "\tmismatches";
  return line + "\n";
}

locate_rows make_rows(const search_plan& plan, const std::vector<motif>& motifs,
                      const matcher::pattern_set& set,
                      const row_options& options, seq::tool_output& out) {
  locate_rows rows;
  rows.plan = &plan;
  rows.set = &set;
  rows.options = options;
  rows.out = &out;
  rows.reach = set.longest > 0 ? set.longest - 1 : 0;
  rows.keep_windows =
      options.format == row_format::tsv && !options.hide_matched;
  for (const pair_site& pair : plan.pairs) {
    const motif& named = motifs[pair.motif];
    const std::string strand = pair.minus ? "-" : "+";
    switch (options.format) {
      case row_format::tsv:
        rows.before_numbers.push_back("\t" + named.name + "\t" + named.bases +
                                      "\t" + strand + "\t");
        rows.before_score.emplace_back();
        rows.after_numbers.emplace_back();
        break;
      case row_format::bed:
        rows.before_numbers.emplace_back("\t");
        rows.before_score.push_back("\t" + named.name + "\t");
        rows.after_numbers.push_back("\t" + strand + "\n");
        break;
      case row_format::gtf:
        rows.before_numbers.emplace_back("\trkfind\tlocation\t");
        rows.before_score.emplace_back("\t");
        rows.after_numbers.push_back("\t" + strand + "\t.\tgene_id \"" +
                                     named.name + "\"; \n");
        break;
    }
  }
  return rows;
}

seq::record_sink rows_sink(locate_rows& rows) {
  seq::record_sink sink;
  sink.begin_record = [&rows](const seq::fasta_record& record) {
    rows.record_id = record.id;
    rows.head.clear();
    rows.tail.clear();
    rows.seen_end = 0;
    return rows.out->error.empty();
  };
  if (rows.options.circular) {
    sink.sequence = [&rows](std::string_view bytes, std::uint64_t offset) {
      keep_ends(rows, bytes);
      rows.seen_end = offset + bytes.size();
      return true;
    };
  }
  sink.hit = [&rows](const seq::record_hit& hit, std::string_view window) {
    if (!write_before(rows, final_before(rows, hit.position))) return false;
    hold_rows(rows, hit.position, hit.pattern, window);
    return true;
  };
  sink.end_record = [&rows](const seq::fasta_record&, std::uint64_t length) {
    if (rows.options.circular) hold_across_origin(rows, length);
    return write_before(rows, NO_BOUND);
  };
  return sink;
}

}  // namespace locate
