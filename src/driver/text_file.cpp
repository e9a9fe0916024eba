// Opening files, looking at their versions, reading them, and dropping line
// ends (with letters folded, when asked) in place.
#include "driver/text_file.h"

#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>

#include <array>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace driver {
namespace {

ssize_t read_some(const text_source& source, std::uint64_t offset, char* data,
                  std::size_t size) {
  for (;;) {
    const ssize_t got = source.regular ? ::pread(source.fd, data, size,
                                                 static_cast<off_t>(offset))
                                       : ::read(source.fd, data, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

// A directory would open here, but it has no text to read: it is refused like
// a missing file.
text_source open_text_file(const std::string& name) {
  if (name.find('\0') != std::string::npos) return {};
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return {};
  }
  const bool regular = S_ISREG(info.st_mode);
  return text_source{fd,
                     regular,
                     regular && info.st_size > 0
                         ? static_cast<std::uint64_t>(info.st_size)
                         : 0,
                     static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     nanoseconds(info.st_mtim),
                     nanoseconds(info.st_ctim)};
}

file_version version_when_opened(const text_source& source) {
  return {source.device, source.inode, source.regular_size, source.modified_ns,
          source.changed_ns};
}

std::optional<file_version> current_version(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return file_version{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

std::optional<file_identity> sized_regular_file(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size <= 0) {
    return std::nullopt;
  }
  return file_identity{static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino)};
}

std::size_t read_fully(const text_source& source, std::uint64_t offset,
                       char* data, std::size_t size, int& error) {
  error = 0;
  std::size_t total = 0;
  while (total < size) {
    const ssize_t got =
        read_some(source, offset + total, data + total, size - total);
    // The end of the file, or a read error: what was read is kept.
    if (got < 0) error = errno;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

namespace {

bool is_lower_ascii(char c) { return static_cast<unsigned char>(c - 'a') < 26; }

char upper_ascii(char c) {
  return is_lower_ascii(c) ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Copies [in, end) to out, leaving out every line feed and a carriage return
// directly before one; out <= in. `pending_cr` says whether the byte before
// `in` was a carriage return, then kept as out[-1], and is updated. With
// `fold`, each line is folded to upper case right after its move, while it
// is still in the first-level cache.
template <bool fold>
char* compact_lines(const char* in, const char* const end, char* out,
                    bool& pending_cr) {
  while (in < end) {
    const char* line_feed = static_cast<const char*>(
        std::memchr(in, '\n', static_cast<std::size_t>(end - in)));
    const char* segment_end = line_feed != nullptr ? line_feed : end;
    const std::size_t length = static_cast<std::size_t>(segment_end - in);
    if (length > 0) {
      pending_cr = segment_end[-1] == '\r';
      std::memmove(out, in, length);
      if constexpr (fold) {
        for (char* c = out; c < out + length; ++c) *c = upper_ascii(*c);
      }
      out += length;
    }
    if (line_feed == nullptr) break;
    if (pending_cr)
      --out;  // the CR of a CR LF pair, possibly from the last block
    pending_cr = false;
    in = line_feed + 1;
  }
  return out;
}

#if defined(__x86_64__)
// 64 bytes at a time: one mask of the bytes to drop, and a compress that
// packs the others together. Where short lines make a memchr per line
// costly (a FASTA line is 61 to 81 bytes), this runs at memory speed.
// Folding case costs three more instructions on the bytes already loaded.
template <bool fold>
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) char*
compact_lines_avx512(const char* in, const char* const end, char* out,
                     bool& pending_cr) {
  const __m512i line_feeds = _mm512_set1_epi8('\n');
  const __m512i carriage_returns = _mm512_set1_epi8('\r');
  const __m512i lower_a = _mm512_set1_epi8('a');
  const __m512i letters = _mm512_set1_epi8(26);
  const __m512i case_bit = _mm512_set1_epi8('a' - 'A');
  while (end - in >= 64) {
    __m512i bytes = _mm512_loadu_si512(in);
    if constexpr (fold) {
      // a..z are the bytes that lie below 26 once 'a' is taken off them.
      const __mmask64 lower =
          _mm512_cmplt_epu8_mask(_mm512_sub_epi8(bytes, lower_a), letters);
      bytes = _mm512_mask_sub_epi8(bytes, lower, bytes, case_bit);
    }
    const std::uint64_t lf = _mm512_cmpeq_epi8_mask(bytes, line_feeds);
    const std::uint64_t cr = _mm512_cmpeq_epi8_mask(bytes, carriage_returns);
    if ((lf & 1) != 0 && pending_cr) --out;
    const std::uint64_t keep = ~(lf | (cr & (lf >> 1)));
    // The full 64-byte store stays within bytes already loaded: out <= in.
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, bytes));
    out += __builtin_popcountll(keep);
    pending_cr = (cr >> 63) != 0;
    in += 64;
  }
  return compact_lines<fold>(in, end, out, pending_cr);
}

bool has_avx512_compress() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi2");
}
#endif

#if defined(__aarch64__)
// For each mask of the bytes to keep among eight, their indices packed to
// the front: a table lookup then does what AVX-512's compress does.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_keep_shuffles() {
  std::array<std::array<std::uint8_t, 8>, 256> shuffles{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    unsigned to = 0;
    for (std::uint8_t from = 0; from < 8; ++from) {
      if ((keep >> from & 1u) != 0) shuffles[keep][to++] = from;
    }
  }
  return shuffles;
}
constexpr std::array<std::array<std::uint8_t, 8>, 256> KEEP_SHUFFLES =
    make_keep_shuffles();

// Eight bytes of `bytes` whose bit is set in `keep`, packed at out; the
// eight-byte store writes only bytes already loaded: out <= their place.
inline char* store_kept(uint8x8_t bytes, unsigned keep, char* out) {
  vst1_u8(reinterpret_cast<std::uint8_t*>(out),
          vtbl1_u8(bytes, vld1_u8(KEEP_SHUFFLES[keep].data())));
  return out + __builtin_popcount(keep);
}

// 16 bytes at a time: a run without a line feed is copied whole, and one
// with line feeds is packed eight bytes at a time by table lookups. Where
// short lines make a memchr per line costly (a FASTA line is 61 to 81
// bytes), this keeps to a few instructions per 16 bytes. Folding case costs
// three more on the bytes already loaded.
template <bool fold>
char* compact_lines_neon(const char* in, const char* const end, char* out,
                         bool& pending_cr) {
  const uint8x16_t line_feeds = vdupq_n_u8('\n');
  const uint8x16_t carriage_returns = vdupq_n_u8('\r');
  constexpr std::array<std::uint8_t, 16> weights = {
      1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t bit_weights = vld1q_u8(weights.data());
  const uint8x16_t lower_a = vdupq_n_u8('a');
  const uint8x16_t letters = vdupq_n_u8(26);
  const uint8x16_t case_bit = vdupq_n_u8('a' - 'A');
  while (end - in >= 16) {
    uint8x16_t bytes = vld1q_u8(reinterpret_cast<const std::uint8_t*>(in));
    if constexpr (fold) {
      // a..z are the bytes that lie below 26 once 'a' is taken off them.
      const uint8x16_t lower = vcltq_u8(vsubq_u8(bytes, lower_a), letters);
      bytes = vsubq_u8(bytes, vandq_u8(lower, case_bit));
    }
    const uint8x16_t lf = vceqq_u8(bytes, line_feeds);
    const uint8x16_t cr = vceqq_u8(bytes, carriage_returns);
    if (vmaxvq_u8(lf) == 0) {
      vst1q_u8(reinterpret_cast<std::uint8_t*>(out), bytes);
      out += 16;
    } else {
      if (vgetq_lane_u8(lf, 0) != 0 && pending_cr) --out;
      // A carriage return goes when the next byte is a line feed.
      const uint8x16_t next_lf = vextq_u8(lf, vdupq_n_u8(0), 1);
      const uint8x16_t drop = vorrq_u8(lf, vandq_u8(cr, next_lf));
      const uint8x16_t keep = vbicq_u8(bit_weights, drop);
      out = store_kept(vget_low_u8(bytes), vaddv_u8(vget_low_u8(keep)), out);
      out = store_kept(vget_high_u8(bytes), vaddv_u8(vget_high_u8(keep)), out);
    }
    pending_cr = vgetq_lane_u8(cr, 15) != 0;
    in += 16;
  }
  return compact_lines<fold>(in, end, out, pending_cr);
}
#endif

}  // namespace

std::size_t drop_line_ends_portable(char* text, std::size_t kept,
                                    std::size_t block_size, bool& pending_cr,
                                    bool fold_case) {
  char* const in = text + kept;
  char* const end = in + block_size;
  char* const out = fold_case ? compact_lines<true>(in, end, in, pending_cr)
                              : compact_lines<false>(in, end, in, pending_cr);
  return static_cast<std::size_t>(out - text);
}

std::size_t drop_line_ends(char* text, std::size_t kept, std::size_t block_size,
                           bool& pending_cr, bool fold_case) {
#if defined(__x86_64__)
  static const bool compress = has_avx512_compress();
  if (compress) {
    char* const in = text + kept;
    char* const end = in + block_size;
    char* const out =
        fold_case ? compact_lines_avx512<true>(in, end, in, pending_cr)
                  : compact_lines_avx512<false>(in, end, in, pending_cr);
    return static_cast<std::size_t>(out - text);
  }
#endif
#if defined(__aarch64__)
  char* const in = text + kept;
  char* const end = in + block_size;
  char* const out = fold_case
                        ? compact_lines_neon<true>(in, end, in, pending_cr)
                        : compact_lines_neon<false>(in, end, in, pending_cr);
  return static_cast<std::size_t>(out - text);
#endif
  return drop_line_ends_portable(text, kept, block_size, pending_cr, fold_case);
}

void fold_ascii_case(std::string& bytes) {
  for (char& c : bytes) c = upper_ascii(c);
}

}  // namespace driver
