// The records of a FASTA input searched for a set of patterns, each record
// a text of its own (its sequence, line ends dropped), streamed block by
// block through the matcher, its hits handed on in the record's order as
// they are found: nothing is held but a block and a pattern's length of the
// record before it.
#ifndef RKFIND_SEQ_RECORD_SEARCH_H
#define RKFIND_SEQ_RECORD_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "seq/fasta.h"

namespace seq {

struct record_search_settings {
  // ASCII letters of the record are folded to upper case before the search
  // (the caller folds the patterns); what the sink sees keeps its case.
  bool fold_case = false;
  // U and u of the record are read as T and t before the search (and
  // before fold_case): a tool whose patterns pair a record's U with A as T
  // does translates its patterns likewise and checks the windows it keeps.
  // What the sink sees keeps its bytes.
  bool rna_as_dna = false;
  // Sequence bytes searched per block, and hits listed per part of a block
  // at most; tests make them tiny, so that every seam is crossed.
  std::size_t block_bytes = std::size_t{1} << 20;
  std::size_t block_hits = std::size_t{1} << 18;
  // Threads that search blocks, the calling one included; 0 for one per
  // core.
  unsigned threads = 0;
};

// A hit: where it begins in the record's sequence (0-based), and its
// pattern's index in the set.
struct record_hit {
  std::uint64_t position = 0;
  std::uint32_t pattern = 0;
};

// Where the search goes. Every function may be left empty. Each returns
// false to stop the search (the output failed).
struct record_sink {
  // A record begins.
  std::function<bool(const fasta_record&)> begin_record;
  // The next bytes of the record's sequence, as read (case kept), starting
  // at `offset`; handed on before any hit that ends in them, and after every
  // hit that begins at or before offset - longest (the set's longest
  // pattern), so that a sink knows which of the bytes before it hits can
  // still need.
  std::function<bool(std::string_view bytes, std::uint64_t offset)> sequence;
  // A hit, in the order of position, then pattern; `window` holds its bytes
  // as read (its pattern's length of them).
  std::function<bool(const record_hit&, std::string_view window)> hit;
  // The record ended, its sequence `length` bytes long.
  std::function<bool(const fasta_record&, std::uint64_t length)> end_record;
};

enum class search_status { done, stopped, read_failed };

// Searches every record left in `reader` for the patterns of `set`. Returns
// done when the input was read to its end, stopped when the sink asked to
// stop, read_failed when a read failed (reader.error says why; the hits of
// the bytes read before it were handed on).
search_status search_records(fasta_reader& reader,
                             const matcher::pattern_set& set,
                             const record_search_settings& settings,
                             const record_sink& sink);

// A search of the caller's own, over windows of one length (window >= 1):
// `scan` appends a hit for each window of `bytes` that matches, beginning
// anywhere in [0, bytes.size() - window], positions counted from the start
// of `bytes`, in the order of position, then pattern. The bytes are the
// record's as the settings have them searched (folded, U as T); each block
// comes with the window - 1 bytes before it, so every window is scanned
// once. Called on several threads at once.
struct window_scanner {
  std::size_t window = 1;
  std::function<void(std::string_view bytes, std::vector<record_hit>& hits)>
      scan;
};

// search_records with the caller's scanner in place of the matcher: hits
// come to the sink as a pattern set's do, `window` bytes each.
search_status search_records(fasta_reader& reader,
                             const window_scanner& scanner,
                             const record_search_settings& settings,
                             const record_sink& sink);

}  // namespace seq

#endif  // RKFIND_SEQ_RECORD_SEARCH_H
