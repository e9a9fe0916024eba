#include "tools/locate/motifs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "seq/tool.h"

namespace locate {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// ASCII whitespace off both ends, as Python's bytes.strip() takes it.
std::string_view strip(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  return line;
}

// A file's lines, split at a line feed, a carriage return, or both together.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\n' && text[at] != '\r') continue;
    lines.push_back(text.substr(start, at - start));
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    start = at + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The length of the UTF-8 character at `at`, or 0 where none starts.
std::size_t utf8_length(std::string_view bytes, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6 && lead >= 0xc2) length = 2;
  if ((lead >> 4) == 0xe) length = 3;
  if ((lead >> 3) == 0x1e && lead <= 0xf4) length = 4;
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= bytes.size() ||
        (static_cast<unsigned char>(bytes[at + k]) >> 6) != 0x2) {
      return 0;
    }
  }
  return length;
}

// A name in a message: bytes that are no UTF-8 shown as U+FFFD.
std::string printable(std::string_view bytes) {
  std::string shown;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = utf8_length(bytes, at);
    if (length == 0) {
      shown += "\xef\xbf\xbd";
      ++at;
      continue;
    }
    shown.append(bytes.substr(at, length));
    at += length;
  }
  return shown;
}

std::string read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  int failure = fd < 0 ? errno : 0;
  char buffer[1 << 16];
  while (failure == 0) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (fd >= 0) ::close(fd);
  if (failure != 0) {
    seq::refuse("cannot read the motif file " + path + ": " +
                std::strerror(failure));
  }
  return text;
}

std::string upper(std::string_view bytes) {
  std::string folded(bytes);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

bool holds(std::string_view bytes, std::string_view any_of) {
  return bytes.find_first_of(any_of) != std::string_view::npos;
}

}  // namespace

void check_motif(std::string_view bases, const std::string& where) {
  if (bases.empty()) seq::refuse("an empty motif (" + where + ")");
  // Every tool of the family reads a motif as one line: a record's text
  // holds no line feed, and a carriage return ending a line is line end.
  if (holds(bases, "\n") || bases.back() == '\r') {
    seq::refuse("a motif holds a line end (" + where + ")");
  }
}

std::vector<motif> read_motif_file(const std::string& path) {
  const std::string text = read_whole_file(path);
  std::vector<std::string_view> lines = split_lines(text);
  bool fasta = false;
  for (std::string_view& line : lines) {
    line = strip(line);
    fasta = fasta || (!line.empty() && line.front() == '>');
  }
  const std::string in_file = "in " + path;
  std::vector<motif> motifs;
  for (std::string_view line : lines) {
    if (!fasta) {
      if (!line.empty())
        motifs.push_back({std::string(line), std::string(line), ""});
    } else if (!line.empty() && line.front() == '>') {
      motifs.push_back({std::string(strip(line.substr(1))), "", ""});
    } else if (!line.empty() && !motifs.empty()) {
      motifs.back().bases.append(line);
    } else if (!line.empty()) {
      seq::refuse("a motif before the first header " + in_file);
    }
  }
  if (motifs.empty()) seq::refuse("no motif in the motif file " + path);
  for (motif& named : motifs) {
    named.where = printable(named.name) + ", " + in_file;
    check_motif(named.bases, named.where);
  }
  return motifs;
}

std::vector<motif> distinct_motifs(const std::vector<motif>& motifs) {
  std::vector<motif> distinct;
  std::unordered_map<std::string, std::size_t> place;
  for (const motif& given : motifs) {
    const auto [found, added] = place.emplace(given.name, distinct.size());
    if (added) {
      distinct.push_back(given);
    } else {
      distinct[found->second].bases = given.bases;
      distinct[found->second].where = given.where;
    }
  }
  return distinct;
}

bool has_minus_strand(std::string_view bases, const search_options& options) {
  return !options.degenerate || options.fold_case || !holds(bases, "u");
}

void check_reverse_complement(const motif& given,
                              const search_options& options) {
  if (given.bases.front() == '\r' && has_minus_strand(given.bases, options)) {
    seq::refuse(
        "a motif starts with a carriage return, which ends its reverse "
        "complement: a line end to the FASTA tools (" +
        given.where + "); -P searches the motif as given only");
  }
}

namespace {

std::vector<pair_site> make_pairs(const std::vector<motif>& motifs,
                                  const search_options& options) {
  std::vector<pair_site> pairs;
  for (std::uint32_t number = 0; number < motifs.size(); ++number) {
    const std::string& bases = motifs[number].bases;
    pairs.push_back({number, false, bases, "", false, false});
    if (options.both_strands && has_minus_strand(bases, options)) {
      // A palindrome's two pairs share a pattern: found once, reported on
      // both strands.
      pairs.push_back(
          {number, true, seq::reverse_complement(bases), "", false, false});
    }
  }
  for (pair_site& pair : pairs) {
    pair.compared = options.fold_case ? upper(pair.bases) : pair.bases;
  }
  return pairs;
}

// The bytes a pair is searched as: U as T when the records are, then folded.
std::string searched_bytes(const pair_site& pair, bool rna_as_dna,
                           bool fold_case) {
  std::string bytes = pair.bases;
  for (char& c : bytes) {
    if (rna_as_dna && c == 'U') c = 'T';
    if (rna_as_dna && c == 'u') c = 't';
  }
  return fold_case ? upper(bytes) : bytes;
}

}  // namespace

search_plan plan_searches(const std::vector<motif>& motifs,
                          const search_options& options) {
  search_plan plan;
  plan.pairs = make_pairs(motifs, options);
  // With -d the codes read a record's U as T already; elsewhere only a
  // minus-strand pattern holding T (or t) can pair with a U.
  for (const pair_site& pair : plan.pairs) {
    plan.rna_as_dna = plan.rna_as_dna || (!options.degenerate && pair.minus &&
                                          holds(pair.bases, "Tt"));
  }
  std::unordered_map<std::string, std::uint32_t> index;
  std::vector<std::uint32_t> pattern_of;
  for (pair_site& pair : plan.pairs) {
    // A plus-strand motif searched with U as T may find windows that hold
    // a T where it holds a U, or a U where it holds a T: each is counted
    // again on the bytes as read. A minus-strand pattern holds no U.
    pair.recount = plan.rna_as_dna && !pair.minus;
    pair.holds_u = holds(pair.bases, "Uu");
    const std::string key =
        searched_bytes(pair, plan.rna_as_dna, options.fold_case);
    const auto [found, added] =
        index.emplace(key, static_cast<std::uint32_t>(plan.patterns.size()));
    if (added) plan.patterns.push_back(key);
    pattern_of.push_back(found->second);
  }
  // The pairs of each pattern, in the pairs' order.
  plan.pair_from.assign(plan.patterns.size() + 1, 0);
  for (std::uint32_t pattern : pattern_of) ++plan.pair_from[pattern + 1];
  for (std::size_t k = 1; k < plan.pair_from.size(); ++k) {
    plan.pair_from[k] += plan.pair_from[k - 1];
  }
  plan.pattern_pairs.resize(plan.pairs.size());
  std::vector<std::uint32_t> next(plan.pair_from.begin(),
                                  plan.pair_from.end() - 1);
  for (std::uint32_t pair = 0; pair < pattern_of.size(); ++pair) {
    plan.pattern_pairs[next[pattern_of[pair]]++] = pair;
  }
  return plan;
}

}  // namespace locate
