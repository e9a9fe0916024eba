// The FASTA reader against a plain split-and-join of the same bytes, and the
// record search against a whole-record search, over every block size.
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef RKFIND_HAVE_ZLIB
#include <zlib.h>
#endif

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "matcher/matcher.h"
#include "seq/fasta.h"
#include "seq/record_search.h"

namespace {

#ifdef RKFIND_HAVE_ZLIB
constexpr bool COMPRESSED_TOO[] = {false, true};
#else
constexpr bool COMPRESSED_TOO[] = {false};
#endif

struct plain_record {
  std::string header;
  std::string sequence;
  friend bool operator==(const plain_record&, const plain_record&) = default;
  friend void PrintTo(const plain_record& record, std::ostream* out) {
    *out << ">" << record.header << " " << record.sequence;
  }
};

// The rule written plainly: lines end at a line feed, a carriage return
// before it is line end too; a line starting with '>' opens a record.
std::vector<plain_record> plain_records(const std::string& bytes) {
  std::vector<plain_record> records;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t newline = bytes.find('\n', at);
    const bool ended = newline != std::string::npos;
    if (!ended) newline = bytes.size();
    std::string line = bytes.substr(at, newline - at);
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '>') {
      records.push_back({line.substr(1), ""});
    } else if (!records.empty()) {
      records.back().sequence += line;
    }
    at = newline + 1;
  }
  return records;
}

