// rkfind-offtarget's input, Cas-OFFinder's: the genome line (a FASTA file or
// a folder of them), the pattern line and the guides' query lines, every line
// checked, and what each guide asks of a site.
//
//   genome.fa                      the genome: the whole line, spaces kept
//   NNNNNNNNNNNNNNNNNNNNNGG        the pattern, IUPAC letters
//   GGCCGACCTGTCGCTGACGCNNN 5 g1   QUERY MAX_MISMATCHES [ID]
#ifndef RKFIND_TOOLS_OFFTARGET_INPUT_H
#define RKFIND_TOOLS_OFFTARGET_INPUT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace offtarget {

// A base's bit in a position's set: A 1, C 2, G 4, T 8 (U is T).
// The bits of the bases an upper-case IUPAC letter stands for; 0 for a byte
// that is no IUPAC letter.
std::uint8_t letter_bits(char letter);

// A query line, and what the rule asks of a site read in the guide's
// orientation: at each position, `fixed_sets` the bases the pattern's letter
// (other than N) accepts, which must match; `counted_sets` the bases of the
// query's letter (other than N), a mismatch when missed; 0 where the pattern
// (or the query) has N.
struct guide {
  std::string query;        // as given
  std::string upper_query;  // as the rows write it
  std::uint64_t most = 0;
  std::optional<std::string> name;
  std::vector<std::uint8_t> fixed_sets;
  std::vector<std::uint8_t> counted_sets;
};

struct offtarget_input {
  std::string genome;   // the genome line, spaces and tabs around it cut
  std::string pattern;  // upper case
  std::vector<guide> guides;
};

// The input read from `data`; `given` names it in messages. Returns the
// refusal's reason in `error` (and an empty input) when a line is wrong.
offtarget_input parse_input(std::string_view data, const std::string& given,
                            std::string& error);

// A guide for the pattern (upper case, of the query's length).
guide make_guide(std::string query, std::uint64_t most,
                 std::optional<std::string> name, std::string_view pattern);

// The ASCII upper case of `text`.
std::string upper(std::string_view text);

}  // namespace offtarget

#endif  // RKFIND_TOOLS_OFFTARGET_INPUT_H
