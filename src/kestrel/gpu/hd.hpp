#pragma once
// Per-pixel math shared by the cpu and cuda backends is written once, in *_math.hpp headers of
// KESTREL_HD inline functions: host-and-device under nvcc, plain inline elsewhere.
#if defined(__CUDACC__)
#define KESTREL_HD __host__ __device__ __forceinline__
#else
#define KESTREL_HD inline
#endif