std::string write_temp(const std::string& bytes, bool compress) {
  char name[] = "/tmp/seq_test_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  if (compress) {
#ifdef RKFIND_HAVE_ZLIB
    gzFile gz = gzopen(name, "wb");
    gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(gz);
#endif
  } else {
    std::FILE* file = std::fopen(name, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return name;
}

#ifdef RKFIND_HAVE_ZLIB
// The bytes as bgzip writes them: members of at most `block` input bytes,
// each with the extra field `BC` that holds its size, then the empty block
// that marks the end.
std::string bgzf_bytes(const std::string& bytes, std::size_t block) {
  std::string file;
  auto put16 = [&file](std::size_t v) {
    file += static_cast<char>(v & 0xff);
    file += static_cast<char>(v >> 8 & 0xff);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  for (std::size_t at = 0; at <= bytes.size(); at += block) {
    const std::string chunk = bytes.substr(at, block);
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&zs, chunk.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = static_cast<uInt>(chunk.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = static_cast<uInt>(packed.size());
    deflate(&zs, Z_FINISH);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    file += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff", 10);
    put16(6);
    file += "BC";
    put16(2);
    put16(packed.size() + 25);
    file += packed;
    put32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
    put32(static_cast<std::uint32_t>(chunk.size()));
    if (chunk.empty()) break;
  }
  return file;
}
#endif

std::vector<plain_record> read_all(const std::string& name, std::size_t most, std::string& error) {
  seq::fasta_reader reader = seq::open_fasta(name, error);
  std::vector<plain_record> records;
  seq::fasta_record record;
  std::string piece;
  while (seq::next_record(reader, record)) {
    records.push_back({record.header, ""});
    while (seq::read_sequence(reader, piece, most)) {
      EXPECT_LE(piece.size(), most);
      records.back().sequence += piece;
    }
  }
  return records;
}

// Reads every record of `name` in pieces of each size in `mosts`, expecting
// `expected` and no error.
void expect_records(const std::string& name, const std::vector<plain_record>& expected,
                    std::initializer_list<std::size_t> mosts) {
  for (std::size_t most : mosts) {
    SCOPED_TRACE(testing::Message() << "most " << most);
    std::string error;
    EXPECT_EQ(read_all(name, most, error), expected);
    EXPECT_EQ(error, "");
  }
}

// Reads `name` to its end; the reader's error.
std::string error_at_end(const std::string& name) {
  std::string error;
  seq::fasta_reader reader = seq::open_fasta(name, error);
  seq::fasta_record record;
  std::string piece;
  while (seq::next_record(reader, record)) {
    while (seq::read_sequence(reader, piece, 100)) {
    }
  }
  return reader.error;
}

// A search's hand-over written out: `>ID` for each record begun, then
// `POSITION:PATTERN:WINDOW` for each hit.
struct row_sink {
  std::vector<std::string> rows;
  seq::record_sink sink;
  row_sink() {
    sink.begin_record = [this](const seq::fasta_record& record) {
      rows.push_back(">" + record.id);
      return true;
    };
    sink.hit = [this](const seq::record_hit& hit, std::string_view window) {
      rows.push_back(std::to_string(hit.position) + ":" + std::to_string(hit.pattern) + ":" +
                     std::string(window));
      return true;
    };
  }
};

template <typename searcher>
std::vector<std::string> search_rows(const std::string& name, const searcher& search,
                                     const seq::record_search_settings& settings) {
  std::string error;
  seq::fasta_reader reader = seq::open_fasta(name, error);
  row_sink out;
  EXPECT_EQ(seq::search_records(reader, search, settings, out.sink), seq::search_status::done);
  return out.rows;
}

TEST(FastaReader, JoinsLinesAsThePlainRuleDoes) {
  const std::vector<std::string> files = {
      ">a\nACGT\nAC\n>b desc\nGG\n",
      ">a\r\nAC\r\nGT\r\n>b\r\nTT",
      ">a\nAC\rGT\n",                // a lone CR is data
      "junk\n>a\nA>C\n>b\n\n\nG\n",  // '>' inside a line is data
      ">a\nACG\r",                   // a CR at the end of the file is data
      ">\n\n>x y\tz\n",
      "\n\n>only header",
  };
  for (const std::string& bytes : files) {
    for (bool compress : COMPRESSED_TOO) {
      SCOPED_TRACE(testing::Message() << bytes << " compressed " << compress);
      const std::string name = write_temp(bytes, compress);
      expect_records(name, plain_records(bytes), {1, 2, 3, 7, 1000});
      std::remove(name.c_str());
    }
  }
}

#ifdef RKFIND_HAVE_ZLIB
// Lines of every length up to 60, CR LF ended, in 30 records.
std::string many_lines() {
  std::string bytes;
  for (int r = 0; r < 30; ++r) {
    bytes += ">r" + std::to_string(r) + "\n";
    for (int line = 0; line < r * 7; ++line) {
      bytes += std::string(static_cast<std::size_t>(line % 61), "ACGT"[line % 4]) + "\r\n";
    }
  }
  return bytes;
}

// Appends a plain gzip member holding `bytes` to the file `name`.
void append_gzip_member(const std::string& name, const std::string& bytes) {
  gzFile gz = gzopen(name.c_str(), "ab");
  gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(gz);
}

TEST(FastaReader, ReadsBlockGzipAsPlainGzip) {
  const std::string bytes = many_lines();
  for (std::size_t block : {1, 7, 100, 65280}) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    const std::string name = write_temp(bgzf_bytes(bytes, block), false);
    expect_records(name, plain_records(bytes), {50});
    // A plain gzip member after the blocks is read on.
    append_gzip_member(name, ">tail\nAC\n");
    expect_records(name, plain_records(bytes + ">tail\nAC\n"), {1000});
    std::remove(name.c_str());
  }
}
#endif

// The runs of bytes for which in_run holds: start and length each.
template <typename predicate>
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_of(const std::string& bases,
                                                             predicate in_run) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  std::size_t i = 0;
  while (i < bases.size()) {
    std::size_t end = i;
    while (end < bases.size() && in_run(bases[end])) ++end;
    if (end > i) found.emplace_back(i, end - i);
    i = end + (end == i ? 1 : 0);
  }
  return found;
}

// Four bases a byte, T C A G as 0 to 3, the first in the top bits.
std::string packed_bases(const std::string& bases) {
  std::string packed;
  for (std::size_t i = 0; i < bases.size(); i += 4) {
    unsigned byte = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = i + k < bases.size() ? static_cast<char>(std::toupper(bases[i + k])) : 'T';
      const unsigned code = c == 'C' ? 1 : c == 'A' ? 2 : c == 'G' ? 3 : 0;
      byte = byte << 2 | code;
    }
    packed += static_cast<char>(byte);
  }
  return packed;
}

void put32(std::string& file, std::uint32_t value, bool swap) {
  if (swap) value = __builtin_bswap32(value);
  file.append(reinterpret_cast<const char*>(&value), 4);
}

// One record's part of a 2bit file: its length, N blocks, mask blocks, a
// reserved word and its packed bases.
std::string twobit_body(const std::string& bases, bool swap) {
  std::string body;
  put32(body, static_cast<std::uint32_t>(bases.size()), swap);
  const auto n_runs = runs_of(bases, [](char c) { return c == 'N' || c == 'n'; });
  const auto mask_runs = runs_of(bases, [](char c) { return c >= 'a' && c <= 'z'; });
  for (const auto* found : {&n_runs, &mask_runs}) {
    put32(body, static_cast<std::uint32_t>(found->size()), swap);
    for (const auto& run : *found) put32(body, run.first, swap);
    for (const auto& run : *found) put32(body, run.second, swap);
  }
  put32(body, 0, swap);
  return body + packed_bases(bases);
}

