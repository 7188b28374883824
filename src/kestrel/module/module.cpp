// The extension module entry: checks the interpreter, prepares GDAL and the memory budget, and
// registers the bindings.
#include <gdal.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "kestrel/engine/memory_budget.hpp"
#include "kestrel/engine/streaming.hpp"
#include "kestrel/gpu/engine_caches.hpp"
#include "kestrel/gpu/runtime.hpp"
#include "kestrel/module/bindings.hpp"
#include "kestrel/module/interpreter_check.hpp"

namespace py = pybind11;

// Asks hybrid-graphics drivers to run this process's CUDA work on the NVIDIA GPU.
extern "C" PYBIND11_EXPORT std::uint32_t NvOptimusEnablementCuda = 1;

static py::module_::module_def kestrel_module_def;
static void init_kestrel(py::module_& m);

#define KESTREL_BUILT_FOR_PYTHON PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)

PYBIND11_PLUGIN_IMPL(_kestrel) {
  if (!kestrel::interpreter_matches(KESTREL_BUILT_FOR_PYTHON, Py_GetVersion())) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                 "incompatible: %s.",
                 KESTREL_BUILT_FOR_PYTHON, Py_GetVersion());
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("_kestrel", nullptr, &kestrel_module_def);
  try {
    init_kestrel(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}

static void init_kestrel(py::module_& m) {
  m.doc() = "kestrel: raster processing on the GPU (CUDA) or the CPU.";
  GDALAllRegister();
  kestrel::refresh_host_ram_budget();

  kestrel::bindings::register_chain(m);
  kestrel::bindings::register_results(m);
  kestrel::bindings::register_stream(m);

  m.def("backend", []() { return std::string(kestrel::device::backend_name()); },
        "The device backend this process runs on: \"cuda\" or \"cpu\" (KESTREL_BACKEND forces one).");
  m.def("cuda_built", &kestrel::device::cuda_built, "Whether this build contains the cuda backend.");

  // Page-locked memory and device resources go back before the interpreter tears the module down.
  py::module_::import("atexit").attr("register")(py::cpp_function([]() {
    try {
      py::gil_scoped_release unlocked;
      kestrel::stop_all_streams(10000);
      kestrel::release_all_gpu_caches();
    } catch (...) {
    }
  }));
}
