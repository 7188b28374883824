// The arena, worker sets and cache releases, on the cpu backend.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <stdexcept>

#include "kestrel/geometry/span_row.hpp"
#include "kestrel/gpu/engine_caches.hpp"
#include "kestrel/gpu/pinned_arena.hpp"
#include "kestrel/gpu/runtime.hpp"
#include "kestrel/gpu/worker_set.hpp"

namespace kestrel {
namespace {

// With MiB = 1 << 20, the exhaustion test's figures come out in whole megabytes: 90 used plus 20
// requested against 100 reserved.
constexpr uint64_t MiB = 1 << 20;

// A zero-byte request returns null and leaves used() where the earlier 100-byte allocation put it,
// so no alignment padding is added for it.
TEST(PinnedArena, AllocateZeroReturnsNullAndKeepsUsed) {
  PinnedArena arena;
  arena.reserve(4096);
  ASSERT_NE(arena.allocate(100, 256), nullptr);
  const uint64_t used = arena.used();
  EXPECT_EQ(arena.allocate(0, 256), nullptr);
  EXPECT_EQ(arena.used(), used);
}

// Capacity is inclusive, so a request exactly equal to the reservation succeeds. reset() rewinds
// used() to zero, so the 1025-byte request is judged against the full 1024 bytes; it throws and
// leaves used() at 0.
TEST(PinnedArena, ExactFitSucceedsAndOneByteMoreFails) {
  PinnedArena arena;
  arena.reserve(1024);
  EXPECT_NE(arena.allocate(1024, 256), nullptr);
  EXPECT_EQ(arena.used(), 1024u);
  arena.reset();
  EXPECT_THROW(arena.allocate(1025, 256), std::runtime_error);
  EXPECT_EQ(arena.used(), 0u);
}

// Each allocation's start is rounded up to the alignment, so the second 10-byte block starts 256
// bytes after the first. used() counts up to the end of the last block: 256 + 10 = 266, not 512.
TEST(PinnedArena, AlignsEachAllocation) {
  PinnedArena arena;
  arena.reserve(4096);
  char* a = static_cast<char*>(arena.allocate(10, 256));
  char* b = static_cast<char*>(arena.allocate(10, 256));
  EXPECT_EQ(b - a, 256);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(arena.used(), 266u);
}

// The message reports used plus the new request (90 + 20 = 110 MB), not just the 20 MB asked for.
// The failed call leaves used() at 90 MiB.
TEST(PinnedArena, ExhaustionMessageCountsTheWholeUse) {
  PinnedArena arena;
  arena.reserve(100 * MiB);
  ASSERT_NE(arena.allocate(90 * MiB, 256), nullptr);
  try {
    arena.allocate(20 * MiB, 256);
    FAIL() << "expected exhaustion";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PinnedArena: out of pinned memory (110 MB requested, 100 MB capacity)");
  }
  EXPECT_EQ(arena.used(), 90 * MiB);
}

// A reserve no larger than the current block keeps the same base but drops all allocations, so
// used() returns to 0. A larger reserve sets capacity to exactly the new size. release() leaves
// base null and capacity 0.
TEST(PinnedArena, ReserveKeepsALargeEnoughBlock) {
  PinnedArena arena;
  arena.reserve(8192);
  void* base = arena.base();
  arena.allocate(100, 256);
  arena.reserve(4096);
  EXPECT_EQ(arena.base(), base);
  EXPECT_EQ(arena.used(), 0u);
  arena.reserve(16384);
  EXPECT_EQ(arena.capacity(), 16384u);
  arena.release();
  EXPECT_EQ(arena.base(), nullptr);
  EXPECT_EQ(arena.capacity(), 0u);
}

// One worker-set shape: the bytes per plane, the number of band planes, and the number of span
// rows, where 0 means no span buffer.
struct SetCase {
  uint64_t plane_bytes;
  int32_t bands;
  int32_t span_rows;
};

// Gives each parameterized instance a readable name, for example 4096B_x3_spans8.
std::ostream& operator<<(std::ostream& os, const SetCase& c) {
  return os << c.plane_bytes << "B_x" << c.bands << "_spans" << c.span_rows;
}

class WorkerSets : public ::testing::TestWithParam<SetCase> {};

// The arena is sized by worker_set_arena_bytes, so the set carved from it must fit; the used <=
// capacity check at the end catches an undersized estimate.
TEST_P(WorkerSets, InArenaPlanesAreAlignedZeroedAndMapped) {
  const SetCase c = GetParam();
  PinnedArena arena;
  arena.reserve(worker_set_arena_bytes(c.plane_bytes, c.bands, c.span_rows));
  GpuWorkerSet set;
  create_worker_set_in_arena(set, arena, c.plane_bytes, c.bands, c.span_rows);
  ASSERT_EQ(set.host_planes.size(), size_t(c.bands));
  for (int32_t k = 0; k < c.bands; ++k) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(set.host_planes[k]) % 16, 0u) << "plane " << k;
    EXPECT_EQ(set.dev_planes[k], set.host_planes[k]);  // cpu: the device view is the host pointer
    // The device plane table must hold the same pointers as dev_planes, entry for entry.
    EXPECT_EQ(set.dev_plane_table[k], set.dev_planes[k]);
    const auto* bytes = reinterpret_cast<const unsigned char*>(set.host_planes[k]);
    for (uint64_t i = 0; i < c.plane_bytes; ++i) ASSERT_EQ(bytes[i], 0) << "plane " << k << " byte " << i;
    // The pointer difference counts elements of the plane pointer type, compared with plane_bytes
    // / 4. Consecutive planes must therefore be at least a plane apart, in increasing order.
    if (k > 0) EXPECT_GE(set.host_planes[k] - set.host_planes[k - 1], int64_t(c.plane_bytes / 4));
  }
  EXPECT_EQ(set.dev_out, set.host_out);
  // A span buffer exists only when span_rows > 0, and every row starts with a count of 0.
  if (c.span_rows > 0) {
    ASSERT_NE(set.host_spans, nullptr);
    EXPECT_EQ(set.dev_spans, set.host_spans);
    for (int32_t r = 0; r < c.span_rows; ++r) EXPECT_EQ(set.host_spans[r].count, 0);
  } else {
    EXPECT_EQ(set.host_spans, nullptr);
    EXPECT_EQ(set.dev_spans, nullptr);
  }
  EXPECT_NE(set.stream, nullptr);
  EXPECT_LE(arena.used(), arena.capacity());
  // Only the stream is checked after release, since the planes are arena memory counted in the
  // arena's used().
  release_arena_worker_set(set);
  EXPECT_EQ(set.stream, nullptr);
}

