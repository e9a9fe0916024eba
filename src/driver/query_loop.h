// The query loop: reads the query count, then for each query a file name and
// a pattern, searches the file's text (its lines joined) for the pattern and
// writes the positions, one line per query.
//
// Queries are read in batches: after a query, those whose two lines are
// already there (buffered, or ready on standard input without waiting) are
// read too. Within a batch, the queries on one regular file are answered in
// one pass over it; the answers still come in query order, each line exactly
// as one pass per query would write it. Before any read that could wait,
// everything read is answered and flushed, so a client that sends one query
// at a time gets each answer before it sends the next.
#ifndef RKFIND_DRIVER_QUERY_LOOP_H
#define RKFIND_DRIVER_QUERY_LOOP_H

#include <cstddef>

#include "driver/output.h"
#include "driver/pipeline.h"
#include "driver/shared_pass.h"
#include "matcher/matcher.h"

namespace driver {

// The line written for a file that cannot be opened.
inline constexpr char OPEN_FAILED_MESSAGE[] = "Nie mozna otworzyc pliku";

struct batch_settings {
  // Queries read ahead at most, the first included: enough for a library of
  // a hundred thousand guides on both strands to share one pass over its
  // genome (each pass costs a read and a scan of the whole file), while what
  // the batch holds stays bounded, about 200 bytes a query.
  std::size_t queries = std::size_t{1} << 18;
  // Bytes of their lines read ahead at most (a query whose lines pass it
  // still completes the batch).
  std::size_t line_bytes = std::size_t{16} << 20;
  // How the queries on one file share a pass, and how a pattern matches:
  // exactly, or near (-m, --iupac), and whatever the case of its letters
  // (-i).
  shared_pass_settings passes = {};
};

// How a run of the query loop went.
struct loop_status {
  // False when writing the output failed (out.write_error tells why): the
  // loop stopped there.
  bool written = true;
  // Reads that failed part way through a file, each reported on standard
  // error as "rkfind: NAME: reason" when it happened; its query was still
  // answered on the text read before it, and the loop went on.
  std::size_t failed_reads = 0;
};

// Runs every query read from the file descriptor `input`, writing to `out`,
// searching on the threads of `pool`.
loop_status run_query_loop(int input, output_stream& out, search_pool& pool,
                           const batch_settings& settings = {});

}  // namespace driver

#endif  // RKFIND_DRIVER_QUERY_LOOP_H
