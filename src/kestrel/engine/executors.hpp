#pragma once
// The Chain methods that execute it. Each holds the engine for its whole run.
#include "kestrel/chain/chain.hpp"
#include "kestrel/engine/results.hpp"

namespace kestrel {

// The whole result in memory, after checking that it fits.
RasterResultPtr to_memory(const Chain& chain, bool verbose);

}  // namespace kestrel
