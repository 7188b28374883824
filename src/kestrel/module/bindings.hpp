#pragma once
// Each area registers its own bindings; module.cpp only wires them together.
#include <pybind11/pybind11.h>

#include "kestrel/chain/chain.hpp"

namespace kestrel::bindings {

void register_chain(pybind11::module_& m);
void register_results(pybind11::module_& m);
void register_stream(pybind11::module_& m);
// The Chain methods that execute it (to_memory, save_local, save_s3, iter_begin, zonal_stats).
void register_executors(pybind11::class_<Chain, ChainPtr>& chain);

}  // namespace kestrel::bindings
