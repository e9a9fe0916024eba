// The query loop: reads the query count, then for each query a file name and
// a pattern, searches the file's text (its lines joined) for the pattern and
// writes the positions, one line per query.
#ifndef RKFIND_DRIVER_QUERY_LOOP_H
#define RKFIND_DRIVER_QUERY_LOOP_H

#include <cstdio>

#include "driver/output.h"
#include "driver/pipeline.h"

namespace driver {

// The line written for a file that cannot be opened.
inline constexpr char OPEN_FAILED_MESSAGE[] = "Nie mozna otworzyc pliku";

// Runs every query read from `input`, writing to `out`, searching on the
// threads of `pool`. Returns false when writing the output failed
// (out.write_error tells why); the loop stops then.
bool run_query_loop(std::FILE* input, output_sink& out, search_pool& pool);

}  // namespace driver

#endif  // RKFIND_DRIVER_QUERY_LOOP_H
