"""Faults a careful caller's process meets: a fork after threaded calls, too
little address space for a pool's threads or a map's growth. Each case runs
in a child process, which must neither hang nor end abnormally."""
import textwrap

import pytest

from helpers import run_python

PRELUDE = textwrap.dedent("""\
    import os, resource, sys
    import numpy as np
    import quorel_native as qn

    def vm_bytes():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def limit_address_space(extra):
        # Only the soft limit, so that it can be lifted again.
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + extra, hard))

    def lift_limit():
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

    rng = np.random.default_rng(5)
    free = rng.random((120, 90)) > 0.05
    sphere = rng.standard_normal((400, 3))
    sphere /= np.linalg.norm(sphere, axis=1, keepdims=True)
    faces = rng.integers(0, 400, (700, 3))
    queries = rng.standard_normal((300, 3))

    def results(threads):
        out = np.zeros((2,) + free.shape, np.int32)
        qn.edt_feature_transform(free, out, threads=threads)
        pairs = qn.crossing_pairs(sphere, faces, threads=threads)
        tree = qn.Tree(sphere, faces, threads=threads)
        found = tree.query(queries, threads=threads)
        return [out, pairs] + [np.asarray(a) for a in found]

    def same(a, b):
        return len(a) == len(b) and all(
            x.dtype == y.dtype and np.array_equal(x.view(np.uint8), y.view(np.uint8)) for x, y in zip(a, b))
    """)


def run_child(body, timeout=60):
    return run_python("-c", PRELUDE + textwrap.dedent(body), timeout=timeout).stdout


@pytest.mark.parametrize("one_cpu", [False, True])
def test_fork_after_threaded_calls(one_cpu):
    # On one processor TBB has no workers of its own to spare, and the pools
    # take their work another way.
    out = run_child(f"""
        if {one_cpu}:
            os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        reference = results(0)
        for threads in (1, 3, 4):
            assert same(results(threads), reference)
        pid = os.fork()
        if pid == 0:
            ok = all(same(results(t), reference) for t in (0, 3, 4, 2, 1))
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status

        import multiprocessing
        with multiprocessing.get_context("fork").Pool(2) as pool:
            answers = pool.map(results, [0, 3, 4, 5])
        assert all(same(a, reference) for a in answers)
        assert same(results(3), reference)
        print("ok")
        """)
    assert out == "ok\n"


def test_pools_are_shared_and_named():
    out = run_child("""
        import glob
        def names():
            return [open(f).read().strip() for f in glob.glob("/proc/self/task/*/comm")]
        reference = results(0)
        assert same(results(3), reference) and same(results(3), reference)
        # Linux keeps 15 bytes of a name: "quorel-closest-" and the index cut.
        print(names().count("quorel-closest-"))
        assert same(results(5), reference)
        print(names().count("quorel-closest-"))
        """)
    assert out.split() == ["3", "8"]


def test_pool_without_room_for_its_threads():
    out = run_child("""
        reference = results(0)
        limit_address_space(200 << 20)
        for threads in (70000, 2 ** 63, 64):
            try:
                got = results(threads)
            except (RuntimeError, MemoryError) as error:
                print(type(error).__name__)
            else:
                assert same(got, reference)
        assert same(results(1), reference)
        lift_limit()
        assert same(results(64), reference)
        print("ok")
        """)
    lines = out.split()
    assert lines[-1] == "ok" and lines[0] in ("RuntimeError", "MemoryError")


def test_pair_memory_survives_failed_growth():
    out = run_child("""
        pts = rng.random((6000, 3))
        ids = np.arange(6000, dtype=np.int64).reshape(-1, 3)
        tris, others = ids[:1000], ids[1000:]
        plain = qn.fill_crossing_counts(pts, tris, others)
        memory = qn.PairMemory()
        limit_address_space(48 << 20)
        try:
            qn.fill_crossing_counts(pts, tris, others, memory)
        except MemoryError:
            print("MemoryError")
        lift_limit()
        full = qn.PairMemory()
        qn.fill_crossing_counts(pts, tris, others, full)
        assert len(memory) < len(full)
        np.testing.assert_array_equal(qn.fill_crossing_counts(pts, tris[:50], others, memory), plain[:50])
        np.testing.assert_array_equal(qn.fill_crossing_counts(pts, tris, others, memory), plain)
        assert len(memory) == len(full)
        print("ok")
        """)
    assert out.split() == ["MemoryError", "ok"]


def test_untangle_with_edges_it_cannot_hold():
    out = run_child("""
        points = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], float)
        patch = np.array([[0, 1, 2], [0, 2, 3]], np.int64)
        nearby = np.zeros((0, 3), np.int64)
        edges = np.arange(8_000_000, dtype=np.int64)
        expected = qn.fill_untangle(points, patch, nearby, edges[:10])
        limit_address_space(110 << 20)
        try:
            qn.fill_untangle(points, patch, nearby, edges)
        except MemoryError:
            print("MemoryError")
        lift_limit()
        rows, untangled = qn.fill_untangle(points, patch, nearby, edges)
        np.testing.assert_array_equal(rows, expected[0])
        assert untangled == expected[1]
        print("ok")
        """)
    assert out.split() == ["MemoryError", "ok"]


def test_fork_while_a_count_holds_its_memory():
    # A count keeps its memory locked while it runs; a child forked meanwhile
    # must find the memory usable and whole.
    out = run_child("""
        import signal, threading
        pts = rng.random((6000, 3))
        ids = np.arange(6000, dtype=np.int64).reshape(-1, 3)
        tris, others = ids[:600], ids[600:]
        want = qn.fill_crossing_counts(pts, tris[:10], others)
        memory = qn.PairMemory()
        running = threading.Event()
        stop = False
        def counting():
            while not stop:
                running.set()
                qn.fill_crossing_counts(pts, tris, others, memory)
        thread = threading.Thread(target=counting)
        thread.start()
        running.wait()
        codes = []
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)
                size = len(memory)
                got = qn.fill_crossing_counts(pts, tris[:10], others, memory)
                os._exit(0 if np.array_equal(got, want) and len(memory) >= size else 3)
            codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        stop = True
        thread.join()
        print(codes)
        """)
    assert out == "[0, 0, 0, 0, 0]\n"
