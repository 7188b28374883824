/*
 * Checks a focal request and hands it to the cuda or the cpu kernel, chosen by the active backend.
 * Every check runs before dispatch, so both kernels receive the same preconditions. An empty
 * output returns before any check, even when its pointers are null.
 */
#include "kestrel/neighbourhood/focal.hpp"

#include <stdexcept>
#include <string>

#include "kestrel/neighbourhood/focal_params.hpp"

namespace kestrel {

void launch_focal(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                  int32_t out_height, int32_t radius, int32_t stat, int32_t shape, bool clamp_border,
                  int32_t valid_row_begin, int32_t valid_row_end, device::Stream stream) {
  // A zero-height output returns here, before the null checks below.
  if (out_height == 0) return;
  if (in == nullptr || out == nullptr) throw std::invalid_argument("launch_focal: in or out is null");
  if (in_width <= 0 || out_width != in_width)
    throw std::invalid_argument("launch_focal: the output must have the input's columns, got " +
                                std::to_string(out_width) + " and " + std::to_string(in_width));
  // The input must hold at least the output rows: 5 input rows can hold 3 output rows with one row
  // of context on each side.
  if (out_height < 0 || in_height < out_height)
    throw std::invalid_argument("launch_focal: " + std::to_string(in_height) + " input rows cannot hold " +
                                std::to_string(out_height) + " output rows");
  if (radius < 0) throw std::invalid_argument("launch_focal: negative radius " + std::to_string(radius));
  // Only codes from FOCAL_MEAN to FOCAL_RANGE inclusive are accepted.
  if (stat < FOCAL_MEAN || stat > FOCAL_RANGE)
    throw std::invalid_argument("launch_focal: unknown stat code " + std::to_string(stat));
  if (shape != FOCAL_SQUARE && shape != FOCAL_CIRCLE)
    throw std::invalid_argument("launch_focal: unknown shape code " + std::to_string(shape));
  // Both kernels get the same arguments, stream included.
  if (device::active_backend() == device::Backend::Cuda) {
    cuda::launch_focal(in, out, in_width, in_height, out_width, out_height, radius, stat, shape, clamp_border,
                       valid_row_begin, valid_row_end, stream);
  } else {
    cpu::launch_focal(in, out, in_width, in_height, out_width, out_height, radius, stat, shape, clamp_border,
                      valid_row_begin, valid_row_end, stream);
  }
}

}  // namespace kestrel
