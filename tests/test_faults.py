"""Faults a careful caller's process meets: a fork after threaded calls or
while another thread's call runs, the interpreter's exit while daemon threads
are inside calls, a callback waiting on a call to its own pool, too little
address space for a pool's threads or a map's growth. Each case runs in a
child process, which must neither hang nor end abnormally."""
import textwrap

import pytest

from conftest import ADDRESS_LIMIT, BUSY_FORK
from helpers import ADDRESS_SPACE, FORKS_FAILING, run_python

PRELUDE = FORKS_FAILING + ADDRESS_SPACE + textwrap.dedent("""\
    import os, sys
    import numpy as np
    import quorel_native as qn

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

    # A closed mesh for the remeshing functions, and their calls with given
    # callbacks (the result's arrays).
    theta = np.linspace(0, np.pi, 13)[1:-1]
    phi = np.linspace(0, 2 * np.pi, 16, endpoint=False)
    ring = np.stack([np.outer(np.sin(theta), np.cos(phi)), np.outer(np.sin(theta), np.sin(phi)),
                     np.repeat(np.cos(theta), 16).reshape(11, 16)], -1).reshape(-1, 3)
    ball = np.vstack([[0, 0, 1.0], ring, [0, 0, -1.0]])
    at = lambda i, j: 1 + i * 16 + j % 16
    ball_faces = np.array([(0, at(0, j), at(0, j + 1)) for j in range(16)]
                          + [t for i in range(10) for j in range(16)
                             for t in ((at(i, j), at(i + 1, j), at(i, j + 1)),
                                       (at(i, j + 1), at(i + 1, j), at(i + 1, j + 1)))]
                          + [(177, at(10, j + 1), at(10, j)) for j in range(16)], np.int64)
    no_pairs, no_fixed = np.zeros((0, 2), np.int64), np.zeros(0, bool)

    def split(threads=0, check=lambda: None, tolerated=None, max_length=0.2, rounds=2):
        return qn.split_edges(ball, ball_faces, no_pairs, no_fixed, max_length, 10**9, rounds, 1, (0.0, 0.0, -0.5),
                              (1e-12, 1e-6), 0.05, "plain", check, tolerated, threads)[:3]

    def collapse(threads=0, check=lambda: None, permutation=np.arange):
        return qn.collapse_edges(ball, ball_faces, no_pairs, no_fixed, (0.3, 0.5, 1e-6), (0.0, 0.0, -0.5, 0.9),
                                 0.0, 3, 2, "plain", check, lambda c: permutation(c).astype(np.int64), None,
                                 threads)[:3]
    """)


def run_child(body, timeout=60):
    return run_python("-c", PRELUDE + textwrap.dedent(body), timeout=timeout).stdout


EXIT_LOOPS = {
    "sort": "qn.argsort_float64(rng.random(1_000_000))",
    "tree": "qn.Tree(sphere, faces, threads=threads).query(queries, threads=threads)",
    "crossings": "qn.crossing_pairs(sphere, faces, threads=threads)",
    "edt": "qn.edt_feature_transform(free, np.zeros((2,) + free.shape, np.int32), threads=threads)",
    # Callbacks that let the GIL go, so the exit finds pool threads in them.
    "split": "split(threads, check=lambda: time.sleep(0.002))",
    "collapse": "collapse(threads, check=lambda: time.sleep(0.002))",
}


@pytest.mark.parametrize("threads", [0, 3])
@pytest.mark.parametrize("loop", sorted(EXIT_LOOPS))
def test_exit_while_daemon_threads_are_inside_calls(loop, threads):
    # At exit the interpreter ends such threads as they ask for the GIL back.
    out = run_child(f"""
        import threading, time
        threads = {threads}
        def loop():
            while True:
                {EXIT_LOOPS[loop]}
        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        print("ok")
        """)
    assert out == "ok\n"


@pytest.mark.no_sanitizer(BUSY_FORK)
def test_fork_while_another_thread_calls():
    # Each child is forked while the thread's call runs, or just after; it
    # gets the right answers, on a pool or on its own thread, and exits.
    out = run_child("""
        expected, reference = split(), results(0)
        print(forks_failing(lambda: (split(3, max_length=0.01, rounds=4), results(3)),
                            lambda: same(split(5), expected) and same(results(5), reference)
                            and same(results(0), reference),
                            20, 0.005))
        """, timeout=200)
    assert out == "0\n"


@pytest.mark.parametrize("threads", [0, 1, 3])
@pytest.mark.parametrize("child_returns", [False, True])
def test_fork_from_a_callback(threads, child_returns):
    # The parent's call goes on; the child either exits from the callback or
    # returns into the call, which in a pool's thread ends the child (its
    # caller is in the parent) and on the calling thread finishes the call.
    out = run_child(f"""
        expected = split()
        parent, children = os.getpid(), []
        def check():
            if children or os.getpid() != parent:
                return
            pid = os.fork()
            if pid == 0:
                ok = same(split(3), expected) and same(split(0), expected)
                if {not child_returns} or not ok:
                    os._exit(0 if ok else 3)
                return
            children.append(pid)
        got = split({threads}, check=check)
        if os.getpid() != parent:
            os._exit(0 if same(got, expected) else 4)
        _, status = os.waitpid(children[0], 0)
        print(same(got, expected), os.waitstatus_to_exitcode(status))
        """)
    assert out == "True 0\n"


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("hook", ["check", "permutation"])
def test_callback_waiting_on_a_call_to_its_own_pool(hook, threads):
    # The callback holds one of the pool's threads while the call it waits
    # for needs the pool: that call runs on its own thread instead.
    out = run_child(f"""
        import threading
        run = split if "{hook}" == "check" else collapse
        expected = run()
        inner = []
        def nested():
            inner.append(same(run({threads}), expected))
        def hook(*args):
            if not inner:
                worker = threading.Thread(target=nested)
                worker.start()
                worker.join()
            if "{hook}" == "permutation":
                return np.arange(args[0])
        got = run({threads}, **{{"{hook}": hook}})
        print(same(got, run(**{{"{hook}": hook}})), inner)
        """)
    assert out == "True [True]\n"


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

        # Once TBB's threads have settled, a forked child builds pools again.
        import multiprocessing, time
        time.sleep(0.5)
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


@pytest.mark.no_sanitizer(ADDRESS_LIMIT)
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


@pytest.mark.no_sanitizer(ADDRESS_LIMIT)
@pytest.mark.parametrize("extra_mib", [40, 120])
def test_all_cores_without_room_for_their_threads(extra_mib):
    # The first calls with threads = 0 (a sort has none) start the threads
    # for all cores under the limit: fewer of them, or a MemoryError, never
    # an abort.
    out = run_child(f"""
        keys = rng.random(2_000_000)
        order = np.argsort(keys, kind="stable")
        reference = results(3)
        limit_address_space({extra_mib} << 20)
        for step in (lambda: np.array_equal(qn.argsort_float64(keys), order), lambda: same(results(0), reference)):
            try:
                assert step()
            except MemoryError:
                print("MemoryError")
        lift_limit()
        assert np.array_equal(qn.argsort_float64(keys), order) and same(results(0), reference)
        print("ok")
        """)
    assert out.split()[-1] == "ok"


@pytest.mark.no_sanitizer(ADDRESS_LIMIT)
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


@pytest.mark.no_sanitizer(ADDRESS_LIMIT)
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
