// rkfind-amplicon's products in one record, found as its sites come in
// order of position, as a PCR pairs them: on each strand, from a first
// site to a second site downstream of it (starting at or after its start,
// ending at or after its end), up to max_length bases, each pair of sites
// one product.
//
// Sites are kept, not products. A first site waits until no second site in
// reach can come any more (with a bound on the length, once the sites have
// passed it by the bound; else at the record's end); then its products are
// written, in the rows' order, from the second sites kept for its key (pair
// and strand). A second site is kept only while a waiting first site of its
// key may end a product there. With -c the second sites near the record's
// start are kept too, for the products that run across its origin, which
// are written at the record's end.
#ifndef RKFIND_TOOLS_AMPLICON_PRODUCTS_H
#define RKFIND_TOOLS_AMPLICON_PRODUCTS_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "seq/tool.h"
#include "tools/amplicon/primers.h"
#include "tools/amplicon/sequence_store.h"

namespace amplicon {

struct output_settings {
  std::uint64_t max_length = 2000;  // 0: no bound
  bool circular = false;
  bool bed = false;
  bool no_sequence = false;
};

struct first_site {
  std::int64_t start = 0;
  std::uint32_t key = 0;
  std::uint32_t mismatches = 0;
};

struct second_site {
  std::int64_t start = 0;
  std::uint32_t mismatches = 0;
};

// A site found: where it starts in the record, which pattern, its
// mismatches.
struct found_site {
  std::int64_t start = 0;
  std::uint32_t pattern = 0;
  std::uint32_t mismatches = 0;
};

struct record_products {
  const search_plan* plan = nullptr;
  const std::vector<primer_pair>* pairs = nullptr;
  output_settings settings;
  std::string id;  // the record's
  // The record's length once it has ended; until then no product wraps.
  std::int64_t length = INT64_MAX;
  bool ended = false;
  std::deque<first_site> waiting;                // by start
  std::vector<std::uint64_t> pending;            // waiting first sites by key
  std::vector<std::deque<second_site>> seconds;  // by key, by start
  std::vector<std::vector<second_site>> early;   // by key, with -c
  std::vector<std::uint32_t> touched;            // keys with early sites
  // The bytes of the sequence; with -c, also its first head_bytes bytes
  // apart (the ends of products across the origin), unless the store is
  // told to keep every byte from the start.
  sequence_store store;
  std::string head;
  std::uint64_t head_bytes = 0;
  std::string piece;  // bytes read back
};

// Sizes the lists for the plan's keys.
void prepare_products(record_products& products, const search_plan& plan,
                      const std::vector<primer_pair>& pairs,
                      const output_settings& settings);

// Starts a record.
void begin_products(record_products& products, const std::string& id);

// The sites at one position, all of them: first sites before second
// sites, since a product may end its second site where it starts.
void add_sites(record_products& products, const found_site* sites,
               std::size_t count);

// Writes the products of the first sites that start at or before `bound`.
void write_settled(record_products& products, std::int64_t bound,
                   seq::tool_output& out);

// The record ended, `length` bytes long: writes the products left.
void end_products(record_products& products, std::int64_t length,
                  seq::tool_output& out);

// The record's bytes [from, to) (to <= its length), from the head or the
// store.
void read_record(record_products& products, std::int64_t from, std::int64_t to,
                 std::string& piece);

}  // namespace amplicon

#endif  // RKFIND_TOOLS_AMPLICON_PRODUCTS_H
