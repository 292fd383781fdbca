"""What this machine's cores give when more of them work: the ceiling that
a goal of so many threads against one is measured under."""

import time


def arithmetic_scaling(threads, tasks=64, steps=3_000_000):
    """One thread's time over `threads` threads' for `tasks` equal tasks of
    arithmetic alone (no memory traffic, no sharing), as numba's prange runs
    them: what the cores give when nothing else limits them. None when numba
    does not import. A machine whose cores are hyperthreads of the host's, or
    that slows its clock with more cores busy, gives less than `threads`."""
    try:
        import numba
        import numpy as np
    except Exception:  # noqa: BLE001 (any failure to import means: not measured)
        return None

    @numba.njit(parallel=True)
    def work(count, out):
        for task in numba.prange(out.size):
            x = 0.0
            for i in range(count):
                x = x * 0.999999 + (i & 7) * 1e-3
            out[task] = x

    out = np.zeros(tasks)
    work(10, out)
    before = numba.get_num_threads()
    best = {}
    try:
        for count in (1, threads):
            numba.set_num_threads(min(count, numba.config.NUMBA_NUM_THREADS))
            best[count] = float("inf")
            for _ in range(3):
                started = time.perf_counter()
                work(steps, out)
                best[count] = min(best[count], time.perf_counter() - started)
    finally:
        numba.set_num_threads(before)
    return best[1] / best[threads]
