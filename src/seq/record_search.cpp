#include "seq/record_search.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace seq {

namespace {

bool hit_before(const record_hit& a, const record_hit& b) {
  return a.position != b.position ? a.position < b.position
                                  : a.pattern < b.pattern;
}

// Folds ASCII letters to upper case, as rkfind -i folds texts.
void fold_upper(std::string& bytes) {
  for (char& c : bytes) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// Two memchr scans: most records hold neither, and are searched as read.
bool holds_rna(std::string_view bytes) {
  return std::memchr(bytes.data(), 'U', bytes.size()) != nullptr ||
         std::memchr(bytes.data(), 'u', bytes.size()) != nullptr;
}

// U as T, u as t.
void rna_to_dna(std::string& bytes) {
  for (char& c : bytes) {
    if (c == 'U') c = 'T';
    if (c == 'u') c = 't';
  }
}

// One record's search: the hits not yet handed on, kept in order, and the
// record's bytes that they may still need.
struct record_state {
  const matcher::pattern_set* set;  // or, for a scanner's windows:
  std::size_t scanner_window;
  const record_sink& sink;
  std::vector<record_hit> pending;  // ordered
  std::size_t merged_from = 0;      // pending[merged_from, end) are new
  std::string recent;               // the record's bytes from recent_at
  std::uint64_t recent_at = 0;
  std::uint64_t* length = nullptr;  // the record's length, once searched
};

// Orders the hits added since the last call among those pending: each batch
// arrives in order already.
void merge_new(record_state& state) {
  std::vector<record_hit>& pending = state.pending;
  const auto middle =
      pending.begin() + static_cast<std::ptrdiff_t>(state.merged_from);
  if (!std::is_sorted(middle, pending.end(), hit_before)) {
    std::sort(middle, pending.end(), hit_before);
  }
  std::inplace_merge(pending.begin(), middle, pending.end(), hit_before);
  state.merged_from = pending.size();
}

// Hands on the pending hits that begin before `final_before`: no hit found
// later can come before them.
bool release(record_state& state, std::uint64_t final_before) {
  merge_new(state);
  std::vector<record_hit>& pending = state.pending;
  std::size_t released = 0;
  bool going = true;
  while (released < pending.size() &&
         pending[released].position < final_before) {
    const record_hit& hit = pending[released];
    if (going && state.sink.hit) {
      const std::size_t length = state.set != nullptr
                                     ? state.set->patterns[hit.pattern].size()
                                     : state.scanner_window;
      const std::string_view window(
          state.recent.data() + (hit.position - state.recent_at), length);
      going = state.sink.hit(hit, window);
    }
    ++released;
  }
  pending.erase(pending.begin(),
                pending.begin() + static_cast<std::ptrdiff_t>(released));
  state.merged_from = pending.size();
  return going;
}

// Keeps the record's last `keep` bytes before `end`, all a pending hit can
// still need.
void trim_recent(record_state& state, std::uint64_t end, std::size_t keep) {
  if (end - state.recent_at <= keep) return;
  const std::uint64_t new_at = end - keep;
  state.recent.erase(0, static_cast<std::size_t>(new_at - state.recent_at));
  state.recent_at = new_at;
}

// A block of a record on its way through the search: read in order by the
// calling thread, searched inside by any thread, then handed on in order.
struct block_job {
  std::string tail;  // for a scanner: the record's bytes just before, as read
  std::vector<record_hit> scanned;  // a scanner's hits, from the tail's start
  std::string bytes;                // as read
  std::string folded;               // with fold_case, what is searched
  std::vector<matcher::block_hit> hits;  // inside hits of windows [0, listed)
  std::size_t listed = 0;
  bool searched = false;
  std::string_view searched_bytes() const {
    return folded.empty() ? std::string_view(bytes) : std::string_view(folded);
  }
};

// Lists a block's inside hits, part after part, until the block is done or
// its list holds a few parts' worth: a dense block's remaining parts are
// searched when it is handed on, so that no block holds more than that.
// What a block is searched as: U as T and folded, as the settings ask; none
// when it is searched as read.
void transform(const record_search_settings& settings, std::string_view bytes,
               std::string& into) {
  into.assign(bytes);
  if (settings.rna_as_dna && holds_rna(bytes)) rna_to_dna(into);
  if (settings.fold_case) fold_upper(into);
}

void search_inside(const matcher::pattern_set& set,
                   const record_search_settings& settings, block_job& job,
                   matcher::block_hits& inside) {
  const std::size_t most_hits = settings.block_hits;
  if (settings.fold_case || (settings.rna_as_dna && holds_rna(job.bytes))) {
    transform(settings, job.bytes, job.folded);
  }
  const std::string_view searched = job.searched_bytes();
  job.hits.clear();
  job.listed = 0;
  while (job.listed < searched.size() && job.hits.size() < most_hits) {
    job.listed = matcher::find_in_block_part(set, searched, job.listed,
                                             most_hits, inside);
    matcher::for_each(inside, [&job](const matcher::block_hit& hit) {
      job.hits.push_back(hit);
    });
  }
  matcher::release_hits_over(inside, most_hits);
}

// A scanner's block: its windows that end in the block, the tail before it
// giving those that begin earlier.
void scan_inside(const window_scanner& scanner,
                 const record_search_settings& settings, block_job& job) {
  std::string joined = job.tail;
  joined += job.bytes;
  transform(settings, joined, job.folded);
  job.scanned.clear();
  if (job.folded.size() >= scanner.window)
    scanner.scan(job.folded, job.scanned);
}

// Threads that search blocks inside while the calling thread reads the
// next ones and hands finished ones on in order.
struct search_workers {
  const matcher::pattern_set* set;  // or
  const window_scanner* scanner;
  const record_search_settings& settings;
  std::mutex lock;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  std::deque<block_job*> waiting;
  bool closing = false;
  std::vector<std::thread> threads;
};

void search_job(const search_workers& workers, block_job& job,
                matcher::block_hits& inside) {
  if (workers.scanner != nullptr) {
    scan_inside(*workers.scanner, workers.settings, job);
  } else {
    search_inside(*workers.set, workers.settings, job, inside);
  }
}

void work(search_workers& workers) {
  matcher::block_hits inside;
  std::unique_lock<std::mutex> held(workers.lock);
  while (true) {
    workers.work_ready.wait(
        held, [&] { return workers.closing || !workers.waiting.empty(); });
    if (workers.waiting.empty()) return;
    block_job* job = workers.waiting.front();
    workers.waiting.pop_front();
    held.unlock();
    search_job(workers, *job, inside);
    held.lock();
    job->searched = true;
    workers.work_done.notify_all();
  }
}

void submit(search_workers& workers, block_job& job,
            matcher::block_hits& inside) {
  if (workers.threads.empty()) {
    search_job(workers, job, inside);
    job.searched = true;
    return;
  }
  {
    const std::lock_guard<std::mutex> held(workers.lock);
    workers.waiting.push_back(&job);
  }
  workers.work_ready.notify_one();
}

void wait_searched(search_workers& workers, const block_job& job) {
  std::unique_lock<std::mutex> held(workers.lock);
  workers.work_done.wait(held, [&job] { return job.searched; });
}

void stop_workers(search_workers& workers) {
  {
    const std::lock_guard<std::mutex> held(workers.lock);
    workers.closing = true;
  }
  workers.work_ready.notify_all();
  for (std::thread& thread : workers.threads) thread.join();
}

// Hands a searched block on: the hits that began before it, its own, and
// those of the parts its search left, each released once final.
bool hand_on(record_state& state, matcher::text_stream& stream, block_job& job,
             const record_search_settings& settings,
             std::vector<matcher::text_hit>& across,
             matcher::block_hits& inside) {
  const std::string_view searched = job.searched_bytes();
  const std::uint64_t offset = stream.carry.text_size;
  if (state.sink.sequence && !state.sink.sequence(job.bytes, offset)) {
    return false;
  }
  state.recent.append(job.bytes);
  across.clear();
  search_across(stream, searched, across);
  for (const matcher::text_hit& hit : across) {
    state.pending.push_back({hit.position, hit.pattern});
  }
  merge_new(state);
  for (const matcher::block_hit& hit : job.hits) {
    state.pending.push_back({offset + hit.window, hit.pattern});
  }
  const std::size_t longest = state.set->longest;
  const std::uint64_t block_end = offset + searched.size();
  // Hits that end in a later block begin after this bound.
  const std::uint64_t settled =
      block_end + 1 > longest ? block_end + 1 - longest : 0;
  if (!release(state, std::min<std::uint64_t>(offset + job.listed, settled))) {
    return false;
  }
  std::size_t first = job.listed;
  while (first < searched.size()) {
    const std::size_t stop = matcher::find_in_block_part(
        *state.set, searched, first, settings.block_hits, inside);
    matcher::for_each(inside, [&](const matcher::block_hit& hit) {
      state.pending.push_back({offset + hit.window, hit.pattern});
    });
    if (!release(state, std::min<std::uint64_t>(offset + stop, settled))) {
      return false;
    }
    first = stop;
  }
  matcher::release_hits_over(inside, settings.block_hits);
  trim_recent(state, block_end, longest);
  return true;
}

// Hands a scanned block on: its windows are final, none can come before.
bool hand_on_scanned(record_state& state, std::uint64_t offset,
                     block_job& job) {
  if (state.sink.sequence && !state.sink.sequence(job.bytes, offset)) {
    return false;
  }
  state.recent.append(job.bytes);
  const std::uint64_t from = offset - job.tail.size();
  for (const record_hit& hit : job.scanned) {
    state.pending.push_back({from + hit.position, hit.pattern});
  }
  const std::uint64_t block_end = offset + job.bytes.size();
  if (!release(state, block_end + 1)) return false;
  trim_recent(state, block_end, state.scanner_window);
  return true;
}

// Searches one record's sequence; false when the sink stopped.
bool search_record(fasta_reader& reader, search_workers& workers,
                   record_state& state, std::vector<matcher::text_hit>& across,
                   matcher::block_hits& inside) {
  const record_search_settings& settings = workers.settings;
  across.clear();
  matcher::text_stream stream;
  if (state.set != nullptr) {
    stream = matcher::begin_stream(*state.set, across);
    for (const matcher::text_hit& hit : across) {
      state.pending.push_back({hit.position, hit.pattern});
    }
  }
  // Enough blocks in flight to keep every thread busy while the oldest is
  // handed on.
  const std::size_t most_in_flight = 2 * workers.threads.size() + 1;
  std::deque<std::unique_ptr<block_job>> in_flight;
  std::uint64_t handed_on = 0;  // bytes of the record handed on
  std::string tail;             // a scanner's window less one, as read
  bool going = true;
  auto hand_on_oldest = [&]() {
    block_job& oldest = *in_flight.front();
    wait_searched(workers, oldest);
    if (state.set != nullptr) {
      going = going && hand_on(state, stream, oldest, settings, across, inside);
    } else {
      going = going && hand_on_scanned(state, handed_on, oldest);
    }
    handed_on += oldest.bytes.size();
    in_flight.pop_front();
  };
  while (going) {
    auto job = std::make_unique<block_job>();
    if (!read_sequence(reader, job->bytes, settings.block_bytes)) break;
    if (workers.scanner != nullptr) {
      job->tail = tail;
      tail += job->bytes;
      const std::size_t keep = workers.scanner->window - 1;
      if (tail.size() > keep) tail.erase(0, tail.size() - keep);
    }
    in_flight.push_back(std::move(job));
    submit(workers, *in_flight.back(), inside);
    if (in_flight.size() >= most_in_flight) hand_on_oldest();
  }
  while (!in_flight.empty()) hand_on_oldest();
  *state.length = handed_on;
  return going && release(state, handed_on + 1);
}

// Searches every record with the workers.
search_status search_all(fasta_reader& reader, search_workers& workers,
                         const record_sink& sink) {
  const record_search_settings& settings = workers.settings;
  const unsigned threads =
      settings.threads != 0 ? settings.threads
                            : std::max(1u, std::thread::hardware_concurrency());
  if (threads > 1) {
    for (unsigned i = 0; i < threads; ++i) {
      workers.threads.emplace_back(work, std::ref(workers));
    }
  }
  fasta_record record;
  std::vector<matcher::text_hit> across;
  matcher::block_hits inside;
  search_status status = search_status::done;
  const std::size_t window =
      workers.scanner != nullptr ? workers.scanner->window : 0;
  while (next_record(reader, record)) {
    if (sink.begin_record && !sink.begin_record(record)) {
      status = search_status::stopped;
      break;
    }
    record_state state{workers.set, window, sink, {}, 0, {}, 0};
    std::uint64_t length = 0;
    state.length = &length;
    if (!search_record(reader, workers, state, across, inside)) {
      status = search_status::stopped;
      break;
    }
    if (!reader.error.empty()) break;
    if (sink.end_record && !sink.end_record(record, length)) {
      status = search_status::stopped;
      break;
    }
  }
  stop_workers(workers);
  if (status == search_status::done && !reader.error.empty()) {
    status = search_status::read_failed;
  }
  return status;
}

}  // namespace

search_status search_records(fasta_reader& reader,
                             const matcher::pattern_set& set,
                             const record_search_settings& settings,
                             const record_sink& sink) {
  search_workers workers{&set, nullptr, settings, {}, {}, {}, {}, false, {}};
  return search_all(reader, workers, sink);
}

search_status search_records(fasta_reader& reader,
                             const window_scanner& scanner,
                             const record_search_settings& settings,
                             const record_sink& sink) {
  search_workers workers{nullptr, &scanner, settings, {}, {},
                         {},      {},       false,    {}};
  return search_all(reader, workers, sink);
}

}  // namespace seq