// A set built with its own blocks must have every pointer nulled and its plane list emptied by
// release_worker_set.
TEST_P(WorkerSets, OwnBlocksAreReleasedToNull) {
  const SetCase c = GetParam();
  GpuWorkerSet set;
  create_worker_set(set, c.plane_bytes, c.bands, c.span_rows);
  EXPECT_NE(set.host_in, nullptr);
  EXPECT_NE(set.host_out, nullptr);
  EXPECT_EQ(set.host_spans != nullptr, c.span_rows > 0);
  release_worker_set(set);
  EXPECT_EQ(set.host_in, nullptr);
  EXPECT_EQ(set.host_out, nullptr);
  EXPECT_EQ(set.host_spans, nullptr);
  EXPECT_EQ(set.dev_plane_table, nullptr);
  EXPECT_EQ(set.stream, nullptr);
  EXPECT_TRUE(set.host_planes.empty());
}

// The shapes cover one and several bands, with and without span rows, and plane sizes of 28 and 20
// bytes.
INSTANTIATE_TEST_SUITE_P(Shapes, WorkerSets,
                         ::testing::Values(SetCase{4096, 1, 0}, SetCase{4096, 3, 8},
                                           // plane bytes not a multiple of 16: planes still 16-byte aligned
                                           SetCase{4 * 7, 4, 0}, SetCase{4 * 5, 2, 3}));

