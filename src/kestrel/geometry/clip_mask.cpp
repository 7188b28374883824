#include "kestrel/geometry/clip_mask.hpp"

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kestrel {
namespace {

struct GeometryDeleter {
  void operator()(OGRGeometry* g) const { OGRGeometryFactory::destroyGeometry(g); }
};
using GeometryPtr = std::unique_ptr<OGRGeometry, GeometryDeleter>;

// GDAL reports parse failures through its error handler as well as the return value; the caller
// gets our exception instead of stray lines on stderr.
struct QuietGdalErrors {
  QuietGdalErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietGdalErrors() { CPLPopErrorHandler(); }
};

// The geometries a GeoJSON text holds: a bare geometry, or the geometries of a Feature or
// FeatureCollection (possibly none). Nothing when the text is none of these.
std::optional<std::vector<GeometryPtr>> parse_geojson(const std::string& text) {
  QuietGdalErrors quiet;
  std::vector<GeometryPtr> out;
  if (OGRGeometry* g = OGRGeometryFactory::createFromGeoJson(text.c_str(), -1)) {
    out.emplace_back(g);
    return out;
  }
  // Only JSON text goes to the vector driver: it would also open a path or fetch a URL.
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text[start] != '{') return std::nullopt;
  const char* const drivers[] = {"GeoJSON", nullptr};
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(text.c_str(), GDAL_OF_VECTOR, drivers));
  if (!ds) return std::nullopt;
  for (OGRLayer* layer : ds->GetLayers()) {
    for (auto& feature : *layer) {
      if (const OGRGeometry* g = feature->GetGeometryRef()) out.emplace_back(g->clone());
    }
  }
  return out;
}

struct PixelTransform {
  double g[6];
  double px(double x, double y) const { return g[0] + x * g[1] + y * g[2]; }
  double py(double x, double y) const { return g[3] + x * g[4] + y * g[5]; }
};

void add_span(ClipMask& mask, int32_t row, ColumnSpan span) {
  auto& spans = mask.rows[row];
  if (static_cast<int32_t>(spans.size()) < kMaxSpansPerRow) spans.push_back(span);
}

// Scan-converts one polygon (its exterior and interior rings together, so holes stay out). Row r
// is tested along its centre line y = r + 0.5; a crossing pair (a, b) keeps the columns whose
// pixels the line passes through inside the polygon: floor(a) … ceil(b) − 1.
void rasterize_polygon(const OGRPolygon& polygon, const PixelTransform& t, const SourceInfo& grid, ClipMask& mask) {
  const OGRLinearRing* exterior = polygon.getExteriorRing();
  if (!exterior || exterior->getNumPoints() < 2) return;

  struct Edge {
    double x0, y0, x1, y1;
  };
  std::vector<Edge> edges;
  double ymin = INFINITY, ymax = -INFINITY;
  auto add_ring = [&](const OGRLinearRing* ring) {
    if (!ring) return;
    const int n = ring->getNumPoints();
    // A ring repeats its first vertex at the end; close it anyway if the text did not.
    for (int k = 0; k < n; ++k) {
      const int next = (k + 1 < n) ? k + 1 : 0;
      if (next == 0 && ring->getX(0) == ring->getX(n - 1) && ring->getY(0) == ring->getY(n - 1)) break;
      Edge e{t.px(ring->getX(k), ring->getY(k)), t.py(ring->getX(k), ring->getY(k)),
             t.px(ring->getX(next), ring->getY(next)), t.py(ring->getX(next), ring->getY(next))};
      ymin = std::min({ymin, e.y0, e.y1});
      ymax = std::max({ymax, e.y0, e.y1});
      edges.push_back(e);
    }
  };
  add_ring(exterior);
  for (int i = 0; i < polygon.getNumInteriorRings(); ++i) add_ring(polygon.getInteriorRing(i));
  if (edges.empty() || !(ymin <= ymax)) return;

  // Rows whose centre line lies within [ymin, ymax].
  const double first = std::max(0.0, std::ceil(ymin - 0.5));
  const double last = std::min(static_cast<double>(grid.height) - 1.0, std::floor(ymax - 0.5));
  if (first > last) return;

  std::vector<double> xs;
  for (int32_t r = static_cast<int32_t>(first); r <= static_cast<int32_t>(last); ++r) {
    const double yc = r + 0.5;
    xs.clear();
    for (const Edge& e : edges) {
      // Half-open, so a vertex on the line counts once and horizontal edges never count.
      if ((e.y0 <= yc && yc < e.y1) || (e.y1 <= yc && yc < e.y0)) {
        xs.push_back((yc - e.y0) / (e.y1 - e.y0) * (e.x1 - e.x0) + e.x0);
      }
    }
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      const double a = std::max(std::floor(xs[i]), 0.0);
      const double b = std::min(std::ceil(xs[i + 1]) - 1.0, static_cast<double>(grid.width) - 1.0);
      if (b < a) continue;  // outside the grid or narrower than a pixel centre line: keeps nothing
      add_span(mask, r, ColumnSpan{static_cast<int32_t>(a), static_cast<int32_t>(b)});
    }
  }
}

void rasterize_geometry(const OGRGeometry& geometry, const PixelTransform& t, const SourceInfo& grid,
                        ClipMask& mask) {
  switch (wkbFlatten(geometry.getGeometryType())) {
    case wkbPolygon:
      rasterize_polygon(*geometry.toPolygon(), t, grid, mask);
      break;
    case wkbMultiPolygon:
      for (const OGRPolygon* member : *geometry.toMultiPolygon()) rasterize_polygon(*member, t, grid, mask);
      break;
    default:
      break;  // other geometry types keep nothing
  }
}

}  // namespace

void build_clip_mask(const std::string& geojson, const SourceInfo& grid, ClipMask& mask) {
  std::optional<std::vector<GeometryPtr>> geometries = parse_geojson(geojson);
  if (!geometries) throw std::runtime_error("Invalid GeoJSON for clip operation.");
  PixelTransform t{};
  if (!GDALInvGeoTransform(const_cast<double*>(grid.geotransform.data()), t.g)) {
    throw std::runtime_error("Cannot clip: the output grid's geotransform is not invertible.");
  }
  for (const auto& g : *geometries) rasterize_geometry(*g, t, grid, mask);
}

void fill_chunk_spans(const ClipMask& mask, int32_t first_row, int32_t rows, GpuSpanRow* host_spans) {
  std::memset(static_cast<void*>(host_spans), 0, sizeof(GpuSpanRow) * static_cast<size_t>(rows));
  for (int32_t i = 0; i < rows; ++i) {
    auto it = mask.rows.find(first_row + i);
    if (it == mask.rows.end()) continue;
    GpuSpanRow& slot = host_spans[i];
    slot.count = static_cast<int32_t>(it->second.size());
    std::copy(it->second.begin(), it->second.end(), slot.spans);
  }
}

}  // namespace kestrel
