// Bindings of open() and the Chain class.
#include <pybind11/stl.h>

#include "kestrel/chain/chain.hpp"
#include "kestrel/engine/plan.hpp"
#include "kestrel/module/bindings.hpp"

namespace py = pybind11;

namespace kestrel::bindings {

// open() returns a Chain. The executor methods are added to the same class object at the end, so
// every Chain method lives on one Python type.
void register_chain(py::module_& m) {
  m.def("open", &open_chain, py::arg("path"), "Open a GeoTIFF and return a lazy Chain.");

  py::class_<Chain, ChainPtr> chain(m, "Chain");
  chain.def("algebra", &Chain::algebra, py::arg("expression"));
  chain.def("clip", &Chain::clip, py::arg("geojson"));
  // The output grid is computed with the interpreter lock released. The dict and list are built
  // only after the lock is taken back, because Python objects need it.
  chain.def("get_info", [](const Chain& self) {
    SourceInfo grid;
    {
      py::gil_scoped_release unlocked;
      grid = chain_output_grid(self);
    }
    py::dict info;
    info["width"] = grid.width;
    info["height"] = grid.height;
    py::list gt;
    // The geotransform is copied value by value into a Python list.
    for (double v : grid.geotransform) gt.append(v);
    info["geotransform"] = gt;
    info["crs"] = grid.crs_wkt;
    return info;
  });
  chain.def("reproject", &Chain::reproject, py::arg("target_crs"), py::arg("res_x") = 0.0, py::arg("res_y") = 0.0,
            py::arg("resampling") = "bilinear", py::arg("nodata") = -9999.0, py::arg("te_xmin") = 0.0,
            py::arg("te_ymin") = 0.0, py::arg("te_xmax") = 0.0, py::arg("te_ymax") = 0.0);
  chain.def("focal", &Chain::focal, py::arg("stat") = "mean", py::arg("radius") = 1, py::arg("shape") = "square",
            py::arg("clamp_border") = true,
            "Focal (neighborhood) statistics. stat: mean/sum/min/max/std/variance/median/range.");
  // Of the methods registered here, only terrain runs its whole call with the interpreter lock
  // released, through call_guard; algebra, clip, reproject, focal and texture hold the lock.
  chain.def("terrain", &Chain::terrain, py::arg("metrics") = std::vector<std::string>{}, py::arg("unit") = "degrees",
            py::arg("sun_azimuth") = 315.0, py::arg("sun_altitude") = 45.0, py::arg("method") = "horn",
            "Terrain analysis. metrics: slope/aspect/hillshade/tri/tpi/roughness/prof_curv/plan_curv.",
            py::call_guard<py::gil_scoped_release>());
  chain.def("texture", &Chain::texture, py::arg("features") = std::vector<std::string>{}, py::arg("window") = 11,
            py::arg("levels") = 32, py::arg("direction_mode") = "average", py::arg("log_scale") = false,
            py::arg("val_min") = 0.0, py::arg("val_max") = 0.0,
            "GLCM texture features. Returns 18-band raster with Haralick features.");

  // register_executors adds save_local, save_s3, to_memory and iter_begin to this same class.
  register_executors(chain);
}

}  // namespace kestrel::bindings
