#pragma once
// The cpu backend's kernels flush subnormal numbers to zero, as the cuda kernels built with fast
// math do; without it, near-zero intermediates also cost a microcode assist per lane.
#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#include <xmmintrin.h>
#define KESTREL_HAVE_MXCSR 1
#else
#define KESTREL_HAVE_MXCSR 0
#endif

namespace kestrel::cpu {

// Sets FTZ and DAZ for the lifetime of the object and restores the caller's mode, also on throw.
class FlushSubnormals {
 public:
#if KESTREL_HAVE_MXCSR
  FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~FlushSubnormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#else
  FlushSubnormals() = default;
#endif
 public:
  FlushSubnormals(const FlushSubnormals&) = delete;
  FlushSubnormals& operator=(const FlushSubnormals&) = delete;
};

}  // namespace kestrel::cpu
