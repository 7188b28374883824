// Bindings of the Chain methods that execute it. The interpreter lock is released while they wait
// for the engine and run; results become Python objects after it is taken back.
#include "kestrel/engine/executors.hpp"
#include "kestrel/module/bindings.hpp"

namespace py = pybind11;

namespace kestrel::bindings {

void register_executors(py::class_<Chain, ChainPtr>& chain) {
  chain.def(
      "to_memory", [](const Chain& self, bool verbose) { return to_memory(self, verbose); },
      py::arg("verbose") = false, py::call_guard<py::gil_scoped_release>());
}

}  // namespace kestrel::bindings
