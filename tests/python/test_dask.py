"""orvanta.dask.evaluate and orvanta.sweep on real clusters: a LocalCluster
with worker processes, and one started as separate processes with the dask
scheduler and dask worker commands. Everything listens on 127.0.0.1 only,
with no dashboard."""

import os
import shutil
import subprocess
import sys
import time

import dask
import numpy as np
import pandas as pd
import pytest

import orvanta
import orvanta.dask
from tables import signal_table

distributed = pytest.importorskip("distributed")
dd = pytest.importorskip("dask.dataframe")

FIXED = dict(point=0.5, allowed=1, change1_points=1.0, change2_points=1.0, signal_limit=0.0, use_anchor=0,
             anchor_points=0, anchor_price=0.0)
GRID = {"distance_points": [0, 1, 2, 5], "signal_level": [0.0, 50.0, 100.0]}


@pytest.fixture(scope="module")
def history():
    table = signal_table("open_buy", n=30_000, seed=21)
    columns = ["price", "reference_price", "change1_end", "change1_start", "change2_end", "change2_start", "signal"]
    return pd.DataFrame({name: table[name] for name in columns},
                        index=pd.date_range("2020-01-01", periods=30_000, freq="min"))


@pytest.fixture(scope="module")
def local_cluster():
    # Four worker processes with dask's default configuration (the Active
    # Memory Manager on, lz4 compression where python3-lz4 is installed):
    # what a user gets with nothing configured.
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def expected_sweep(history):
    """The sweep's counts by evaluating each parameter set in full."""
    rows = []
    for distance in GRID["distance_points"]:
        for level in GRID["signal_level"]:
            decided = orvanta.evaluate(history, "open_buy", decide=True, distance_points=distance,
                                       signal_level=level, **FIXED)
            counts = decided.value_counts()
            row = {"distance_points": distance, "signal_level": level, "ones": counts["every_test_held"]}
            row.update({f"stopped_by_{test}": counts[test] for test in orvanta.test_names("open_buy") if test != "every_test_held"})
            rows.append(row)
    return pd.DataFrame(rows)


def test_sweep_counts_every_parameter_set_locally(history):
    table = orvanta.sweep(history, "open_buy", GRID, **FIXED)
    expected = expected_sweep(history)
    pd.testing.assert_frame_equal(table, expected, check_dtype=False)
    assert (table.drop(columns=list(GRID)).sum(axis=1) == len(history)).all()
    assert len(table) == 12 and table["ones"].sum() > 0
    one_thread = orvanta.sweep(history, "open_buy", GRID, threads=1, **FIXED)
    pd.testing.assert_frame_equal(one_thread, table)
    # More sets than one pass takes: each batch counts as the sets would alone.
    wide = {"distance_points": list(range(-3, 8)), "signal_level": [0.0, 20.0, 100.0]}
    together = orvanta.sweep(history, "open_buy", wide, threads=3, **FIXED)
    alone = pd.concat([orvanta.sweep(history, "open_buy", {"distance_points": [d], "signal_level": [v]}, **FIXED)
                       for d in wide["distance_points"] for v in wide["signal_level"]], ignore_index=True)
    assert len(together) == 33
    pd.testing.assert_frame_equal(together, alone)


def test_sweep_on_a_local_cluster_equals_the_local_one(history, local_cluster):
    local = orvanta.sweep(history, "open_buy", GRID, **FIXED)
    spread = orvanta.sweep(history, "open_buy", GRID, client=local_cluster, **FIXED)
    pd.testing.assert_frame_equal(spread, local)
    # A history scattered once serves many sweeps.
    [scattered] = local_cluster.scatter([history], broadcast=True)
    again = orvanta.sweep(scattered, "open_buy", GRID, client=local_cluster, **FIXED)
    pd.testing.assert_frame_equal(again, local)


