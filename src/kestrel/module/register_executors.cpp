// Bindings of the Chain methods that execute it, and of the chunk stream. The interpreter lock is
// released while they wait for the engine and run; results become Python objects after it is
// taken back. Native threads never touch Python objects.
#include <pybind11/numpy.h>

#include <optional>

#include "kestrel/engine/executors.hpp"
#include "kestrel/engine/geotiff_output.hpp"
#include "kestrel/engine/streaming.hpp"
#include "kestrel/module/bindings.hpp"

namespace py = pybind11;

namespace kestrel::bindings {
namespace {

// Python's ChunkQueue. Dropping it stops the stream's producer and frees its waiting chunks.
struct StreamHandle {
  StreamHandle() = default;
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  std::shared_ptr<ChunkQueue> queue;
  ~StreamHandle() {
    if (queue) cancel(*queue);
  }
};

py::object chunk_to_dict(Chunk&& chunk) {
  const size_t pixels = static_cast<size_t>(chunk.width) * static_cast<size_t>(chunk.height);
  const size_t bands = pixels != 0 ? chunk.data.size() / pixels : 1;
  // The pixels move into a heap buffer that the array owns through a capsule: no further copy.
  auto* buffer = new std::vector<float>(std::move(chunk.data));
  py::capsule owner(buffer, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  std::vector<py::ssize_t> shape;
  if (bands > 1) shape.push_back(static_cast<py::ssize_t>(bands));
  shape.push_back(chunk.height);
  shape.push_back(chunk.width);
  py::array_t<float> array(shape, buffer->data(), owner);
  py::dict d;
  d["y_offset"] = chunk.y_offset;
  d["width"] = chunk.width;
  d["height"] = chunk.height;
  d["data"] = std::move(array);
  return std::move(d);
}

}  // namespace

void register_executors(py::class_<Chain, ChainPtr>& chain) {
  chain.def(
      "save_local", [](const Chain& self, const std::string& path, bool verbose) { save_local(self, path, verbose); },
      py::arg("path"), py::arg("verbose") = false, py::call_guard<py::gil_scoped_release>());
  chain.def(
      "save_s3",
      [](const Chain& self, const std::string& s3_path, bool verbose) { save_s3(self, s3_path, verbose); },
      py::arg("s3_path"), py::arg("verbose") = false, py::call_guard<py::gil_scoped_release>());
  chain.def(
      "to_memory", [](const Chain& self, bool verbose) { return to_memory(self, verbose); },
      py::arg("verbose") = false, py::call_guard<py::gil_scoped_release>());
  chain.def(
      "iter_begin",
      [](const Chain& self, int32_t buf_chunks) {
        auto handle = std::make_shared<StreamHandle>();
        handle->queue = iter_begin(self, buf_chunks);
        return handle;
      },
      py::arg("buf_chunks") = 4);
}

void register_stream(py::module_& m) {
  py::class_<StreamHandle, std::shared_ptr<StreamHandle>>(m, "ChunkQueue")
      .def(
          "next",
          [](StreamHandle& self) -> py::object {
            std::optional<Chunk> chunk;
            {
              py::gil_scoped_release unlocked;
              chunk = next_chunk(*self.queue);
            }
            if (!chunk) return py::none();
            return chunk_to_dict(std::move(*chunk));
          },
          "Return the next chunk dict {y_offset, width, height, data} or None at EOF.");
}

}  // namespace kestrel::bindings
