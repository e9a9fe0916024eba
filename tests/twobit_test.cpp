// 2bit files read as records: hand-made files (either byte order,
// versions 0 and 1, N and mask blocks, lengths that do not fill a byte)
// against the records written out by hand, and the broken ones refused or
// failed with their reason.
#include "seq/twobit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "seq/fasta.h"

namespace {

struct block {
  std::uint32_t start;
  std::uint32_t size;
};

struct made_record {
  std::string name;
  std::uint32_t length;
  std::string packed;  // the bases, four a byte, T C A G as 0 1 2 3
  std::vector<block> n_blocks;
  std::vector<block> mask_blocks;
};

// The bytes of a 2bit file of the records.
struct twobit_writer {
  bool big_endian = false;
  std::uint32_t version = 0;
  std::string bytes;

  void word(std::uint64_t value, int size = 4) {
    for (int i = 0; i < size; ++i) {
      const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
      bytes += static_cast<char>((value >> shift) & 0xFF);
    }
  }
  void blocks(const std::vector<block>& list) {
    word(list.size());
    for (const block& each : list) word(each.start);
    for (const block& each : list) word(each.size);
  }
};

std::string twobit_bytes(const std::vector<made_record>& records, bool big_endian,
                         std::uint32_t version) {
  twobit_writer body{big_endian, version, ""};
  std::vector<std::uint64_t> offsets;
  const int offset_size = version == 1 ? 8 : 4;
  std::uint64_t index_size = 0;
  for (const made_record& record : records) {
    index_size += 1 + record.name.size() + offset_size;
  }
  for (const made_record& record : records) {
    offsets.push_back(16 + index_size + body.bytes.size());
    body.word(record.length);
    body.blocks(record.n_blocks);
    body.blocks(record.mask_blocks);
    body.word(0);
    body.bytes += record.packed;
  }
  twobit_writer file{big_endian, version, ""};
  file.word(0x1A412743);
  file.word(version);
  file.word(records.size());
  file.word(0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    file.bytes += static_cast<char>(records[i].name.size());
    file.bytes += records[i].name;
    file.word(offsets[i], offset_size);
  }
  return file.bytes + body.bytes;
}

std::string write_temporary(const std::string& bytes) {
  char name[] = "/tmp/twobit_test.XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(name, std::ios::binary) << bytes;
  return name;
}

// The records read back, "header:sequence" each, and the reading's error.
std::pair<std::vector<std::string>, std::string> read_back(const std::string& path) {
  std::string error;
  seq::fasta_reader reader = seq::open_fasta(path, error);
  if (!error.empty()) return {{}, error};
  std::vector<std::string> records;
  seq::fasta_record record;
  std::string piece;
  while (seq::next_record(reader, record)) {
    std::string sequence;
    while (seq::read_sequence(reader, piece, 3)) sequence += piece;
    records.push_back(record.header + ":" + sequence);
  }
  return {records, reader.error};
}

// The records written as a 2bit file of that byte order and version read
// back as `expected`.
void expect_records(const std::vector<made_record>& records, bool big_endian, std::uint32_t version,
                    const std::vector<std::string>& expected) {
  SCOPED_TRACE(std::string(big_endian ? "big" : "little") + "-endian, version " +
               std::to_string(version));
  const std::string path = write_temporary(twobit_bytes(records, big_endian, version));
  EXPECT_TRUE(seq::is_twobit(path));
  const auto [read, error] = read_back(path);
  EXPECT_EQ(read, expected);
  EXPECT_EQ(error, "");
  std::remove(path.c_str());
}

// TCAG packed: 00 01 10 11.
const std::string TCAG = "\x1B";

TEST(TwoBit, RecordsAsWrittenByHand) {
  const std::vector<made_record> records{
      {"chr1", 8, TCAG + TCAG, {}, {}},
      // N over 2..4, lower case over 5..6.
      {"chr2 x", 8, TCAG + TCAG, {{2, 3}}, {{5, 2}}},
      // Five bases: the last byte holds one (T), the rest padding.
      {"c", 5, TCAG + std::string(1, '\0'), {}, {{0, 1}}},
      {"empty", 0, "", {}, {}},
  };
  const std::vector<std::string> expected{"chr1:TCAGTCAG", "chr2 x:TCNNNcaG", "c:tCAGT", "empty:"};
  for (const bool big_endian : {false, true}) {
    for (const std::uint32_t version : {0U, 1U}) {
      expect_records(records, big_endian, version, expected);
    }
  }
}

TEST(TwoBit, BrokenFiles) {
  const std::string whole = twobit_bytes({{"chr1", 8, TCAG + TCAG, {}, {}}}, false, 0);
  struct broken_case {
    const char* what;
    std::string bytes;
    bool is_twobit;
    std::string error;
  };
  const std::vector<broken_case> cases{
      {"a header cut short", whole.substr(0, 10), true, "truncated 2bit file"},
      {"no record", twobit_bytes({}, false, 0), true, "no record in the 2bit file"},
      {"a version after 1", twobit_bytes({}, false, 2), true, "2bit version 2 is not read"},
  };
  for (const broken_case& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string path = write_temporary(each.bytes);
    EXPECT_EQ(seq::is_twobit(path), each.is_twobit);
    EXPECT_EQ(read_back(path).second, each.error);
    std::remove(path.c_str());
  }
}

TEST(TwoBit, FileCutInsideTheBases) {
  const std::string whole = twobit_bytes({{"chr1", 8, TCAG + TCAG, {}, {}}}, false, 0);
  // Cut inside the bases: the record is refused before any of its bases
  // is handed on, a 2bit file telling its length up front.
  const std::string path = write_temporary(whole.substr(0, whole.size() - 1));
  const auto [read, error] = read_back(path);
  EXPECT_EQ(read, std::vector<std::string>{});
  EXPECT_EQ(error, "truncated 2bit file");
  std::remove(path.c_str());
}

TEST(TwoBit, FastaIsNoTwoBitFile) {
  const std::string fasta = write_temporary(">chr1\nACGT\n");
  EXPECT_FALSE(seq::is_twobit(fasta));
  EXPECT_EQ(read_back(fasta).first, std::vector<std::string>{"chr1:ACGT"});
  std::remove(fasta.c_str());
}

}  // namespace