def test_sweep_sends_each_worker_its_part_of_the_frame_once(history, local_cluster, monkeypatch):
    # The frame goes out cut into one part per worker, each straight to its
    # worker: the rows cross once in all. Each task carries a reference to a
    # part and its parameter sets, never rows.
    scatters, tasks = [], []
    scatter, submit = local_cluster.scatter, local_cluster.submit

    def counting_scatter(data, **options):
        scatters.append((data, options))
        return scatter(data, **options)

    def counting_submit(function, *args, **options):
        tasks.append((args, options))
        return submit(function, *args, **options)

    monkeypatch.setattr(local_cluster, "scatter", counting_scatter)
    monkeypatch.setattr(local_cluster, "submit", counting_submit)
    table = orvanta.sweep(history, "open_buy", GRID, client=local_cluster, **FIXED)
    pd.testing.assert_frame_equal(table, orvanta.sweep(history, "open_buy", GRID, **FIXED))
    workers = set(local_cluster.scheduler_info()["workers"])
    assert sorted(options["workers"][0] for _, options in scatters) == sorted(workers)
    assert all(options.get("direct") is True and not options.get("broadcast") for _, options in scatters)
    sent = [distributed.protocol.deserialize(data[0].header, data[0].frames) for data, _ in scatters]
    assert sum(len(part["price"]) for part in sent) == len(history)
    assert set(sent[0]) == {"price", "reference_price", "change1_end", "change1_start", "change2_end",
                            "change2_start", "signal"}
    assert len(tasks) >= len(workers)
    for args, options in tasks:
        assert isinstance(args[0], distributed.Future)
        assert all(not isinstance(arg, (pd.DataFrame, np.ndarray, dict)) for arg in args[1:])
        assert options["workers"][0] in workers


def test_a_scattered_history_keeps_a_copy_on_every_worker(history, local_cluster):
    # With the Active Memory Manager on (dask's default), the replicas of a
    # broadcast that no task waits for are dropped within seconds; the
    # sweeps keep a copy of their own on each worker, across a pause.
    local = orvanta.sweep(history, "open_buy", GRID, **FIXED)
    [scattered] = local_cluster.scatter([history], broadcast=True)
    pd.testing.assert_frame_equal(orvanta.sweep(scattered, "open_buy", GRID, client=local_cluster, **FIXED), local)
    interval = dask.utils.parse_timedelta(
        dask.config.get("distributed.scheduler.active-memory-manager.interval"))
    time.sleep(3 * interval + 1)
    pd.testing.assert_frame_equal(orvanta.sweep(scattered, "open_buy", GRID, client=local_cluster, **FIXED), local)
    workers = set(local_cluster.scheduler_info()["workers"])
    holders = {}
    for key, where in local_cluster.who_has().items():
        if key.startswith(f"orvanta-copy-{scattered.key}"):
            holders.update(dict.fromkeys(where, key))
    assert set(holders) == workers
    # The copies go with the caller's Future.
    key = scattered.key
    del scattered
    deadline = time.monotonic() + 30
    while any(k.startswith(f"orvanta-copy-{key}") for k in local_cluster.who_has()):
        assert time.monotonic() < deadline, "the copies outlived the Future"
        time.sleep(0.2)


def _count_received_bytes():
    """Run on a worker: from now on, count the bytes of every message its
    TCP comms receive (from the client, the scheduler and its peers)."""
    import distributed.comm.tcp as tcp

    if not hasattr(tcp, "orvanta_received"):
        tcp.orvanta_received = 0
        unpack = tcp.unpack_frames

        def counting_unpack(frames, *args, **kwargs):
            tcp.orvanta_received += memoryview(frames).nbytes
            return unpack(frames, *args, **kwargs)

        tcp.unpack_frames = counting_unpack
    return tcp.orvanta_received


def _bytes_received(client):
    return client.run(_count_received_bytes)


