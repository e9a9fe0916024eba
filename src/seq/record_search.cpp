#include "seq/record_search.h"

#include <algorithm>
#include <cstring>
#include <string>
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

// The bytes searched for a block as read: themselves, or a copy in
// `folded` with U as T and folded to upper case, as the settings ask.
std::string_view searched_text(const std::string& piece,
                               const record_search_settings& settings,
                               std::string& folded) {
  const bool as_dna = settings.rna_as_dna && holds_rna(piece);
  if (!settings.fold_case && !as_dna) return piece;
  folded = piece;
  if (as_dna) rna_to_dna(folded);
  if (settings.fold_case) fold_upper(folded);
  return folded;
}

// One record's search: the hits not yet handed on, kept in order, and the
// record's bytes that they may still need.
struct record_state {
  const matcher::pattern_set& set;
  const record_sink& sink;
  std::vector<record_hit> pending;  // ordered
  std::size_t merged_from = 0;      // pending[merged_from, end) are new
  std::string recent;               // the record's bytes from recent_at
  std::uint64_t recent_at = 0;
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
      const std::size_t length = state.set.patterns[hit.pattern].size();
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

// Searches one block and hands on what became final.
bool search_block(record_state& state, matcher::text_stream& stream,
                  std::string_view searched, std::string_view as_read,
                  const record_search_settings& settings,
                  std::vector<matcher::text_hit>& across,
                  matcher::block_hits& inside) {
  const std::uint64_t offset = stream.carry.text_size;
  if (state.sink.sequence && !state.sink.sequence(as_read, offset)) {
    return false;
  }
  state.recent.append(as_read);
  across.clear();
  search_across(stream, searched, across);
  for (const matcher::text_hit& hit : across) {
    state.pending.push_back({hit.position, hit.pattern});
  }
  merge_new(state);
  const std::size_t longest = state.set.longest;
  const std::uint64_t block_end = offset + searched.size();
  // Hits that end in a later block begin after this bound.
  const std::uint64_t settled =
      block_end + 1 > longest ? block_end + 1 - longest : 0;
  std::size_t first = 0;
  while (first < searched.size()) {
    const std::size_t stop = matcher::find_in_block_part(
        state.set, searched, first, settings.block_hits, inside);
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

}  // namespace

search_status search_records(fasta_reader& reader,
                             const matcher::pattern_set& set,
                             const record_search_settings& settings,
                             const record_sink& sink) {
  fasta_record record;
  std::string piece;
  std::string folded;
  std::vector<matcher::text_hit> across;
  matcher::block_hits inside;
  while (next_record(reader, record)) {
    if (sink.begin_record && !sink.begin_record(record)) {
      return search_status::stopped;
    }
    record_state state{set, sink, {}, 0, {}, 0};
    across.clear();
    matcher::text_stream stream = matcher::begin_stream(set, across);
    for (const matcher::text_hit& hit : across) {
      state.pending.push_back({hit.position, hit.pattern});
    }
    while (read_sequence(reader, piece, settings.block_bytes)) {
      const std::string_view searched = searched_text(piece, settings, folded);
      if (!search_block(state, stream, searched, piece, settings, across,
                        inside)) {
        return search_status::stopped;
      }
    }
    const std::uint64_t length = stream.carry.text_size;
    if (!release(state, length + 1)) return search_status::stopped;
    if (!reader.error.empty()) return search_status::read_failed;
    if (sink.end_record && !sink.end_record(record, length)) {
      return search_status::stopped;
    }
  }
  return reader.error.empty() ? search_status::done
                              : search_status::read_failed;
}

}  // namespace seq
