#include "driver/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/block_arena.h"
#include "matcher/matcher.h"

namespace driver {
namespace {

// A block is at least this many times the pattern: each block starts its
// search chains, and its boundary with the block before, with O(m) work. Past
// a cap, a huge pattern costs time rather than memory.
constexpr std::size_t BLOCK_PATTERNS = 8;
constexpr std::size_t LARGEST_PATTERN_BLOCK = std::size_t{32} << 20;

// Room in a slot beyond the block: a carriage return held back from the
// block before, and the byte after the block, read to see whether a
// carriage return at the block's end belongs to a CR LF pair.
constexpr std::size_t SLOT_EXTRA_BYTES = 2;

enum class slot_state {
  free,
  filling,    // a thread is reading the block into it
  read,       // read in order, waiting to be searched
  searching,  // a thread is searching it
  searched,   // waiting for its turn to be written
};

struct block_slot {
  char* bytes = nullptr;  // block_bytes + SLOT_EXTRA_BYTES, in the pool's arena
  std::size_t kept = 0;   // bytes of text once line ends are gone
  matcher::block_hits hits;  // occurrences wholly inside the block
  std::uint64_t index = 0;   // place among the file's blocks
  bool ends_text = false;    // the file ended (or failed) inside it
  slot_state state = slot_state::free;
};

// One file being searched. The reading fields belong to the pool's lock; the
// writing fields to the one thread that holds `handing_on`.
struct file_search {
  text_source source;
  const matcher::pattern_set* set = nullptr;
  const hits_sink* sink = nullptr;
  std::size_t block_bytes = 0;
  bool fold_case = false;

  // Blocks [0, offset_blocks) lie within the size the file reported and are
  // read at their offsets, by any thread; after them the file is read in
  // order, by one thread at a time, from in_order_offset.
  std::uint64_t offset_blocks = 0;
  std::uint64_t next_block = 0;  // the index the next block read gets
  std::uint64_t in_order_offset = 0;
  bool reading_in_order = false;
  bool carried_cr = false;  // the last in-order block ended in a carriage return
  bool read_all = false;

