#include "driver/pipeline.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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

// The block memory of a pool starts at a huge page boundary: one fault,
// rather than 512, brings in 2 MiB of it where the kernel grants huge pages.
// Its tail past the last whole huge page is a huge page of its own only when
// it fills at least half of one; a smaller tail comes in normal pages, so
// that a few bytes over 4 MiB are not a third huge page for the kernel to
// clear.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
constexpr std::size_t PAGE_BYTES = 4096;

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
  std::vector<std::uint64_t> hits;  // occurrences wholly inside the block
  std::vector<matcher::block_hit> listed;  // the same for a pattern set
  std::uint64_t index = 0;                 // place among the file's blocks
  bool ends_text = false;  // the file ended (or failed) inside it
  slot_state state = slot_state::free;
};

// One file being searched. The reading fields belong to the pool's lock; the
// writing fields to the one thread that holds `writing`.
struct file_search {
  text_source source;
  // One pattern is searched with `search`; several with `set`, whose
  // occurrences go to `receive`.
  matcher::pattern_search search;
  const matcher::pattern_set* set = nullptr;
  const set_hits_receiver* receive = nullptr;
  // A set of one exact pattern is searched with `search`, its hits marked in a
  // bitmap and handed on a few at a time: a dense pattern would otherwise
  // list a million hits a block, and fresh memory costs more than they do.
  bool set_of_one = false;
  std::size_t block_bytes = 0;
  bool fold_case = false;
  output_sink* out = nullptr;

  // Blocks [0, offset_blocks) lie within the size the file reported and are
  // read at their offsets, by any thread; after them the file is read in
  // order, by one thread at a time, from in_order_offset.
  std::uint64_t offset_blocks = 0;
  std::uint64_t next_block = 0;  // the index the next block read gets
  std::uint64_t in_order_offset = 0;
  bool reading_in_order = false;
  bool held_cr = false;  // the last in-order block ended in a carriage return
  bool read_all = false;

  std::uint64_t next_to_write = 0;
  bool writing = false;
  // The text ended in a block already written, or the output failed: later
  // blocks are dropped and no more are read.
  bool ended = false;
  matcher::text_carry carry;
  position_digits line;
  std::vector<std::uint64_t> boundary_positions;
  matcher::set_carry set_carry;
  std::vector<matcher::text_hit> boundary_hits;
};

}  // namespace

// The memory of every slot's bytes, in one mapping that is never filled by
// the program: each byte is written by a read before it is looked at.
struct block_arena {
  char* base = nullptr;
  std::size_t mapped = 0;
  std::size_t slot_bytes = 0;  // the largest block each slot can hold
};

