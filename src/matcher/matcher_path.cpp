// The one place where a search's path is chosen: which lane kernel this
// processor runs best, and whether a text is long enough for the kernels'
// chains at all. Every search asks here, so that all of them take the same
// path for the same text.
#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"

namespace matcher::internal {
namespace {

lane_kernel best_kernel() {
#if defined(RKFIND_HAVE_X86_KERNELS)
  __builtin_cpu_init();
  // The AVX-512 kernel finishes its chains with the AVX2 one.
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx2")) {
    return lane_kernel::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return lane_kernel::avx2;
#endif
#if defined(RKFIND_HAVE_NEON_KERNEL)
  // Every AArch64 processor has Advanced SIMD.
  return lane_kernel::neon;
#else
  return lane_kernel::portable;
#endif
}

}  // namespace

lane_kernel fastest_lane_kernel() {
  static const lane_kernel kernel = best_kernel();
  return kernel;
}

bool lane_kernel_supported(lane_kernel kernel) {
  switch (kernel) {
    case lane_kernel::avx512:
      return fastest_lane_kernel() == lane_kernel::avx512;
    case lane_kernel::avx2:
      return fastest_lane_kernel() == lane_kernel::avx2 ||
             fastest_lane_kernel() == lane_kernel::avx512;
    case lane_kernel::neon:
      return fastest_lane_kernel() == lane_kernel::neon;
    default:
      return true;
  }
}

scan_path path_for(std::size_t text_size) {
#if defined(RKFIND_FAST_PATH)
  if (text_size >= LANES_MIN_TEXT)
    return scan_path{true, fastest_lane_kernel()};
#else
  (void)text_size;
#endif
  return scan_path{false, lane_kernel::portable};
}

}  // namespace matcher::internal
