// The pipeline's reading: blocks read at their offsets or in order, their
// line ends dropped, searched, and handed on to the file's sink; the pool's
// start and stop, and the choice between one thread and all of them.
#include "driver/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/block_arena.h"
#include "driver/pipeline_state.h"
#include "matcher/matcher.h"

namespace driver {
namespace {

// A block is at least this many times the pattern: each block starts its
// search chains, and its boundary with the block before, with O(m) work. Past
// a cap, a huge pattern costs time rather than memory.
constexpr std::size_t BLOCK_PATTERNS = 8;
constexpr std::size_t LARGEST_PATTERN_BLOCK = std::size_t{32} << 20;

// Gives every slot room for a block of `block_bytes`, while no slot is in
// use.
void make_room(search_pool& pool, std::size_t block_bytes) {
  reserve_slots(pool.arena, pool.slots.size(), block_bytes + SLOT_EXTRA_BYTES);
  for (std::size_t s = 0; s < pool.slots.size(); ++s) {
    pool.slots[s].bytes = pool.arena.base + s * pool.arena.slot_stride;
  }
}

}  // namespace

// Reads the block at its offset and drops its line ends. The byte after the
// block is read too: a carriage return at the block's end is a line end only
// when a line feed follows, and the next block may be read by another thread.
void read_block_at_offset(const file_search& file, block_slot& slot) {
  const std::size_t size = file.block_bytes;
  int error = 0;
  const std::size_t got =
      read_fully(file.source, slot.index * size, slot.bytes, size + 1, error);
  const std::size_t raw = std::min(got, size);
  bool pending_cr = false;
  slot.kept = drop_line_ends(slot.bytes, 0, raw, pending_cr, file.fold_case);
  if (pending_cr && got > size && slot.bytes[size] == '\n') --slot.kept;
  slot.ends_text = got < size;
  // A failure past the block's own bytes is the next block's to meet.
  slot.read_error = slot.ends_text ? error : 0;
}

// Reads the next block in order. A carriage return at its end stays pending
// until the next block shows whether a line feed follows; it then starts
// that block. At the end of the file it is data.
void read_block_in_order(file_search& file, block_slot& slot) {
  const std::size_t carried = file.carried_cr ? 1 : 0;
  if (file.carried_cr) slot.bytes[0] = '\r';
  const std::size_t got =
      read_fully(file.source, file.in_order_offset, slot.bytes + carried,
                 file.block_bytes, slot.read_error);
  const bool ended = got < file.block_bytes;
  file.in_order_offset += got;
  bool pending_cr = file.carried_cr;
  slot.kept =
      drop_line_ends(slot.bytes, carried, got, pending_cr, file.fold_case);
  file.carried_cr = pending_cr && !ended;
  if (file.carried_cr) --slot.kept;
  slot.ends_text = ended;
}

void search_block(const file_search& file, block_slot& slot) {
  slot.searched_to = matcher::find_in_block_part(*file.set, text_of(slot), 0,
                                                 file.block_hits, slot.hits);
}

// The parts of a dense block that its list could not hold are searched here,
// on the thread that hands it on, each handed on before the next is listed:
// in the order of the text, and with one part's list at a time.
bool hand_on_block(file_search& file, block_slot& slot) {
  const std::string_view text = text_of(slot);
  const std::uint64_t offset =
      matcher::search_across(file.stream, text, file.across);
  if (slot.read_error != 0) file.read_error = slot.read_error;
  bool go_on = (*file.sink)(file.across, slot.hits, offset);
  file.across.clear();
  while (go_on && slot.searched_to < text.size()) {
    slot.searched_to = matcher::find_in_block_part(
        *file.set, text, slot.searched_to, file.block_hits, slot.hits);
    go_on = (*file.sink)({}, slot.hits, offset);
  }
  return go_on;
}

namespace {

// One thread, one block at a time: small files, and every file when the run
// has a single thread.
void search_on_this_thread(file_search& file, block_slot& slot) {
  while (!file.read_all) {
    read_block_in_order(file, slot);
    file.read_all = slot.ends_text;
    search_block(file, slot);
    if (!hand_on_block(file, slot)) return;
  }
}

}  // namespace

void search_pool_stopper::operator()(search_pool* pool) const {
  {
    const std::lock_guard guard(pool->mutex);
    pool->stopping = true;
  }
  pool->changed.notify_all();
  for (std::thread& worker : pool->workers) worker.join();
  release_arena(pool->arena);
  delete pool;
}

search_pool_handle start_search_pool(const pipeline_settings& settings) {
  search_pool_handle pool(new search_pool);
  const unsigned threads = std::max(settings.threads, 1u);
  pool->block_bytes = settings.block_bytes;
  pool->block_hits =
      settings.block_hits != 0 ? settings.block_hits : DEFAULT_BLOCK_HITS;
  // Each thread works on one block; one more lets a thread that finished a
  // block out of turn go on with the next, and one more lets the in-order
  // reader read ahead.
  pool->slots.resize(threads + 2);
  for (unsigned t = 1; t < threads; ++t) {
    pool->workers.emplace_back(work_on_files, std::ref(*pool));
  }
  return pool;
}

namespace {

std::size_t block_bytes_for(const search_pool& pool, std::size_t longest) {
  if (pool.block_bytes != 0) return pool.block_bytes;
  return std::max(DEFAULT_BLOCK_BYTES,
                  std::min(BLOCK_PATTERNS * longest, LARGEST_PATTERN_BLOCK));
}

// Reads and searches the file, once the search is set up, and closes it.
void search_file(search_pool& pool, file_search& file) {
  const text_source& source = file.source;
  make_room(pool, file.block_bytes);
  const bool one_block =
      source.regular && source.regular_size <= file.block_bytes;
  if (pool.workers.empty() || one_block) {
    search_on_this_thread(file, pool.slots.front());
  } else {
    file.offset_blocks =
        source.regular ? source.regular_size / file.block_bytes : 0;
    file.in_order_offset = file.offset_blocks * file.block_bytes;
    search_on_all_threads(pool, file);
  }
  ::close(source.fd);
}

// A dense set can leave millions of hits in a slot; that memory is given back
// rather than kept for the rest of the run.
constexpr std::size_t KEPT_LISTED_HITS = std::size_t{1} << 16;

void release_large_hit_lists(search_pool& pool) {
  for (block_slot& slot : pool.slots) {
    matcher::release_hits_over(slot.hits, KEPT_LISTED_HITS);
  }
}

}  // namespace

int search_text(search_pool& pool, const text_search& search,
                const hits_sink& sink) {
  file_search file;
  file.source = search.source;
  file.set = &search.set;
  file.sink = &sink;
  file.block_bytes = block_bytes_for(pool, search.set.longest);
  file.block_hits = pool.block_hits;
  file.fold_case = search.fold_case;
  file.stream = matcher::begin_stream(search.set, file.across);
  if (file.source.fd < 0) {
    // The empty text: what begin_text found, and nothing inside.
    sink(file.across, matcher::block_hits{}, 0);
    return 0;
  }
  search_file(pool, file);
  release_large_hit_lists(pool);
  return file.read_error;
}

std::size_t append_text_at(const text_source& source, std::uint64_t offset,
                           std::size_t bytes, bool fold_case,
                           std::string& text) {
  const std::size_t kept = text.size();
  text.resize(kept + bytes);
  int error = 0;  // the search that follows meets it too
  const std::size_t got =
      read_fully(source, offset, text.data() + kept, bytes, error);
  bool pending_cr = false;
  text.resize(drop_line_ends(text.data(), kept, got, pending_cr, fold_case));
  return got;
}

}  // namespace driver