struct search_pool {
  std::size_t block_bytes = 0;  // 0: chosen for each pattern
  block_arena arena;
  bool fold_case = false;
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

// The least multiple of `unit` that is at least `value`.
std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Maps `bytes` (a multiple of PAGE_BYTES) at a huge page boundary, as
// the kernel backs only aligned 2 MiB ranges with huge pages: a huge page more
// is mapped and the ends beyond the boundaries are given back. Where huge
// pages are refused, the same memory comes in normal pages.
char* map_huge_page_aligned(std::size_t bytes) {
  const std::size_t padded = bytes + HUGE_PAGE_BYTES;
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  // An anonymous mapping has no file: its descriptor is -1 by convention.
  // cppcheck-suppress invalidFunctionArg
  void* mapped = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + (round_up(address, HUGE_PAGE_BYTES) - address);
  if (aligned > start)
    ::munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t tail =
      static_cast<std::size_t>(start + padded - aligned) - bytes;
  if (tail > 0) ::munmap(aligned + bytes, tail);
  ::madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

std::size_t arena_bytes(std::size_t slot_bytes) {
  const std::size_t tail = slot_bytes % HUGE_PAGE_BYTES;
  return tail >= HUGE_PAGE_BYTES / 2 ? round_up(slot_bytes, HUGE_PAGE_BYTES)
                                     : round_up(slot_bytes, PAGE_BYTES);
}

void release_arena(block_arena& arena) {
  if (arena.base != nullptr) ::munmap(arena.base, arena.mapped);
  arena = {};
}

// Gives every slot room for a block of `block_bytes`, while no slot is in
// use. The arena is mapped on the first file and again only for a larger
// block (a longer pattern), so that the blocks of a run reuse pages that
// are already in.
void make_room(search_pool& pool, std::size_t block_bytes) {
  if (pool.arena.slot_bytes >= block_bytes) return;
  release_arena(pool.arena);
  // Slots start on cache lines, so that the vector loads of a block's start
  // never straddle two of them.
  const std::size_t stride = round_up(block_bytes + SLOT_EXTRA_BYTES, 64);
  pool.arena.mapped = arena_bytes(stride * pool.slots.size());
  pool.arena.base = map_huge_page_aligned(pool.arena.mapped);
  pool.arena.slot_bytes = block_bytes;
  for (std::size_t s = 0; s < pool.slots.size(); ++s) {
    pool.slots[s].bytes = pool.arena.base + s * stride;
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
  const std::size_t held = file.held_cr ? 1 : 0;
  if (file.held_cr) slot.bytes[0] = '\r';
  const std::size_t got = read_fully(file.source, file.in_order_offset,
                                     slot.bytes + held, file.block_bytes);
  const bool ended = got < file.block_bytes;
  file.in_order_offset += got;
  bool pending_cr = file.held_cr;
  slot.kept = drop_line_ends(slot.bytes, held, got, pending_cr, file.fold_case);
  file.held_cr = pending_cr && !ended;
  if (file.held_cr) --slot.kept;
  slot.ends_text = ended;
}

void search_block(const file_search& file, block_slot& slot) {
  if (file.set != nullptr && !file.set_of_one) {
    matcher::find_set_in_block(*file.set, text_of(slot), slot.listed);
  } else {
    matcher::find_in_block(file.search, text_of(slot), slot.hits);
  }
}

// Hands the marked hits of a set of one pattern on in small lists, the
// hits across the boundary with the first.
bool hand_over_marked_hits(const file_search& file, const block_slot& slot,
                           std::uint64_t offset) {
  std::array<matcher::block_hit, 256> listed{};
  std::size_t count = 0;
  std::span<const matcher::text_hit> across = file.boundary_hits;
  for (std::size_t word = 0; word < slot.hits.size(); ++word) {
    for (std::uint64_t bits = slot.hits[word]; bits != 0; bits &= bits - 1) {
      listed[count++] = {
          static_cast<std::uint32_t>(
              64 * word + static_cast<std::size_t>(__builtin_ctzll(bits))),
          0};
      if (count == listed.size()) {
        if (!(*file.receive)(across, listed, offset)) return false;
        across = {};
        count = 0;
      }
    }
  }
  return (*file.receive)(across, std::span(listed.data(), count), offset);
}

bool hand_over_set_block(file_search& file, const block_slot& slot) {
  const std::uint64_t offset = file.set_carry.text_size;
  file.boundary_hits.clear();
  matcher::find_set_across_boundary(*file.set, file.set_carry, text_of(slot),
                                    file.boundary_hits);
  if (file.set_of_one) return hand_over_marked_hits(file, slot, offset);
  return (*file.receive)(file.boundary_hits, slot.listed, offset);
}

// The block's share of the positions line: the occurrences that began in the
// blocks before it and end in it, then those inside it. Returns false when
// the output failed.
bool write_block(file_search& file, const block_slot& slot) {
  if (file.set != nullptr) return hand_over_set_block(file, slot);
  const std::uint64_t offset = file.carry.text_size;
  file.boundary_positions.clear();
  matcher::find_across_boundary(file.search, file.carry, text_of(slot),
                                file.boundary_positions);
  write_positions(*file.out, file.line, file.boundary_positions.data(),
                  file.boundary_positions.size());
  write_marked_positions(*file.out, file.line, slot.hits.data(),
                         slot.hits.size(), offset);
  return file.out->write_error == 0;
}

// One thread, one block at a time: small files, and every file when the run
// has a single thread.
void search_on_this_thread(file_search& file, block_slot& slot) {
  while (!file.read_all) {
    read_block_in_order(file, slot);
    file.read_all = slot.ends_text;
    search_block(file, slot);
    if (!write_block(file, slot)) return;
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
  return !file.writing && all_slots_free(pool) && (file.ended || file.read_all);
}

// Blocks after the end of the text are never written.
void drop_unwritten_blocks(search_pool& pool) {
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

// Writes every block whose turn has come, unless another thread is already
// at it (it will find this block too). The lock is let go while writing.
void write_ready_blocks(search_pool& pool, file_search& file, lock& held) {
  if (file.writing) return;
  file.writing = true;
  while (!file.ended) {
    block_slot* slot = searched_block(pool, file.next_to_write);
    if (slot == nullptr) break;
    held.unlock();
    const bool written = write_block(file, *slot);
    held.lock();
    file.ended = !written || slot->ends_text;
    slot->state = slot_state::free;
    ++file.next_to_write;
  }
  if (file.ended) drop_unwritten_blocks(pool);
  file.writing = false;
}

void complete_block(search_pool& pool, file_search& file, block_slot& slot,
                    lock& held) {
  if (file.ended) {
    slot.state = slot_state::free;
    return;
  }
  slot.state = slot_state::searched;
  write_ready_blocks(pool, file, held);
}

// Runs a task taken with next_task; called and returns with the lock held.
void run_task(search_pool& pool, file_search& file, const task& work,
              lock& held) {
  block_slot& slot = *work.slot;
  held.unlock();
  switch (work.kind) {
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
  held.lock();
  if (work.kind == task_kind::read_in_order) {
    file.reading_in_order = false;
    file.read_all = slot.ends_text;
    slot.state = file.ended ? slot_state::free : slot_state::read;
  } else {
    complete_block(pool, file, slot, held);
  }
  pool.changed.notify_all();
}

void work_on_files(search_pool& pool) {
  lock held(pool.mutex);
  while (!pool.stopping) {
    if (pool.current != nullptr) {
      const task work = next_task(pool, *pool.current);
      if (work.kind != task_kind::none) {
        run_task(pool, *pool.current, work, held);
        continue;
      }
    }
    pool.changed.wait(held);
  }
}

void search_on_all_threads(search_pool& pool, file_search& file) {
  lock held(pool.mutex);
  pool.current = &file;
  pool.changed.notify_all();
  while (!finished(pool, file)) {
    const task work = next_task(pool, file);
    if (work.kind == task_kind::none) {
      pool.changed.wait(held);
    } else {
      run_task(pool, file, work, held);
    }
  }
  pool.current = nullptr;
}

}  // namespace

void search_pool_stopper::operator()(search_pool* pool) const {
  {
    const lock held(pool->mutex);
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
  pool->fold_case = settings.fold_case;
  // Each thread works on one block; one more lets a thread that finished a
  // block out of turn go on with the next, and one more lets the in-order
  // reader read ahead.
  pool->slots.resize(threads + 2);
  for (unsigned t = 1; t < threads; ++t) {
    pool->workers.emplace_back(work_on_files, std::ref(*pool));
  }
  return pool;
}

bool folds_case(const search_pool& pool) { return pool.fold_case; }

namespace {

std::size_t block_bytes_for(const search_pool& pool, std::size_t longest) {
  if (pool.block_bytes != 0) return pool.block_bytes;
  return std::max(DEFAULT_BLOCK_BYTES,
                  std::min(BLOCK_PATTERNS * longest, LARGEST_PATTERN_BLOCK));
}

// Reads and searches the file, once the search is set up, and closes it.
void search_file(search_pool& pool, file_search& file) {
  const text_source& source = file.source;
  if (source.fd < 0) return;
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
    if (slot.listed.capacity() > KEPT_LISTED_HITS) {
      std::vector<matcher::block_hit>().swap(slot.listed);
    }
  }
}

}  // namespace

void write_occurrences(search_pool& pool, const text_source& source,
                       std::string_view pattern, output_sink& out) {
  file_search file;
  file.source = source;
  file.search = matcher::prepare_search(pattern);
  file.block_bytes = block_bytes_for(pool, pattern.size());
  file.fold_case = pool.fold_case;
  file.out = &out;
  matcher::begin_text(file.search, file.carry, file.boundary_positions);
  write_positions(out, file.line, file.boundary_positions.data(),
                  file.boundary_positions.size());
  search_file(pool, file);
}

void search_set(search_pool& pool, const text_source& source,
                const matcher::pattern_set& set,
                const set_hits_receiver& receive) {
  file_search file;
  file.source = source;
  file.set = &set;
  file.receive = &receive;
  // A near search has no bitmap of its own: it lists its hits.
  file.set_of_one = set.patterns.size() == 1 && set.near == nullptr;
  if (file.set_of_one) file.search = matcher::prepare_search(set.patterns[0]);
  file.block_bytes = block_bytes_for(pool, set.longest);
  file.fold_case = pool.fold_case;
  matcher::begin_set_text(set, file.set_carry);
  search_file(pool, file);
  release_large_hit_lists(pool);
}

}  // namespace driver
