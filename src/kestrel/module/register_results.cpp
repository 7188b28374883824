// Bindings of the result classes.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kestrel/engine/results.hpp"
#include "kestrel/module/bindings.hpp"

namespace py = pybind11;

namespace kestrel::bindings {

// ZoneResult is registered by value. RasterResult is held through RasterResultPtr, so Python
// shares the C++ result object.
void register_results(py::module_& m) {
  py::class_<RasterResult, RasterResultPtr>(m, "RasterResult")
      .def_property_readonly("width", [](const RasterResult& r) { return r.width; })
      .def_property_readonly("height", [](const RasterResult& r) { return r.height; })
      .def_property_readonly("bands", [](const RasterResult& r) { return r.bands; })
      .def_property_readonly("proj", [](const RasterResult& r) { return r.proj; })
      .def_property_readonly("data", [](const RasterResult& r) {
        // A fresh copy on every read: writing into it leaves the result as it was.
        std::vector<py::ssize_t> shape;
        // A single-band result is a 2-D array (height, width). More bands add a leading axis,
        // reading r.data as band, then row, then column.
        if (r.bands > 1) shape.push_back(r.bands);
        shape.push_back(r.height);
        shape.push_back(r.width);
        // The array is allocated while the lock is held. Only the copy below runs without it.
        py::array_t<float> array(shape);
        float* dst = array.mutable_data();
        const float* src = r.data.data();
        const int64_t n = static_cast<int64_t>(r.data.size());
        {
          // Most of a large copy is the first touch of the new array's pages: spread it over threads.
          py::gil_scoped_release unlocked;
          // Pieces of 2^20 floats. Threads are used only when there are more than four pieces: n =
          // 10,000,000 gives 10 pieces, the last holding 562,816 floats, and runs in parallel.
          constexpr int64_t kPiece = int64_t(1) << 20;
#pragma omp parallel for schedule(static) if (n > 4 * kPiece)
          for (int64_t start = 0; start < n; start += kPiece) {
            // std::min trims the last piece so the copy never reads past n.
            std::memcpy(dst + start, src + start, sizeof(float) * static_cast<size_t>(std::min(kPiece, n - start)));
          }
        }
        // The returned array owns its own memory, independent of r.
        return array;
      });

  py::class_<ZoneResult>(m, "ZoneResult")
      .def_property_readonly("zone_id", [](const ZoneResult& z) { return z.zone_id; })
      .def_property_readonly("mean", [](const ZoneResult& z) { return z.mean; })
      .def_property_readonly("min", [](const ZoneResult& z) { return z.min; })
      .def_property_readonly("max", [](const ZoneResult& z) { return z.max; })
      .def_property_readonly("std_dev", [](const ZoneResult& z) { return z.std_dev; })
      .def_property_readonly("count", [](const ZoneResult& z) { return z.count; })
      .def_property_readonly("sum", [](const ZoneResult& z) { return z.sum; })
      .def("to_dict", [](const ZoneResult& z) {
        // to_dict returns the same seven values as the properties, keyed by their property names.
        py::dict d;
        d["zone_id"] = z.zone_id;
        d["mean"] = z.mean;
        d["min"] = z.min;
        d["max"] = z.max;
        d["std_dev"] = z.std_dev;
        d["count"] = z.count;
        d["sum"] = z.sum;
        return d;
      });
}

}  // namespace kestrel::bindings