// A 2bit file of these records, as UCSC's format lays it out: a header, an
// index of names and offsets, then each record's body. `swap` writes the
// other byte order, `version` 1 has 64-bit offsets.
std::string twobit_bytes(const std::vector<plain_record>& records, bool swap,
                         std::uint32_t version) {
  std::string file;
  for (std::uint32_t word :
       {0x1A412743u, version, static_cast<std::uint32_t>(records.size()), 0u}) {
    put32(file, word, swap);
  }
  std::size_t index_size = 0;
  for (const plain_record& record : records) {
    index_size += 1 + record.header.size() + (version == 1 ? 8 : 4);
  }
  std::uint64_t offset = 16 + index_size;
  std::string bodies;
  for (const plain_record& record : records) {
    file += static_cast<char>(record.header.size());
    file += record.header;
    if (version == 1) {
      const std::uint64_t v = swap ? __builtin_bswap64(offset) : offset;
      file.append(reinterpret_cast<const char*>(&v), 8);
    } else {
      put32(file, static_cast<std::uint32_t>(offset), swap);
    }
    const std::string body = twobit_body(record.sequence, swap);
    offset += body.size();
    bodies += body;
  }
  return file + bodies;
}

TEST(FastaReader, ReadsTwoBitRecordsWithTheirNAndMaskBlocks) {
  const std::vector<plain_record> records = {
      {"chr1", "ACGTNNNNacgtnnACGTTGCA"},
      {"empty", ""},
      {"chrM", "GATTACAgattacaNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNTTT"},
      {"x", "nnnnC"},
  };
  for (bool swap : {false, true}) {
    for (std::uint32_t version : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "swap " << swap << " version " << version);
      const std::string name = write_temp(twobit_bytes(records, swap, version), false);
      expect_records(name, records, {1, 3, 5, 1000});
      std::remove(name.c_str());
    }
  }
  // A file cut short is an error, not a shorter genome.
  const std::string whole = twobit_bytes(records, false, 0);
  const std::string name = write_temp(whole.substr(0, whole.size() - 3), false);
  EXPECT_NE(error_at_end(name), "");
  std::remove(name.c_str());
}

TEST(FastaReader, IdIsTheFirstWord) {
  EXPECT_EQ(seq::first_word("chr1 human"), "chr1");
  EXPECT_EQ(seq::first_word("  \tx\ty"), "x");
  EXPECT_EQ(seq::first_word(""), "");
  EXPECT_EQ(seq::first_word("a\vb"), "a");
}

// The bytes of a file.
std::string file_bytes(const std::string& name) {
  std::string bytes;
  std::FILE* file = std::fopen(name.c_str(), "rb");
  char buffer[8192];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  return bytes;
}

TEST(FastaReader, RefusesWhatItCannotRead) {
  std::string error;
  seq::open_fasta("/nonexistent/file.fa", error);
  EXPECT_EQ(error, "No such file or directory");
  const std::string name = write_temp("ACGT\nno header > here\n", false);
  error.clear();
  seq::open_fasta(name, error);
  EXPECT_EQ(error, seq::NO_HEADER);
  std::remove(name.c_str());
}

#ifdef RKFIND_HAVE_ZLIB
TEST(FastaReader, FailsOnAGzipStreamCutShort) {
  const std::string whole = write_temp(">a\n" + std::string(5000, 'A'), true);
  const std::string packed = file_bytes(whole);
  std::remove(whole.c_str());
  const std::string cut = write_temp(packed.substr(0, packed.size() - 6), false);
  EXPECT_NE(error_at_end(cut), "");
  std::remove(cut.c_str());
}
#endif

// Records of random lengths over "ACa", their lines cut at random.
std::string random_records(std::vector<std::string>& sequences) {
  std::mt19937 random(5);
  std::string bytes;
  for (int r = 0; r < 4; ++r) {
    bytes += ">r" + std::to_string(r) + "\n";
    std::string sequence;
    const int length = static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) {
      const char c = "ACa"[random() % 3];
      sequence += c;
      bytes += c;
      if (random() % 7 == 0) bytes += '\n';
    }
    bytes += '\n';
    sequences.push_back(sequence);
  }
  return bytes;
}