def test_a_folder_of_columns_is_read_where_it_lies(local_cluster, tmp_path):
    table = signal_table("open_buy", n=400_000, seed=5)
    columns = ["price", "reference_price", "change1_end", "change1_start", "change2_end", "change2_start", "signal"]
    frame = pd.DataFrame({name: table[name] for name in columns})
    folder = orvanta.write_columns(frame, tmp_path / "history")
    assert sorted(p.name for p in folder.iterdir()) == sorted(f"{name}.npy" for name in columns)
    local = orvanta.sweep(frame, "open_buy", GRID, **FIXED)
    pd.testing.assert_frame_equal(orvanta.sweep(str(folder), "open_buy", GRID, **FIXED), local)
    orvanta.sweep(folder, "open_buy", GRID, client=local_cluster, **FIXED)  # the workers import and map once
    _bytes_received(local_cluster)
    history_bytes = frame.memory_usage(index=False).sum()
    # The control: a frame's rows reach the workers, and the measure shows them.
    before = _bytes_received(local_cluster)
    pd.testing.assert_frame_equal(orvanta.sweep(frame, "open_buy", GRID, client=local_cluster, **FIXED), local)
    after = _bytes_received(local_cluster)
    assert sum(after[w] - before[w] for w in after) >= history_bytes
    before = _bytes_received(local_cluster)
    pd.testing.assert_frame_equal(orvanta.sweep(folder, "open_buy", GRID, client=local_cluster, **FIXED), local)
    after = _bytes_received(local_cluster)
    for worker in after:
        assert after[worker] - before[worker] < history_bytes / 20, worker


def test_dask_evaluate_over_dask_own_csv_reader(local_cluster, tmp_path):
    table = signal_table("open_buy", n=20_000, seed=8)
    names = ["price", "reference_price", "change1_end", "change1_start", "change2_end", "change2_start", "signal",
             "distance_points"]
    pd.DataFrame({name: table[name] for name in names}).to_csv(tmp_path / "history.csv", index=False)
    ddf = dd.read_csv(tmp_path / "history.csv", blocksize=150_000)
    assert ddf.npartitions > 1
    fixed = dict(FIXED, signal_level=50.0)
    computed = local_cluster.compute(orvanta.dask.evaluate(ddf, "open_buy", **fixed)).result()
    expected = orvanta.evaluate(pd.read_csv(tmp_path / "history.csv"), "open_buy", **fixed)
    np.testing.assert_array_equal(computed.to_numpy(), expected.to_numpy())
    assert computed.sum() > 0


def test_dask_evaluate_equals_evaluate(history, local_cluster):
    ddf = dd.from_pandas(history, npartitions=5)
    fixed = dict(FIXED, distance_points=2, signal_level=50.0)
    expected = orvanta.evaluate(history, "open_buy", **fixed)
    lazy = orvanta.dask.evaluate(ddf, "open_buy", **fixed)
    assert lazy.dtype == np.bool_
    pd.testing.assert_series_equal(lazy.compute(), expected)
    decided = orvanta.dask.evaluate(ddf, "open_buy", decide=True, **fixed).compute()
    pd.testing.assert_series_equal(decided, orvanta.evaluate(history, "open_buy", decide=True, **fixed))
    with pytest.raises(TypeError, match="missing argument signal_level"):
        orvanta.dask.evaluate(ddf, "open_buy", **{k: v for k, v in fixed.items() if k != "signal_level"})


def test_dask_evaluate_names_a_bad_row_as_the_caller_finds_it(history):
    frame = history.head(12).reset_index(drop=True).assign(distance_points=np.arange(12.0))
    frame.loc[5, "distance_points"] = 2.5
    ddf = dd.from_pandas(frame, npartitions=3)  # row 5 is the second of the second partition
    with pytest.raises(ValueError, match=r"^orvanta\.dask\.evaluate\('open_buy'\): distance_points must be a whole "
                                         r"number .*; at the row labelled 5 \(row 1 of partition 1\) it is 2\.5$"):
        orvanta.dask.evaluate(ddf, "open_buy", **dict(FIXED, signal_level=50.0)).compute(scheduler="sync")


