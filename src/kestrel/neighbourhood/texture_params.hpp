#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

constexpr int32_t kGlcmFeatureCount = 18;
constexpr int32_t kGlcmDirections = 4;
constexpr int32_t kGlcmMaxLevels = 128;
constexpr int32_t kGlcmMaxWindow = 255;

// Feature names in output band order.
extern const char* const kGlcmFeatureNames[kGlcmFeatureCount];

struct TextureParams {
  std::vector<std::string> features;  // validated names; every run computes all 18
  int32_t window = 11;                // always odd
  int32_t levels = 32;
  bool average = true;  // false only for direction_mode "separate"
  bool log_scale = false;
  float val_min = 0.0f;
  float val_max = 0.0f;  // both 0: the band's own minimum and maximum
  bool auto_range = true;
  int32_t band_count = 18;  // 72 when the four directions are kept apart
};

// Throws std::runtime_error "Unknown GLCM feature: <name>", "GLCM levels must be between 2 and 128"
// or "GLCM window must be between 1 and 255".
TextureParams parse_texture_params(const std::vector<std::string>& features, int32_t window, int32_t levels,
                                   const std::string& direction_mode, bool log_scale, double val_min,
                                   double val_max);

}  // namespace kestrel
