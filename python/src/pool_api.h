// The package's one pool of threads, as the array passes' module
// (_rules) lends it to the backtest's loop (_trading_loop): each module is
// its own shared object, so the pool goes across in a capsule, and one
// process has one pool whichever module asks.
#pragma once

namespace orvanta::python {

struct PoolApi {
    // The calling thread and the pool's threads together.
    int (*capacity)();
    // body(context, worker) on the calling thread as worker 0 and on up to
    // `helpers` pool threads; returns when every call has returned. The
    // body must not throw on a pool thread.
    void (*run)(int helpers, void (*body)(void*, int), void* context);
};

// The capsule's name, as PyCapsule_Import finds it.
inline constexpr const char* pool_capsule = "orvanta._rules._pool_api";

}  // namespace orvanta::python