// Each release call runs the plugged function again, so the counter reaches 2. Caches with nothing
// plugged in return without effect. Unplugging Halo at the end keeps the lambda, which captures
// locals by reference, from being called after this test.
TEST(EngineCaches, ReleasesRunThePluggedFunctionAndAreHarmlessTwice) {
  int halo_calls = 0;
  bool cached = true;
  set_cache_release(EngineCache::Halo, [&] {
    ++halo_calls;
    cached = false;  // a real cache frees once; the second call finds nothing
  });
  release_halo_cache();
  release_halo_cache();
  EXPECT_EQ(halo_calls, 2);
  EXPECT_FALSE(cached);
  release_zonal_cache();  // nothing plugged in
  release_reproject_cache();
  release_temporal_cache();
  set_cache_release(EngineCache::Halo, nullptr);
}

// check_cuda lets kSuccess through and turns a failing status into a runtime_error with the "CUDA
// error: " prefix; status 2 must read "out of memory".
TEST(CheckCuda, FailingStatusBecomesCudaErrorText) {
  EXPECT_NO_THROW(check_cuda(device::kSuccess));
  try {
    check_cuda(2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CUDA error: out of memory");
  }
}

// dst is checked before stream_synchronize, so on the cpu backend the async copy and memset must
// finish before returning.
TEST(CpuRuntime, StreamsAndCopiesBehaveAsTheCallersRely) {
  auto& rt = device::runtime();
  EXPECT_STREQ(rt.name(), "cpu");
  device::Stream s = nullptr;
  ASSERT_EQ(rt.stream_create(&s), device::kSuccess);
  float src[4] = {1, 2, 3, 4}, dst[4] = {};
  EXPECT_EQ(rt.memcpy_async(dst, src, sizeof(src), device::CopyKind::HostToDevice, s), device::kSuccess);
  EXPECT_EQ(dst[3], 4.0f);
  EXPECT_EQ(rt.memset_async(dst, 0, sizeof(dst), s), device::kSuccess);
  EXPECT_EQ(dst[0], 0.0f);
  EXPECT_EQ(rt.stream_synchronize(s), device::kSuccess);
  EXPECT_EQ(rt.stream_destroy(s), device::kSuccess);
  uint64_t free_bytes = 0, total = 0;
  EXPECT_EQ(rt.mem_get_info(&free_bytes, &total), device::kSuccess);
  EXPECT_GT(free_bytes, 0u);
  EXPECT_GE(total, free_bytes);
  void* p = nullptr;
  EXPECT_EQ(rt.host_get_device_pointer(&p, nullptr, 0), 1);  // invalid argument
  // The same failing status passed through check_cuda throws instead of returning.
  EXPECT_THROW(check_cuda(rt.host_get_device_pointer(&p, nullptr, 0)), std::runtime_error);
}

// The source pitch is 4 floats but only 3 columns per row are copied, so the -1 padding column
// never reaches the array. A texture handle of 0 would mean none was created.
TEST(CpuRuntime, ArraysCopyWithPitchIntoTextures) {
  auto& rt = device::runtime();
  device::ArrayHandle array = nullptr;
  ASSERT_EQ(rt.malloc_array(&array, 3, 2), device::kSuccess);
  const float rows[2][4] = {{1, 2, 3, -1}, {4, 5, 6, -1}};  // pitch of 4 floats, width 3
  ASSERT_EQ(rt.memcpy_2d_to_array_async(array, &rows[0][0], 4 * sizeof(float), 3, 2, device::CopyKind::HostToDevice,
                                        nullptr),
            device::kSuccess);
  device::TextureObject tex = 0;
  ASSERT_EQ(rt.create_texture_object(&tex, array, device::TextureFilter::Linear), device::kSuccess);
  EXPECT_NE(tex, 0u);
  EXPECT_EQ(rt.destroy_texture_object(tex), device::kSuccess);
  EXPECT_EQ(rt.free_array(array), device::kSuccess);
}

}  // namespace
}  // namespace kestrel
