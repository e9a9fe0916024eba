// Searching a file's text as it is read. The file is read in blocks; each
// block's line ends are dropped and the block is searched while it is still
// in cache, and the positions are written in ascending order as the blocks
// come in. Memory holds a few blocks per thread, whatever the size of the
// file and however many matches it has.
//
// The threads are started once per run and kept. A regular file larger than
// a block is read by all of them at once: each reads (at the block's offset),
// compacts and searches whole blocks. A block's place in the text is the sum
// of the kept sizes of the blocks before it, so positions are written in
// block order, by whichever thread completes the block that is next. Past the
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
#include <string_view>

#include "driver/output.h"
#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {

// Large enough that a block's fixed costs (a system call, the chains' start,
// the boundary with the block before) vanish, small enough to stay in cache
// between reading, compacting and searching.
inline constexpr std::size_t DEFAULT_BLOCK_BYTES = std::size_t{1} << 20;

struct pipeline_settings {
  unsigned threads = 1;  // the calling thread included
  // Bytes read per block; 0 chooses DEFAULT_BLOCK_BYTES, or more for long
  // patterns. Tests make it tiny, so that every path of the ordering runs on
  // small files.
  std::size_t block_bytes = 0;
  // ASCII letters match whatever their case: texts are folded as their line
  // ends are dropped, and the query loop folds each pattern.
  bool fold_case = false;
};

struct search_pool;
struct search_pool_stopper {
  void operator()(search_pool* pool) const;
};
using search_pool_handle = std::unique_ptr<search_pool, search_pool_stopper>;

// Starts settings.threads - 1 threads, which wait for files to search.
search_pool_handle start_search_pool(const pipeline_settings& settings);

// Whether the pool's searches fold case (pipeline_settings::fold_case).
bool folds_case(const search_pool& pool);

// Writes to `out` the position of every occurrence of `pattern` in the text
// of `source` (its lines joined), each followed by one space, in ascending
// order, and closes the file. A source without a file (fd -1) is the empty
// text. A read error ends the text where it happened; a failed write stops
// the reading and is left in out.write_error.
void write_occurrences(search_pool& pool, const text_source& source,
                       std::string_view pattern, output_sink& out);

// Where the occurrences of a pattern set go, one block at a time and in the
// order of the text: first those that began in earlier blocks (positions in
// the whole text), then those inside the block that starts at `offset`
// (windows counted from it), each list ordered by position, then by pattern.
// A block's occurrences may come in several calls, in order, the earlier
// blocks' with the first. Returns false to stop the search, when the output
// has failed.
using set_hits_receiver = std::function<bool(
    std::span<const matcher::text_hit> across,
    std::span<const matcher::block_hit> inside, std::uint64_t offset)>;

// Searches the text of `source` for every pattern of `set` in one pass,
// handing the occurrences to `receive`, and closes the file. As
// write_occurrences for a source without a file, a read error and a failed
// output.
void search_set(search_pool& pool, const text_source& source,
                const matcher::pattern_set& set,
                const set_hits_receiver& receive);

}  // namespace driver

#endif  // RKFIND_DRIVER_PIPELINE_H
