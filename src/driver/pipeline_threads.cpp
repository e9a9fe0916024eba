// The pipeline's threads: which block each thread reads or searches next,
// and handing the searched blocks on in the order of the text, whichever
// thread completes the one that is next.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "driver/pipeline_state.h"

namespace driver {
namespace {

using lock = std::unique_lock<std::mutex>;

// Everything below runs under the pool's lock unless it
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
  return !file.handing_on && all_slots_free(pool) &&
         (file.ended || file.read_all);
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

}  // namespace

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

}  // namespace driver
