#include "tools/amplicon/products.h"

#include <algorithm>
#include <utility>

namespace amplicon {

namespace {

// An amplicon is read back and written this many bytes at a time, however
// long it is.
constexpr std::int64_t AMPLICON_PIECE = std::int64_t{1} << 20;

// The index of the first site from `from` on whose start is at least
// `start`.
template <typename Sites>
std::size_t first_from(const Sites& sites, std::int64_t start,
                       std::size_t from = 0) {
  const auto found = std::lower_bound(
      sites.begin() + static_cast<std::ptrdiff_t>(from), sites.end(), start,
      [](const second_site& site, std::int64_t value) {
        return site.start < value;
      });
  return static_cast<std::size_t>(found - sites.begin());
}

// The second sites that end the products of one first site, by end: those
// in the record from its start on, then, with -c at the record's end, the
// early ones one turn further.
struct product_ends {
  std::uint32_t key = 0;
  std::uint32_t first_mismatches = 0;
  std::size_t low = 0, high = 0;              // in seconds[key]
  std::size_t early_low = 0, early_high = 0;  // in early[key]
};

bool has_next(const product_ends& ends) {
  return ends.low < ends.high || ends.early_low < ends.early_high;
}

// The next product's second site and its end.
std::pair<second_site, std::int64_t> next_end(const record_products& products,
                                              const product_ends& ends) {
  const std::int64_t second = products.plan->second_length[ends.key];
  if (ends.low < ends.high) {
    const second_site& site = products.seconds[ends.key][ends.low];
    return {site, site.start + second};
  }
  const second_site& site = products.early[ends.key][ends.early_low];
  return {site, site.start + products.length + second};
}

void step(product_ends& ends) {
  if (ends.low < ends.high) {
    ++ends.low;
  } else {
    ++ends.early_low;
  }
}

product_ends ends_of(const record_products& products, std::int64_t start,
                     std::uint32_t key, std::uint32_t first_mismatches) {
  const std::int64_t first = products.plan->first_length[key];
  const std::int64_t second = products.plan->second_length[key];
  const auto bound = static_cast<std::int64_t>(products.settings.max_length);
  product_ends ends{key, first_mismatches, 0, 0, 0, 0};
  const std::deque<second_site>& seconds = products.seconds[key];
  ends.low = first_from(seconds, std::max(start, start + first - second));
  ends.high =
      bound != 0
          ? std::max(ends.low,
                     first_from(seconds, start + bound - second + 1, ends.low))
          : seconds.size();
  if (products.ended && products.settings.circular) {
    const std::vector<second_site>& early = products.early[key];
    const std::int64_t turn = products.length;
    ends.early_low = first_from(early, start + first - second - turn);
    ends.early_high = first_from(early, start, ends.early_low);
    if (bound != 0) {
      ends.early_high = std::min(
          ends.early_high,
          first_from(early, start + bound - second - turn + 1, ends.early_low));
    }
  }
  return ends;
}

// The product [start, end) on the record's plus strand, in pieces of at
// most AMPLICON_PIECE bytes, each run across the origin as many times as it
// does; on - read backwards, complemented.
void write_amplicon(record_products& products, std::int64_t start,
                    std::int64_t end, bool minus, seq::tool_output& out) {
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;
  for (; start < end; start = 0, end -= products.length) {
    parts.emplace_back(start, std::min(end, products.length));
  }
  if (minus) std::reverse(parts.begin(), parts.end());
  for (auto [from, to] : parts) {
    while (from < to) {
      if (!minus) {
        const std::int64_t upto = std::min(to, from + AMPLICON_PIECE);
        read_record(products, from, upto, products.piece);
        seq::write_text(out, products.piece);
        from = upto;
        continue;
      }
      const std::int64_t down = std::max(from, to - AMPLICON_PIECE);
      read_record(products, down, to, products.piece);
      seq::write_text(out, seq::reverse_complement(products.piece));
      to = down;
    }
  }
}

void write_row(record_products& products, std::int64_t start, std::int64_t end,
               std::uint32_t key, std::uint32_t first_mismatches,
               std::uint32_t second_mismatches, seq::tool_output& out) {
  const primer_pair& pair = (*products.pairs)[key / 2];
  const bool minus = key % 2 == 1;
  const char* sign = minus ? "-" : "+";
  seq::write_text(out, products.id);
  seq::write_text(out, "\t");
  if (products.settings.bed) {
    seq::write_number(out, static_cast<std::uint64_t>(start));
    seq::write_text(out, "\t");
    seq::write_number(out, static_cast<std::uint64_t>(end));
    seq::write_text(out, "\t");
    seq::write_text(out, pair.name);
    seq::write_text(out, "\t");
    seq::write_number(out, std::uint64_t{first_mismatches} + second_mismatches);
    seq::write_text(out, "\t");
    seq::write_text(out, sign);
  } else {
    seq::write_text(out, pair.name);
    seq::write_text(out, "\t");
    seq::write_text(out, sign);
    seq::write_text(out, "\t");
    seq::write_number(out, static_cast<std::uint64_t>(start + 1));
    seq::write_text(out, "\t");
    seq::write_number(out, static_cast<std::uint64_t>(end));
    seq::write_text(out, "\t");
    seq::write_number(out, static_cast<std::uint64_t>(end - start));
    // fwdMismatches, revMismatches: the first site's are the forward
    // primer's on +, the reverse primer's on -.
    seq::write_text(out, "\t");
    seq::write_number(out, minus ? second_mismatches : first_mismatches);
    seq::write_text(out, "\t");
    seq::write_number(out, minus ? first_mismatches : second_mismatches);
  }
  if (!products.settings.no_sequence) {
    seq::write_text(out, "\t");
    write_amplicon(products, start, end, minus, out);
  }
  seq::write_text(out, "\n");
}

// The rows of the first sites at one start, by end, then key: each key's
// ends come in order, and the smallest is taken among the keys.
void write_group(record_products& products, std::int64_t start,
                 std::vector<product_ends>& group, seq::tool_output& out) {
  while (true) {
    product_ends* next = nullptr;
    std::int64_t next_at = 0;
    for (product_ends& ends : group) {
      if (!has_next(ends)) continue;
      const std::int64_t end = next_end(products, ends).second;
      if (next == nullptr || end < next_at) {
        next = &ends;
        next_at = end;
      }
    }
    if (next == nullptr) return;
    const second_site site = next_end(products, *next).first;
    write_row(products, start, next_at, next->key, next->first_mismatches,
              site.mismatches, out);
    step(*next);
  }
}

// A key's first sites left: its second sites before them can end no
// product any more.
void drop_seconds(record_products& products, std::uint32_t key,
                  std::int64_t start) {
  std::deque<second_site>& seconds = products.seconds[key];
  if (--products.pending[key] == 0) {
    seconds.clear();
    return;
  }
  while (!seconds.empty() && seconds.front().start <= start) {
    seconds.pop_front();
  }
}

void add_first_site(record_products& products, std::uint32_t key,
                    const found_site& site) {
  products.waiting.push_back({site.start, key, site.mismatches});
  ++products.pending[key];
}

// Kept while a waiting first site of its key may end a product there; with
// -c, near the record's start, also for the products across the origin.
void add_second_site(record_products& products, std::uint32_t key,
                     const found_site& site) {
  if (products.pending[key] > 0) {
    products.seconds[key].push_back({site.start, site.mismatches});
  }
  const std::uint64_t bound = products.settings.max_length;
  if (products.settings.circular &&
      (bound == 0 || static_cast<std::uint64_t>(site.start) < bound)) {
    std::vector<second_site>& early = products.early[key];
    if (early.empty()) products.touched.push_back(key);
    early.push_back({site.start, site.mismatches});
  }
}

}  // namespace

void prepare_products(record_products& products, const search_plan& plan,
                      const std::vector<primer_pair>& pairs,
                      const output_settings& settings) {
  products.plan = &plan;
  products.pairs = &pairs;
  products.settings = settings;
  const std::size_t keys = pairs.size() * 2;
  products.pending.assign(keys, 0);
  products.seconds.assign(keys, {});
  products.early.assign(keys, {});
}

void begin_products(record_products& products, const std::string& id) {
  products.id = id;
  products.length = INT64_MAX;
  products.ended = false;
  for (std::uint32_t key : products.touched) products.early[key].clear();
  products.touched.clear();
  products.head.clear();
  clear_store(products.store);
}

void add_sites(record_products& products, const found_site* sites,
               std::size_t count) {
  for (bool second : {false, true}) {
    for (std::size_t at = 0; at < count; ++at) {
      for (const site_role& role : products.plan->roles[sites[at].pattern]) {
        if (role.second != second) continue;
        if (second) {
          add_second_site(products, role.key, sites[at]);
        } else {
          add_first_site(products, role.key, sites[at]);
        }
      }
    }
  }
}

void write_settled(record_products& products, std::int64_t bound,
                   seq::tool_output& out) {
  std::vector<product_ends> group;
  while (!products.waiting.empty() && products.waiting.front().start <= bound) {
    const std::int64_t start = products.waiting.front().start;
    group.clear();
    while (!products.waiting.empty() &&
           products.waiting.front().start == start) {
      const first_site& site = products.waiting.front();
      group.push_back(ends_of(products, start, site.key, site.mismatches));
      products.waiting.pop_front();
    }
    std::sort(group.begin(), group.end(),
              [](const product_ends& a, const product_ends& b) {
                return a.key < b.key;
              });
    write_group(products, start, group, out);
    for (const product_ends& ends : group) {
      drop_seconds(products, ends.key, start);
    }
  }
}

void end_products(record_products& products, std::int64_t length,
                  seq::tool_output& out) {
  products.length = length;
  products.ended = true;
  write_settled(products, INT64_MAX, out);
}

void read_record(record_products& products, std::int64_t from, std::int64_t to,
                 std::string& piece) {
  if (static_cast<std::uint64_t>(to) <= products.head.size()) {
    piece.assign(products.head, static_cast<std::size_t>(from),
                 static_cast<std::size_t>(to - from));
    return;
  }
  read_bytes(products.store, static_cast<std::uint64_t>(from),
             static_cast<std::uint64_t>(to), piece);
}

}  // namespace amplicon
