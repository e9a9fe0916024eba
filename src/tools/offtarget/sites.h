// rkfind-offtarget's search and sites: the string searched for each guide on
// each strand, and the rows of one FASTA file, each candidate window of the
// search's hits checked against the guide's rule and written in the rows'
// order (record, position, + before -, then the guides' order).
//
// The rule: a window matches a guide, on either strand, when every letter of
// the pattern other than N accepts its base and at most the guide's bound of
// the positions where the pattern has N and the query has not N hold a base
// outside the query's set. Case does not matter and U is T. A genome byte
// other than A, C, G, T is accepted only by N. On - the window's reverse
// complement is read.
#ifndef RKFIND_TOOLS_OFFTARGET_SITES_H
#define RKFIND_TOOLS_OFFTARGET_SITES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "seq/fasta.h"
#include "seq/record_search.h"
#include "seq/tool.h"
#include "tools/offtarget/input.h"

namespace offtarget {

// A guide on a strand that a searched string finds: the window starts
// `offset` bytes before the string's hit (on the plus strand).
struct search_pair {
  std::uint32_t guide = 0;
  std::uint32_t strand = 0;  // 0 for +, 1 for -
  std::uint32_t offset = 0;
};

// The strings searched (distinct, upper case) and the guides on a strand
// that each finds; one mismatch bound for all of them, the largest any
// needs.
struct search_plan {
  std::vector<std::string> strings;
  std::vector<std::vector<search_pair>> pairs;
  std::uint64_t bound = 0;
  std::uint32_t longest_offset = 0;
};

// The plan of the guides' searches; with `only_bound`, of the guides whose
// search needs that bound alone.
search_plan plan_searches(const std::vector<guide>& guides,
                          std::string_view pattern,
                          std::optional<std::uint64_t> only_bound = {});

// The distinct bounds the guides' searches need, in increasing order.
std::vector<std::uint64_t> guide_bounds(const std::vector<guide>& guides,
                                        std::string_view pattern);

// The matcher's set of the plan's strings (which it refers to).
matcher::pattern_set prepare_plan(const search_plan& plan);

// Whether `window` (the pattern's length of genome bytes, plus strand)
// matches the guide on the strand; if so `site` gets the window in the
// guide's orientation, upper case but the missed positions, and `missed`
// their number.
bool check_site(const guide& guide, std::string_view window, bool minus,
                std::string& site, std::uint64_t& missed);

struct row_format {
  bool bed = false;
  // A shard's rows lead with their place in the whole run's order: the
  // file's number, the record's, the position, the strand, the guide's
  // number among all guides (this shard's first one's number here).
  std::optional<std::uint64_t> first_guide;
  std::uint64_t file_number = 0;
};

// Searches the records of one file and writes their rows. Returns how the
// search ended (stopped: the output failed, or the search broke its order,
// `failure` then says so).
seq::search_status search_file(seq::fasta_reader& reader,
                               const matcher::pattern_set& set,
                               const seq::record_search_settings& settings,
                               const offtarget_input& input,
                               const search_plan& plan,
                               const row_format& format, seq::tool_output& out,
                               std::string& failure);

// The plan of a window scanner's hits: pattern strand * guides + guide finds
// that guide on that strand, the window starting at the hit; for the guides
// on a strand that `plan` finds.
search_plan window_plan(const search_plan& plan, std::size_t guide_count);

// search_file with a scanner of the pattern's windows in place of the set,
// its hits read through `windows` (a window_plan).
seq::search_status search_file(seq::fasta_reader& reader,
                               const seq::window_scanner& scanner,
                               const seq::record_search_settings& settings,
                               const offtarget_input& input,
                               const search_plan& windows,
                               const row_format& format, seq::tool_output& out,
                               std::string& failure);

}  // namespace offtarget

#endif  // RKFIND_TOOLS_OFFTARGET_SITES_H
