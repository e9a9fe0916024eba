/*
 * Turns the primer options, or the rows of a primer file, into checked primer pairs, and then
 * turns those pairs into the distinct patterns to search for. Both sources pass the same primer
 * check, so planning can rely on non-empty primers without line ends. Planning follows the pairs'
 * order: a pair's position gives its two keys, and the length lists are indexed by those keys.
 * Each pattern carries the list of roles its sites play, so one search can serve several pairs and
 * strands.
 */
#include "tools/amplicon/primers.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "seq/tool.h"

namespace amplicon {

namespace {

std::string upper(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

void check_primer(const std::string& primer, const std::string& where) {
  // The empty check has to come first, since back() and front() below need at least one character.
  if (primer.empty()) seq::refuse("an empty primer (" + where + ")");
  // A record's text holds no line end: such a primer would match nothing.
  if (primer.find('\n') != std::string::npos || primer.back() == '\r') {
    seq::refuse("a motif holds a line end (" + where + ")");
  }
  if (primer.front() == '\r') {
    seq::refuse(
        "a primer starts with a carriage return, which ends its reverse "
        "complement: a line end (" +
        where + ")");
  }
}

// The lines of a file, split as Python's bytes.splitlines splits them: at
// a line feed, a carriage return, or both in that order.
std::vector<std::string> split_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < content.size()) {
    const char c = content[at];
    if (c != '\n' && c != '\r') {
      ++at;
      continue;
    }
    lines.push_back(content.substr(start, at - start));
    // A carriage return and line feed pair is skipped as one line end; otherwise it would add an
    // empty line and shift the line numbers in messages.
    at += (c == '\r' && at + 1 < content.size() && content[at + 1] == '\n') ? 2
                                                                            : 1;
    start = at;
  }
  // Text after the last line end is still a line, but a final line end adds no empty one: "a\nb\n"
  // and "a\nb" both give two lines.
  if (start < content.size()) lines.push_back(content.substr(start));
  return lines;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    // Without a further tab, the huge count made from npos is cut by substr at the line's end. A
    // trailing tab yields an empty last field, which the primer check then refuses.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::string read_primer_file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    seq::refuse("cannot read the primer file " + path + ": " +
                std::strerror(errno));
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    seq::refuse("cannot read the primer file " + path + ": " +
                std::strerror(errno));
  }
  return content.str();
}

// Rows of `name<TAB>forward<TAB>reverse` (the reverse primer may be left
// out); blank lines are skipped.
std::vector<primer_pair> read_primer_file(const std::string& path) {
  const std::vector<std::string> lines =
      split_lines(read_primer_file_text(path));
  std::vector<primer_pair> pairs;
  // Blank lines are counted too, so the number in a message matches the line in the file.
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    const std::string& line = lines[number - 1];
    bool blank = true;
    for (char c : line) blank = blank && is_space(c);
    if (blank) continue;
    const std::string where = path + ", line " + std::to_string(number);
    const std::vector<std::string> fields = split_tabs(line);
    if (fields.size() < 2) seq::refuse("a row with no primer (" + where + ")");
    if (fields.size() > 3) {
      seq::refuse("a row of more than name, forward and reverse primers (" +
                  where + ")");
    }
    // Starts at 1 because field 0 is the name, which is not checked.
    for (std::size_t field = 1; field < fields.size(); ++field) {
      check_primer(fields[field], where);
    }
    const bool single = fields.size() == 2;
    pairs.push_back(
        {fields[0], fields[1], single ? fields[1] : fields[2], single});
  }
  if (pairs.empty()) seq::refuse("no primer pair in the primer file " + path);
  return pairs;
}

}  // namespace

std::vector<primer_pair> given_pairs(const std::optional<std::string>& forward,
                                     const std::optional<std::string>& reverse,
                                     const std::optional<std::string>& file) {
  if (file) {
    if (forward || reverse) seq::refuse("-p and -F/-R: give one or the other");
    return read_primer_file(*file);
  }
  if (!forward) seq::refuse("no primer: give -F FWD [-R REV] or -p PRIMERS");
  check_primer(*forward, "-F");
  if (!reverse) return {{*forward, *forward, *forward, true}};
  check_primer(*reverse, "-R");
  return {{*forward + "-" + *reverse, *forward, *reverse, false}};
}

search_plan plan_searches(const std::vector<primer_pair>& pairs,
                          bool both_strands, bool fold_case) {
  search_plan plan;
  std::map<std::string, std::size_t> index;  // searched: pattern number
  auto add = [&](const std::string& pattern, site_role role) {
    const std::string searched = fold_case ? upper(pattern) : pattern;
    // The size is read before the push below, so a new pattern gets the index it is about to
    // occupy; for a repeat, found points to the earlier number.
    auto [found, added] = index.try_emplace(searched, plan.patterns.size());
    if (added) {
      plan.patterns.push_back(pattern);
      plan.searched.push_back(searched);
      plan.roles.emplace_back();
    }
    // One pattern can hold both roles of a key: a single primer ACGT is its own reverse
    // complement, so its pattern gets a first and a second role for key 0.
    plan.roles[found->second].push_back(role);
  };
  for (std::size_t number = 0; number < pairs.size(); ++number) {
    const primer_pair& pair = pairs[number];
    const auto forward = static_cast<std::uint32_t>(pair.forward.size());
    const auto reverse = static_cast<std::uint32_t>(pair.reverse.size());
    // Both strands' lengths are added even if only + is searched, so that pair n stays at 2n and
    // 2n + 1. Primers of 20 and 22 bases add 20, 22 here and 22, 20 to second_length.
    plan.first_length.insert(plan.first_length.end(), {forward, reverse});
    plan.second_length.insert(plan.second_length.end(), {reverse, forward});
    add(pair.forward, {product_key(number, 0), false});
    add(seq::reverse_complement(pair.reverse), {product_key(number, 0), true});
    // For a single primer, the - strand would add the same two patterns under another key and
    // report each product twice.
    if (both_strands && !pair.single) {
      add(pair.reverse, {product_key(number, 1), false});
      add(seq::reverse_complement(pair.forward),
          {product_key(number, 1), true});
    }
  }
  return plan;
}

}  // namespace amplicon
