/*
 * Checks GLCM texture options into TextureParams and throws std::runtime_error on the first
 * invalid one. Feature names are matched against the fixed list, and an empty list selects all 18.
 * Levels and window are range-checked, an even window is widened to the next odd size, and the
 * band count depends on whether the four directions are averaged.
 */
#include "kestrel/neighbourhood/texture_params.hpp"

#include <stdexcept>

namespace kestrel {

const char* const kGlcmFeatureNames[kGlcmFeatureCount] = {
    "asm",          "contrast",      "correlation",     "variance",        "homogeneity",     "sum_average",
    "sum_variance", "sum_entropy",   "entropy",         "diff_variance",   "diff_entropy",    "dissimilarity",
    "autocorrelation", "max_probability", "cluster_shade", "cluster_prominence", "imc1",        "imc2"};

TextureParams parse_texture_params(const std::vector<std::string>& features, int32_t window, int32_t levels,
                                   const std::string& direction_mode, bool log_scale, double val_min,
                                   double val_max) {
  TextureParams p;
  if (features.empty()) {
    p.features.assign(kGlcmFeatureNames, kGlcmFeatureNames + kGlcmFeatureCount);
  } else {
    for (const auto& name : features) {
      bool known = false;
      // Each requested name is compared against all 18 names; its order and any duplicates are
      // kept as given.
      for (const char* f : kGlcmFeatureNames) known = known || name == f;
      if (!known) throw std::runtime_error("Unknown GLCM feature: " + name);
    }
    p.features = features;
  }
  // The matrices and the per-pixel marginals are sized for at most 128 levels; one level or a
  // window below one pixel has no co-occurrences to count.
  if (levels < 2 || levels > kGlcmMaxLevels) throw std::runtime_error("GLCM levels must be between 2 and 128");
  if (window < 1 || window > kGlcmMaxWindow) throw std::runtime_error("GLCM window must be between 1 and 255");
  // A window needs a centre pixel, so 10 becomes 11; the largest allowed value, 255, is already
  // odd.
  p.window = (window % 2 == 0) ? window + 1 : window;
  p.levels = levels;
  // Any mode other than exactly "separate", including an empty string, averages the directions.
  p.average = direction_mode != "separate";
  p.log_scale = log_scale;
  p.val_min = static_cast<float>(val_min);
  p.val_max = static_cast<float>(val_max);
  // Only both bounds being exactly zero selects the automatic range, so an explicit [0, 0] range
  // cannot be asked for.
  p.auto_range = val_min == 0.0 && val_max == 0.0;
  // Averaged gives 18 bands; kept apart gives 18 × 4 = 72.
  p.band_count = p.average ? kGlcmFeatureCount : kGlcmFeatureCount * kGlcmDirections;
  return p;
}

}  // namespace kestrel
