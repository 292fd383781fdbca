"""The pool of threads the passes share: started once and reused, the same
answers on any number of threads, sound after fork and under many Python
threads at once, a long pass stopped by Ctrl-C, and the one check of
`threads`."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import orvanta
from orvanta import _rules
from tables import calendar_table, hours_table, signal_table

POOL = _rules._pool()
# Rows enough for every thread of the pool, also on a two-CPU machine.
MANY = POOL["work_per_thread"] * max(4, POOL["capacity"]) * 2


def _run_python(code, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def big():
    return signal_table("open_buy", n=MANY, seed=11)


def test_the_pool_starts_on_the_first_pass_that_needs_it_and_is_reused():
    out = _run_python(f"""
        import os, numpy as np, orvanta
        from orvanta import _rules
        def threads(): return len(os.listdir("/proc/self/task"))
        alone = threads()
        small = orvanta.close_buy(price=np.arange(1000.0), signal_limit=0, signal=1, signal_level=0,
                                  reference_price=500.0, distance_points=0, point=1.0)
        assert _rules._pool()["started"] == 0 and threads() == alone, "a small call handed off"
        price = np.arange({MANY}.0)
        orvanta.decide_close_buy(price=price, signal_limit=0, signal=1, signal_level=0,
                                 reference_price=500.0, distance_points=0, point=1.0)
        first = threads()
        for _ in range(30):
            orvanta.close_buy(price=price, signal_limit=0, signal=1, signal_level=0,
                              reference_price=500.0, distance_points=0, point=1.0)
            orvanta.decide_close_buy(price=price, signal_limit=0, signal=1, signal_level=0,
                                     reference_price=500.0, distance_points=0, point=1.0)
        started = _rules._pool()["started"]
        print(started, threads() - first, _rules._pool()["capacity"])
    """)
    started, more_threads, capacity = map(int, out.split())
    assert started == capacity - 1
    assert more_threads == 0  # sixty passes more, no thread more


def _table(rule):
    if rule == "can_trade":
        return calendar_table(n=MANY, seed=12)
    if rule == "can_open":
        return hours_table(n=MANY, seed=12)
    return signal_table(rule, n=MANY, seed=12)


@pytest.mark.parametrize("rule", orvanta.RULES)
def test_every_thread_count_gives_the_answers_of_one(rule):
    values = _table(rule)
    one = getattr(orvanta, rule)(**values, threads=1)
    decided = getattr(orvanta, f"decide_{rule}")(**values, threads=1, codes=True)
    for threads in (None, 2, 3, 10**6):
        np.testing.assert_array_equal(getattr(orvanta, rule)(**values, threads=threads), one)
        np.testing.assert_array_equal(getattr(orvanta, f"decide_{rule}")(**values, threads=threads, codes=True),
                                      decided)


def test_a_pass_uses_only_the_threads_its_rows_are_worth():
    per_thread = POOL["work_per_thread"]
    assert _rules._threads_for(per_thread // 2) == 1
    assert _rules._threads_for(per_thread // 2, threads=8) == 1
    assert _rules._threads_for(MANY) == POOL["capacity"]
    assert _rules._threads_for(MANY, threads=2) == min(2, POOL["capacity"])
    assert _rules._threads_for(per_thread, weight=16) == min(16, POOL["capacity"])
    counts = [_rules._threads_for(rows) for rows in range(0, MANY, per_thread // 3)]
    assert counts == sorted(counts)


def test_a_forked_child_runs_passes_of_its_own(big):
    expected = orvanta.open_buy(**big)  # the parent's pool is started
    assert _rules._pool()["started"] == POOL["capacity"] - 1
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover (the child reports through the pipe)
        try:
            answers = orvanta.open_buy(**big)
            again = orvanta.open_buy(**big, threads=3)
            ok = (answers == expected).all() and (again == expected).all()
            # The child started a pool of its own: it has none of the parent's threads.
            ok = ok and len(os.listdir("/proc/self/task")) == POOL["capacity"]
            os.write(write, b"1" if ok else b"0")
        finally:
            os._exit(0)
    os.close(write)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        pid, _ = os.waitpid(child, os.WNOHANG)
        if pid:
            break
        time.sleep(0.05)
    else:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        pytest.fail("a pass in the forked child did not finish")
    assert os.read(read, 1) == b"1"
    os.close(read)
    np.testing.assert_array_equal(orvanta.open_buy(**big), expected)  # the parent's pool still serves


def test_many_python_threads_at_once(big):
    expected = orvanta.open_buy(**big, threads=1)
    decided = orvanta.decide_open_buy(**big, threads=1, codes=True)

    def call(k):
        if k % 2:
            return (orvanta.decide_open_buy(**big, codes=True) == decided).all()
        return (orvanta.open_buy(**big, threads=None if k % 3 else 4) == expected).all()

    with concurrent.futures.ThreadPoolExecutor(8) as threads:
        assert all(threads.map(call, range(48)))


@pytest.mark.parametrize("threads", [1, None])
def test_ctrl_c_stops_a_long_pass(threads):
    # Counts over some 10^11 broadcast rows: minutes of work, no memory.
    out = _run_python(f"""
        import os, signal, threading, time, numpy as np
        from orvanta import _arguments, _rules
        values = dict(price=1.0, signal_limit=0.0, signal=1.0, signal_level=0.0, reference_price=0.5,
                      distance_points=0, point=1.0)
        arrays = [np.broadcast_to(_arguments.convert("t", name, kind, values[name]), (10**11,))
                  for name, kind in _arguments._describe("close_buy")[0]]
        sent = []
        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.5, interrupt).start()
        try:
            _rules.counts("close_buy", arrays, 10**11, {threads!r})
        except KeyboardInterrupt:
            print(time.monotonic() - sent[0])
    """, timeout=60)
    assert float(out) < 1.0  # answered between pieces: some 20 ms, far below this


@pytest.mark.parametrize("threads, error", [
    (0, ValueError), (-3, ValueError), (-10**30, ValueError), (True, ValueError), (np.bool_(True), ValueError),
    (1.0, ValueError), (2.5, ValueError), ("2", ValueError), ([2], ValueError), (np.float64(2), ValueError),
])
def test_threads_must_be_a_whole_number_of_at_least_one(threads, error):
    args = dict(price=np.arange(10.0), signal_limit=0, signal=1, signal_level=0, reference_price=5.0,
                distance_points=0, point=1.0)
    frame = __import__("pandas").DataFrame({"price": np.arange(10.0)})
    calls = [
        lambda: orvanta.close_buy(**args, threads=threads),
        lambda: orvanta.decide_close_buy(**args, threads=threads),
        lambda: orvanta.evaluate(frame, "close_buy", threads=threads, **{k: v for k, v in args.items() if k != "price"}),
        lambda: orvanta.gmt_offset(np.arange(3), 0, threads=threads),
        lambda: orvanta.sweep(frame, "close_buy", {"distance_points": [0, 1]}, threads=threads,
                              **{k: v for k, v in args.items() if k not in ("price", "distance_points")}),
    ]
    for call in calls:
        with pytest.raises(error, match="threads must be a whole number of at least 1, not"):
            call()


@pytest.mark.parametrize("threads", [1, np.int8(2), np.uint64(3), np.int64(7), 10**30, 2**63])
def test_threads_of_any_integer_type(threads):
    args = dict(price=np.arange(MANY, dtype=float), signal_limit=0, signal=1, signal_level=0, reference_price=5.0,
                distance_points=0, point=1.0)
    expected = orvanta.close_buy(**args, threads=1)
    np.testing.assert_array_equal(orvanta.close_buy(**args, threads=threads), expected)
    assert _rules.check_threads(threads) == min(int(threads), _rules.check_threads(10**30))


# The backtest's loop on the same pool: ten million bars for each of 400
# sets, some ten minutes of work on one thread, built without a sweep's
# preparation so that the signal comes while the loop runs.
_LONG_BACKTEST = """
    import os, signal, threading, time, numpy as np
    from orvanta import _rules, _trading_loop, arguments
    rows = 10_000_000
    price = np.linspace(1.0, 2.0, rows)
    clock = np.arange(rows, dtype=np.int64) * 60
    def listed(rule, supplied):
        return [price if name == "price" else 1e-4 if name == "point" else None if name in supplied else 0
                for name in arguments(rule)]
    sets = [(listed("open_buy", ("allowed", "anchor_price")), listed("close_buy", ("reference_price",)), None, None,
             1e-4, 1, 3, (float("nan"), float("nan"), -1), None)] * 400
"""


def test_the_backtest_loop_runs_on_the_pool():
    out = _run_python(_LONG_BACKTEST.replace("* 400", "* 16").replace("10_000_000", "200_000") + """
    def threads(): return len(os.listdir("/proc/self/task"))
    summaries, _ = _trading_loop.run(price, None, clock, None, None, sets, 8, False)
    pool = _rules._pool()
    first = threads()
    for _ in range(5):
        _trading_loop.run(price, None, clock, None, None, sets, 8, False)
    print(pool["started"] > 0, threads() - first, len(summaries))
    """)
    started, more, count = out.split()
    # The pool's threads, started once; no thread of its own.
    assert started == "True" and int(more) == 0 and int(count) == 16


@pytest.mark.parametrize("threads", [1, 8])
def test_ctrl_c_stops_a_long_backtest(threads):
    out = _run_python(_LONG_BACKTEST + f"""
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.5, interrupt).start()
    try:
        _trading_loop.run(price, None, clock, None, None, sets, {threads}, False)
    except KeyboardInterrupt:
        print(time.monotonic() - sent[0])
    """, timeout=120)
    assert float(out) < 1.0  # answered between blocks: some 20 ms, far below this