def test_sweep_errors_name_the_argument(history):
    with pytest.raises(TypeError, match="unknown argument 'distance' in the grid"):
        orvanta.sweep(history, "open_buy", {"distance": [1]}, **FIXED)
    with pytest.raises(TypeError, match="price is both in the grid and a column of the frame"):
        orvanta.sweep(history, "open_buy", {"price": [1.0], **GRID}, **FIXED)
    with pytest.raises(ValueError, match="distance_points must be a whole number .* it is 2.5"):
        orvanta.sweep(history, "open_buy", {"distance_points": [1, 2.5], "signal_level": [1.0]}, **FIXED)
    with pytest.raises(TypeError, match="missing argument signal_level"):
        orvanta.sweep(history, "open_buy", {"distance_points": [1]}, **FIXED)
    with pytest.raises(TypeError, match="frame must be a pandas DataFrame or a folder of column files, not dict"):
        orvanta.sweep({"price": [1.0]}, "open_buy", GRID, **FIXED)
    empty = orvanta.sweep(history, "open_buy", {"distance_points": [], "signal_level": [1.0]}, **FIXED)
    assert len(empty) == 0 and "ones" in empty.columns


def test_a_sweep_on_a_cluster_refuses_what_a_local_one_refuses(history, local_cluster):
    categorical = history.assign(signal=pd.Categorical(history["signal"]))
    for client in (None, local_cluster):
        with pytest.raises(TypeError, match="signal has pandas dtype category"):
            orvanta.sweep(categorical, "open_buy", GRID, client=client, **FIXED)
    with pytest.raises(TypeError, match="signal must be numbers, not an array of object"):
        orvanta.sweep(history.assign(signal="1"), "open_buy", GRID, client=local_cluster, **FIXED)


def test_a_sweep_on_a_closed_client_says_so(history, local_cluster):
    client = distributed.Client(local_cluster.cluster)
    client.close()
    with pytest.raises(RuntimeError, match="sweep\\('open_buy'\\): the client is closed; pass a running"):
        orvanta.sweep(history, "open_buy", GRID, client=client, **FIXED)


def _wait_for(path, process, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} exited with {process.returncode}")
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} did not appear")
        time.sleep(0.1)


def test_a_cluster_started_by_the_dask_commands(history, tmp_path):
    dask = shutil.which("dask", path="/usr/bin") or shutil.which("dask")
    if dask is None:
        pytest.fail("the dask command is not installed: apt-get install python3-dask python3-distributed")
    scheduler_file = tmp_path / "scheduler.json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), DASK_DISTRIBUTED__WORKER__DAEMON="False")
    log = (tmp_path / "cluster.log").open("w")
    scheduler = subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                  "--scheduler-file", str(scheduler_file)], env=env, stdout=log, stderr=log)
    workers = None
    try:
        _wait_for(scheduler_file, scheduler)
        workers = subprocess.Popen([dask, "worker", "--scheduler-file", str(scheduler_file), "--host", "127.0.0.1",
                                    "--nworkers", "2", "--nthreads", "1", "--no-dashboard"],
                                   env=env, stdout=log, stderr=log)
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            spread = orvanta.sweep(history, "open_buy", GRID, client=client, **FIXED)
            pd.testing.assert_frame_equal(spread, orvanta.sweep(history, "open_buy", GRID, **FIXED))
            ddf = dd.from_pandas(history, npartitions=3)
            fixed = dict(FIXED, distance_points=1, signal_level=0.0)
            computed = client.compute(orvanta.dask.evaluate(ddf, "open_buy", **fixed)).result()
            pd.testing.assert_series_equal(computed, orvanta.evaluate(history, "open_buy", **fixed))
    finally:
        for process in (workers, scheduler):
            if process is not None:
                process.terminate()
        for process in (workers, scheduler):
            if process is not None:
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
        log.close()
