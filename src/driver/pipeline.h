// Reading and searching a file's text block by block, on the threads of a
// pool: the file is read in blocks; each block's line ends are dropped (and
// its letters folded, when asked) and the block is searched while it is
// still in cache, and each finished block's hits are handed on, in the order
// of the text, to a sink. Memory holds a few blocks per thread, whatever the
// size of the file and however many matches it has.
//
// The threads are started once per run and kept. A regular file larger than
// a block is read by all of them at once: each reads (at the block's offset),
// compacts and searches whole blocks. A block's place in the text is the sum
// of the kept sizes of the blocks before it, so blocks are handed on in
// order, by whichever thread completes the block that is next. Past the
// size the file reported when it was opened, and for pipes, FIFOs and
// devices, blocks are read in order by one thread at a time while the others
// search. A file of one block is read and searched on the calling thread
// alone, without waking the others.
#ifndef RKFIND_DRIVER_PIPELINE_H
#define RKFIND_DRIVER_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {

// Large enough that a block's fixed costs (a system call, the chains' start,
// the boundary with the block before) vanish, small enough to stay in cache
// between reading, compacting and searching.
inline constexpr std::size_t DEFAULT_BLOCK_BYTES = std::size_t{1} << 20;

// Hits a block's list holds at most (8 bytes each): a dense set's block is
// searched and handed on in parts (matcher::find_in_block_part), so that the
// lists of all the slots stay a few MiB however dense the matches.
inline constexpr std::size_t DEFAULT_BLOCK_HITS = std::size_t{1} << 18;

struct pipeline_settings {
  unsigned threads = 1;  // the calling thread included
  // Bytes read per block; 0 chooses DEFAULT_BLOCK_BYTES, or more for long
  // patterns. Tests make it tiny, so that every path of the ordering runs on
  // small files.
  std::size_t block_bytes = 0;
  // Hits listed per block at most; 0 chooses DEFAULT_BLOCK_HITS. Tests make
  // it small, so that blocks come in several parts.
  std::size_t block_hits = 0;
};

struct search_pool;
struct search_pool_stopper {
  void operator()(search_pool* pool) const;
};
using search_pool_handle = std::unique_ptr<search_pool, search_pool_stopper>;

// Starts settings.threads - 1 threads, which wait for files to search.
search_pool_handle start_search_pool(const pipeline_settings& settings);

// Where the occurrences go, one block at a time and in the order of the
// text: first those that began in earlier blocks (positions in the whole
// text; with the first block, those begin_text reports too), then those
// inside the block that starts at `offset` (windows counted from it). A
// block with more hits than a list holds comes in several calls, one per
// part, each with the same offset; the later ones have nothing `across`.
// Returns false to stop the search, when the output has failed.
using hits_sink = std::function<bool(std::span<const matcher::text_hit> across,
                                     const matcher::block_hits& inside,
                                     std::uint64_t offset)>;

// One file's search: its source, the patterns, and whether its ASCII
// letters are folded to upper case as its line ends are dropped (the caller
// folds the patterns).
struct text_search {
  const text_source& source;
  const matcher::pattern_set& set;
  bool fold_case = false;
};

// Searches the text of the source (its lines joined) for every pattern of
// the set, handing the occurrences to `sink`, and closes the file. A source
// without a file (fd -1) is the empty text. A read error ends the text where
// it happened, and its errno is returned; 0 when the text was read to its
// end (or the sink stopped first). A sink that returns false stops the
// reading.
int search_text(search_pool& pool, const text_search& search,
                const hits_sink& sink);

// Appends to `text` the text of the `bytes` bytes of a regular file at
// `offset`, line ends removed (and folded, as a search is); a carriage
// return at the end of those bytes is kept. Returns the bytes read from the
// file, fewer at its end or on an error.
std::size_t append_text_at(const text_source& source, std::uint64_t offset,
                           std::size_t bytes, bool fold_case,
                           std::string& text);

}  // namespace driver

#endif  // RKFIND_DRIVER_PIPELINE_H
