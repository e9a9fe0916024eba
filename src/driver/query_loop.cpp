// The protocol: reads the query count and the queries in batches, answers
// them in order (each alone or in a pass shared with later ones), and
// flushes each answer before any read that could wait.
#include "driver/query_loop.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver/input.h"
#include "driver/shared_pass.h"
#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {
namespace {

struct query_batch {
  std::vector<query> queries;
  std::size_t line_bytes = 0;
  batch_passes passes;
};

// --- Reading.

void read_query(input_stream& in, std::string& file_name, query_batch& batch,
                bool open_now) {
  query& q = batch.queries.emplace_back();
  read_line(in, file_name);
  q.file_name = file_name;
  if (open_now) {
    q.source = open_text_file(file_name);
    q.state = query_state::opened;
  }
  // The pattern line is read whether or not the file opened, so the exchange
  // stays in step.
  read_line(in, q.pattern);
  batch.line_bytes += q.file_name.size() + q.pattern.size() + 2;
}

// The first query may wait for its lines; those after it join only when
// both their lines can be read at once. The texts are folded as they are
// read; the patterns here, before equal patterns are told apart.
void read_batch(input_stream& in, std::string& file_name,
                std::uint64_t remaining, const batch_settings& settings,
                query_batch& batch) {
  batch = query_batch{};
  read_query(in, file_name, batch, true);
  while (batch.queries.size() < remaining &&
         batch.queries.size() < settings.queries &&
         batch.line_bytes < settings.line_bytes &&
         lines_ready(in, 2, settings.line_bytes)) {
    read_query(in, file_name, batch, false);
  }
  if (settings.passes.fold_case) {
    for (query& q : batch.queries) fold_ascii_case(q.pattern);
  }
}

// --- Answering.

// One query in a pass of its own, its positions written as they are found.
// A file that did not open is searched as the empty text. Returns the errno
// of a read that failed part way, 0 for none.
int search_alone(const query& q, search_pool& pool, output_stream& out,
                 const shared_pass_settings& settings) {
  // The empty pattern keeps its exact search whatever the options.
  const matcher::near_options near =
      q.pattern.empty() ? matcher::near_options{} : settings.near;
  const matcher::pattern_set set = matcher::prepare_set({q.pattern}, near);
  position_digits line;
  return search_text(
      pool, {q.source, set, settings.fold_case},
      [&](std::span<const matcher::text_hit> across,
          const matcher::block_hits& inside, std::uint64_t offset) {
        return write_block_positions(out, line, across, inside, offset);
      });
}

void answer_query(query_batch& batch, std::size_t index, search_pool& pool,
                  output_stream& out, const shared_pass_settings& settings) {
  query& q = batch.queries[index];
  if (q.state == query_state::held && write_held_answer(batch.passes, q, out)) {
    return;
  }
  if (q.state != query_state::opened) {
    q.source = open_text_file(q.file_name);
    q.state = query_state::opened;
  }
  if (q.source.fd < 0) {
    write_text(out, OPEN_FAILED_MESSAGE);
    write_text(out, "\n");
  }
  if (!answer_in_shared_pass(batch.passes, batch.queries, index, pool, out,
                             settings)) {
    q.read_error = search_alone(q, pool, out, settings);
  }
}

// Whether the batch's query at `index` is answered from positions held for
// it, at once: the answers before it need not be flushed first, as they
// are not held back by a search (a flush is a system call, and a library
// of guides has a held answer for almost every query).
bool answers_at_once(const query_batch& batch, std::size_t index) {
  return index < batch.queries.size() &&
         batch.queries[index].state == query_state::held;
}

// A read that failed part way leaves an answer that looks complete: standard
// error says which file and why, once per pass over it, and the run's status
// will say it failed. The answer itself stays what the text read gave.
void report_failed_read(const query& q, loop_status& status) {
  if (q.read_error == 0) return;
  std::fprintf(stderr, "rkfind: %s: %s\n", q.file_name.c_str(),
               std::strerror(q.read_error));
  ++status.failed_reads;
}

}  // namespace

loop_status run_query_loop(int input, output_stream& out, search_pool& pool,
                           const batch_settings& settings) {
  loop_status status;
  input_stream in;
  in.fd = input;
  flush_output(out);
  const std::uint32_t query_count = read_query_count(in).value_or(0);

  // The file name is never reset: when the input ends inside a line, later
  // queries reuse the last name read, as line reads on a spent stream leave
  // their target alone.
  std::string file_name;
  query_batch batch;
  for (std::uint64_t done = 0; done < query_count;) {
    // At a console each answer must be on screen before the next line is
    // awaited; the batch's reads wait only for its first query.
    status.written = flush_output(out);
    if (!status.written) return status;
    read_batch(in, file_name, query_count - done, settings, batch);
    for (std::size_t i = 0; i < batch.queries.size(); ++i) {
      answer_query(batch, i, pool, out, settings.passes);
      write_text(out, "\n");
      if (!answers_at_once(batch, i + 1) || batch.queries[i].read_error != 0) {
        status.written = flush_output(out);
        report_failed_read(batch.queries[i], status);
        if (!status.written) return status;
      }
    }
    done += batch.queries.size();
  }
  status.written = flush_output(out);
  return status;
}

}  // namespace driver