// What the search must hand over, found by comparing every pattern at every
// position of each record (folded, when asked), windows as read.
std::vector<std::string> expected_rows(const std::vector<std::string>& sequences,
                                       const std::vector<std::string_view>& patterns, bool fold) {
  std::vector<std::string> rows;
  for (std::size_t r = 0; r < sequences.size(); ++r) {
    rows.push_back(">r" + std::to_string(r));
    std::string text = sequences[r];
    if (fold) {
      for (char& c : text) c = static_cast<char>(std::toupper(c));
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (std::uint32_t p = 0; p < patterns.size(); ++p) {
        if (text.compare(at, patterns[p].size(), patterns[p]) == 0) {
          rows.push_back(std::to_string(at) + ":" + std::to_string(p) + ":" +
                         sequences[r].substr(at, patterns[p].size()));
        }
      }
    }
  }
  return rows;
}

TEST(RecordSearch, HandsOnEveryRecordsHitsInOrderAtEveryBlockSize) {
  std::vector<std::string> sequences;
  const std::string name = write_temp(random_records(sequences), false);
  const std::vector<std::string_view> patterns = {"AC", "A", "CAAC", "AAAAAA"};
  const matcher::pattern_set set = matcher::prepare_set(patterns);
  for (unsigned threads : {1u, 3u}) {
    for (bool fold : {false, true}) {
      const std::vector<std::string> expected = expected_rows(sequences, patterns, fold);
      for (std::size_t block : {1, 2, 3, 5, 8, 64}) {
        for (std::size_t most_hits : {1, 3, 1000}) {
          SCOPED_TRACE(testing::Message() << "block " << block << " hits " << most_hits << " fold "
                                          << fold << " threads " << threads);
          seq::record_search_settings settings;
          settings.fold_case = fold;
          settings.block_bytes = block;
          settings.block_hits = most_hits;
          settings.threads = threads;
          EXPECT_EQ(search_rows(name, set, settings), expected);
        }
      }
    }
  }
  std::remove(name.c_str());
}

TEST(RecordSearch, ReadsRnaAsDnaWhenAskedAndHandsOnTheBytesAsRead) {
  const std::string name = write_temp(">r\nAuGU\nUUtA\n>s\nACGT\n", false);
  const matcher::pattern_set set = matcher::prepare_set({"TT", "AT"});
  seq::record_search_settings settings;
  settings.rna_as_dna = true;
  settings.block_bytes = 3;
  EXPECT_EQ(search_rows(name, set, settings),
            (std::vector<std::string>{">r", "3:0:UU", "4:0:UU", ">s"}));
  settings.fold_case = true;
  EXPECT_EQ(search_rows(name, set, settings),
            (std::vector<std::string>{">r", "0:1:Au", "3:0:UU", "4:0:UU", "5:0:Ut", ">s"}));
  std::remove(name.c_str());
}

// A scanner of its own: windows of three equal bytes, and (pattern 1) those
// that begin with 'C'; every window found once, at every block size.
TEST(RecordSearch, RunsTheCallersOwnScannerOverEveryWindowOnce) {
  const std::string name = write_temp(">a\nCCCAAAAC\nCC\n>b\nC\n>c\nccca\nAAA\n", false);
  seq::window_scanner scanner;
  scanner.window = 3;
  scanner.scan = [](std::string_view text, std::vector<seq::record_hit>& hits) {
    for (std::size_t at = 0; at + 3 <= text.size(); ++at) {
      if (text[at] == text[at + 1] && text[at] == text[at + 2]) hits.push_back({at, 0});
      if (text[at] == 'C') hits.push_back({at, 1});
    }
  };
  const std::vector<std::string> expected = {
      ">a", "0:0:CCC", "0:1:CCC", "1:1:CCA", "2:1:CAA", "3:0:AAA", "4:0:AAA", "7:0:CCC", "7:1:CCC",
      ">b", ">c",      "0:0:ccc", "0:1:ccc", "1:1:cca", "2:1:caA", "3:0:aAA", "4:0:AAA"};
  for (unsigned threads : {1u, 2u}) {
    for (std::size_t block : {1, 2, 4, 100}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " block " << block);
      seq::record_search_settings settings;
      settings.threads = threads;
      settings.block_bytes = block;
      settings.fold_case = true;
      EXPECT_EQ(search_rows(name, scanner, settings), expected);
    }
  }
  std::remove(name.c_str());
}

}  // namespace
