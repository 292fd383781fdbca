// The package's one pool of threads, as the array passes' module (_rules)
// lends it to the backtest's loop (_trading_loop): each module is its own
// shared object with its own copy of the engine's code, so the pool goes
// across in a capsule, as an engine::PoolHandle, and one process has one pool
// whichever module asks.
#pragma once

#include "engine/pool.h"

namespace orvanta::python {

using PoolApi = engine::PoolHandle;

// The capsule's name, as PyCapsule_Import finds it.
inline constexpr const char* pool_capsule = "orvanta._rules._pool_api";

}  // namespace orvanta::python
