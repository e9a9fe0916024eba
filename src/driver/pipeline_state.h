// The state the pipeline's reading and its threads share: the slots that
// hold blocks, the file being searched, and the pool. Not for use outside
// pipeline.cpp and pipeline_threads.cpp.
#ifndef RKFIND_DRIVER_PIPELINE_STATE_H
#define RKFIND_DRIVER_PIPELINE_STATE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/block_arena.h"
#include "driver/pipeline.h"
#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {

// Room in a slot beyond the block: a carriage return carried over from the
// block before, and the byte after the block, read to see whether a
// carriage return at the block's end belongs to a CR LF pair.
inline constexpr std::size_t SLOT_EXTRA_BYTES = 2;

enum class slot_state {
  free,
  filling,    // a thread is reading the block into it
  read,       // read in order, waiting to be searched
  searching,  // a thread is searching it
  searched,   // waiting for its turn to be handed on
};

struct block_slot {
  char* bytes = nullptr;  // block_bytes + SLOT_EXTRA_BYTES, in the pool's arena
  std::size_t kept = 0;   // bytes of text once line ends are gone
  matcher::block_hits hits;  // occurrences wholly inside the block
  // The windows before this one have their hits in `hits` (or handed on);
  // the rest are searched as the block is handed on. kept when all are.
  std::size_t searched_to = 0;
  std::uint64_t index = 0;  // place among the file's blocks
  bool ends_text = false;   // the file ended (or failed) inside it
  int read_error = 0;       // errno of the read that failed inside it
  slot_state state = slot_state::free;
};

// One file being searched. The reading fields belong to the pool's lock; the
// handing-on fields to the one thread that holds `handing_on`.
struct file_search {
  text_source source;
  const matcher::pattern_set* set = nullptr;
  const hits_sink* sink = nullptr;
  std::size_t block_bytes = 0;
  std::size_t block_hits = 0;  // hits listed at most, per part of a block
  bool fold_case = false;

  // Blocks [0, offset_blocks) lie within the size the file reported and are
  // read at their offsets, by any thread; after them the file is read in
  // order, by one thread at a time, from in_order_offset.
  std::uint64_t offset_blocks = 0;
  std::uint64_t next_block = 0;  // the index the next block read gets
  std::uint64_t in_order_offset = 0;
  bool reading_in_order = false;
  bool carried_cr =
      false;  // the last in-order block ended in a carriage return
  bool read_all = false;

  std::uint64_t next_to_hand_on = 0;
  bool handing_on = false;
  // The text ended in a block already handed on, or the sink stopped: later
  // blocks are dropped and no more are read.
  bool ended = false;
  // The error of a failed read that ended the text, once its block is
  // handed on: a block read after it never is.
  int read_error = 0;
  matcher::text_stream stream;
  std::vector<matcher::text_hit> across;
};

struct search_pool {
  std::size_t block_bytes = 0;  // 0: chosen for each pattern
  std::size_t block_hits = DEFAULT_BLOCK_HITS;
  block_arena arena;
  std::mutex mutex;
  std::condition_variable changed;  // any change of a slot or of `current`
  std::vector<block_slot> slots;
  std::vector<std::thread> workers;
  file_search* current = nullptr;  // the file the workers help with
  bool stopping = false;
};

inline std::string_view text_of(const block_slot& slot) {
  return {slot.bytes, slot.kept};
}

// Reads the block at its offset and drops its line ends; reads the file's
// next block in order. Both set slot.kept and slot.ends_text.
void read_block_at_offset(const file_search& file, block_slot& slot);
void read_block_in_order(file_search& file, block_slot& slot);

// Finds the occurrences wholly inside the slot's block, as many parts of it
// as its list holds.
void search_block(const file_search& file, block_slot& slot);

// Hands the block on: the occurrences that began in the blocks before it and
// end in it, then those inside it, the parts not yet searched searched now.
// Returns false when the sink stopped.
bool hand_on_block(file_search& file, block_slot& slot);

// The loop of each of the pool's threads, until the pool stops.
void work_on_files(search_pool& pool);

// Reads and searches the file on every thread of the pool, the calling one
// included, until its last block is handed on or the sink stops.
void search_on_all_threads(search_pool& pool, file_search& file);

}  // namespace driver

#endif  // RKFIND_DRIVER_PIPELINE_STATE_H