  std::uint64_t next_to_hand_on = 0;
  bool handing_on = false;
  // The text ended in a block already handed on, or the sink stopped: later
  // blocks are dropped and no more are read.
  bool ended = false;
  matcher::text_carry carry;
  std::vector<matcher::text_hit> across;
};

}  // namespace

struct search_pool {
  std::size_t block_bytes = 0;  // 0: chosen for each pattern
  block_arena arena;
  std::mutex mutex;
  std::condition_variable changed;  // any change of a slot or of `current`
  std::vector<block_slot> slots;
  std::vector<std::thread> workers;
  file_search* current = nullptr;  // the file the workers help with
  bool stopping = false;
};

namespace {

using lock = std::unique_lock<std::mutex>;

std::string_view text_of(const block_slot& slot) {
  return {slot.bytes, slot.kept};
}

// Gives every slot room for a block of `block_bytes`, while no slot is in
// use.
void make_room(search_pool& pool, std::size_t block_bytes) {
  reserve_slots(pool.arena, pool.slots.size(), block_bytes + SLOT_EXTRA_BYTES);
  for (std::size_t s = 0; s < pool.slots.size(); ++s) {
    pool.slots[s].bytes = pool.arena.base + s * pool.arena.slot_stride;
  }
}

// Reads the block at its offset and drops its line ends. The byte after the
// block is read too: a carriage return at the block's end is a line end only
// when a line feed follows, and the next block may be read by another thread.
void read_block_at_offset(const file_search& file, block_slot& slot) {
  const std::size_t size = file.block_bytes;
  const std::size_t got =
      read_fully(file.source, slot.index * size, slot.bytes, size + 1);
  const std::size_t raw = std::min(got, size);
  bool pending_cr = false;
  slot.kept = drop_line_ends(slot.bytes, 0, raw, pending_cr, file.fold_case);
  if (pending_cr && got > size && slot.bytes[size] == '\n') --slot.kept;
  slot.ends_text = got < size;
}

// Reads the next block in order. A carriage return at its end stays pending
// until the next block shows whether a line feed follows; it then starts
// that block. At the end of the file it is data.
void read_block_in_order(file_search& file, block_slot& slot) {
  const std::size_t carried = file.carried_cr ? 1 : 0;
  if (file.carried_cr) slot.bytes[0] = '\r';
  const std::size_t got = read_fully(file.source, file.in_order_offset,
                                     slot.bytes + carried, file.block_bytes);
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
  matcher::find_in_block(*file.set, text_of(slot), slot.hits);
}

// Hands the block on: the occurrences that began in the blocks before it and
// end in it, then those inside it. Returns false when the sink stopped.
bool hand_on_block(file_search& file, const block_slot& slot) {
  const std::uint64_t offset = file.carry.text_size;
  matcher::find_across_boundary(*file.set, file.carry, text_of(slot),
                                file.across);
  const bool go_on = (*file.sink)(file.across, slot.hits, offset);
  file.across.clear();
  return go_on;
}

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

// --- Several threads. Everything below runs under the pool's lock unless it
// says otherwise.

enum class task_kind { none, read_at_offset, read_in_order, search };

struct task {
  task_kind kind = task_kind::none;
  block_slot* slot = nullptr;
};

template <typename predicate>
block_slot* first_slot(search_pool& pool, predicate wanted) {
  const auto slot = std::find_if(pool.slots.begin(), pool.slots.end(), wanted);
  return slot == pool.slots.end() ? nullptr : &*slot;
}

block_slot* slot_in_state(search_pool& pool, slot_state state) {
  return first_slot(
      pool, [state](const block_slot& slot) { return slot.state == state; });
}

// A block read in order is searched first, so that the reader can go on;
// then blocks at offsets are read; then the next block in order.
task next_task(search_pool& pool, file_search& file) {
  if (file.ended) return {};
  if (block_slot* slot = slot_in_state(pool, slot_state::read)) {
    slot->state = slot_state::searching;
    return {task_kind::search, slot};
  }
  const bool in_order_next = file.next_block >= file.offset_blocks;
  if (in_order_next && (file.reading_in_order || file.read_all)) return {};
  block_slot* slot = slot_in_state(pool, slot_state::free);
  if (slot == nullptr) return {};
  slot->state = slot_state::filling;
  slot->index = file.next_block++;
  if (!in_order_next) return {task_kind::read_at_offset, slot};
  file.reading_in_order = true;
  return {task_kind::read_in_order, slot};
}

bool all_slots_free(const search_pool& pool) {
  return std::all_of(
      pool.slots.begin(), pool.slots.end(),
      [](const block_slot& s) { return s.state == slot_state::free; });
}

// The in-order reads, which meet the end, come after every block at an
// offset has been taken.
bool finished(const search_pool& pool, const file_search& file) {
  return !file.handing_on && all_slots_free(pool) && (file.ended || file.read_all);
}

// Blocks after the end of the text are never handed on.
void drop_blocks_past_the_end(search_pool& pool) {
  for (block_slot& slot : pool.slots) {
    if (slot.state == slot_state::read || slot.state == slot_state::searched) {
      slot.state = slot_state::free;
    }
  }
}

block_slot* searched_block(search_pool& pool, std::uint64_t index) {
  return first_slot(pool, [index](const block_slot& slot) {
    return slot.state == slot_state::searched && slot.index == index;
  });
}

// Hands on every block whose turn has come, unless another thread is
// already at it (it will find this block too). The lock is let go meanwhile.
void hand_on_ready_blocks(search_pool& pool, file_search& file, lock& guard) {
  if (file.handing_on) return;
  file.handing_on = true;
  while (!file.ended) {
    block_slot* slot = searched_block(pool, file.next_to_hand_on);
    if (slot == nullptr) break;
    guard.unlock();
    const bool go_on = hand_on_block(file, *slot);
    guard.lock();
    file.ended = !go_on || slot->ends_text;
    slot->state = slot_state::free;
    ++file.next_to_hand_on;
  }
  if (file.ended) drop_blocks_past_the_end(pool);
  file.handing_on = false;
}

void complete_block(search_pool& pool, file_search& file, block_slot& slot,
                    lock& guard) {
  if (file.ended) {
    slot.state = slot_state::free;
    return;
  }
  slot.state = slot_state::searched;
  hand_on_ready_blocks(pool, file, guard);
}

// Runs a task taken with next_task; called and returns with the lock guard.
void run_task(search_pool& pool, file_search& file, const task& job,
              lock& guard) {
  block_slot& slot = *job.slot;
  guard.unlock();
  switch (job.kind) {
    case task_kind::read_at_offset:
      read_block_at_offset(file, slot);
      search_block(file, slot);
      break;
    case task_kind::read_in_order:
      read_block_in_order(file, slot);
      break;
    case task_kind::search:
      search_block(file, slot);
      break;
    case task_kind::none:
      break;
  }
  guard.lock();
  if (job.kind == task_kind::read_in_order) {
    file.reading_in_order = false;
    file.read_all = slot.ends_text;
    slot.state = file.ended ? slot_state::free : slot_state::read;
  } else {
    complete_block(pool, file, slot, guard);
  }
  pool.changed.notify_all();
}

void work_on_files(search_pool& pool) {
  lock guard(pool.mutex);
  while (!pool.stopping) {
    if (pool.current != nullptr) {
      const task job = next_task(pool, *pool.current);
      if (job.kind != task_kind::none) {
        run_task(pool, *pool.current, job, guard);
        continue;
      }
    }
    pool.changed.wait(guard);
  }
}

void search_on_all_threads(search_pool& pool, file_search& file) {
  lock guard(pool.mutex);
  pool.current = &file;
  pool.changed.notify_all();
  while (!finished(pool, file)) {
    const task job = next_task(pool, file);
    if (job.kind == task_kind::none) {
      pool.changed.wait(guard);
    } else {
      run_task(pool, file, job, guard);
    }
  }
  pool.current = nullptr;
}

}  // namespace

void search_pool_stopper::operator()(search_pool* pool) const {
  {
    const lock guard(pool->mutex);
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
    if (slot.hits.list.capacity() > KEPT_LISTED_HITS) {
      std::vector<matcher::block_hit>().swap(slot.hits.list);
    }
  }
}

}  // namespace

void search_text(search_pool& pool, const text_search& search,
                 const hits_sink& sink) {
  file_search file;
  file.source = search.source;
  file.set = &search.set;
  file.sink = &sink;
  file.block_bytes = block_bytes_for(pool, search.set.longest);
  file.fold_case = search.fold_case;
  matcher::begin_text(search.set, file.carry, file.across);
  if (file.source.fd < 0) {
    // The empty text: what begin_text found, and nothing inside.
    sink(file.across, matcher::block_hits{}, 0);
    return;
  }
  search_file(pool, file);
  release_large_hit_lists(pool);
}

std::size_t append_text_at(const text_source& source, std::uint64_t offset,
                           std::size_t bytes, bool fold_case,
                           std::string& text) {
  const std::size_t kept = text.size();
  text.resize(kept + bytes);
  const std::size_t got = read_fully(source, offset, text.data() + kept, bytes);
  bool pending_cr = false;
  text.resize(drop_line_ends(text.data(), kept, got, pending_cr, fold_case));
  return got;
}

}  // namespace driver
