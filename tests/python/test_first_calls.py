"""What the module makes once per process, NumPy's C API table and the fault type, is made
exactly once when the first calls arrive from many threads at the same moment. The thread
pool, which the module's load starts, serves a forked child too.

Each case runs in a fresh interpreter whose threads wait behind one barrier and then make
their first call together. With the interpreter lock they interleave at every chance (a tiny
switch interval); on a free-threaded build they run at once.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

THREADS = 16

START = f"""
import json, sys, threading
sys.setswitchinterval(1e-6)
barrier = threading.Barrier({THREADS})
outcomes = [None] * {THREADS}

def run_together(call):
    def work(index):
        barrier.wait()
        try:
            outcomes[index] = ("returned", call(index))
        except BaseException as error:
            outcomes[index] = ("raised", error)
    threads = [threading.Thread(target=work, args=(i,)) for i in range({THREADS})]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
"""


def run_python(source):
    proc = subprocess.run([sys.executable, "-c", START + textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_numpy_table_is_read_once_by_the_first_calls():
    # NumPy's core module is replaced by a stand-in that hands out the real table and counts
    # every read of it: a second read means a second load. The read is slowed down so that
    # every thread arrives while the first load is still running.
    report = run_python("""
    import time
    import types
    import numpy as np
    import vantrel

    # NumPy's own extension modules read the table too as NumPy loads them (numpy.random is
    # loaded on first use): the data is made before the count starts.
    rng = np.random.default_rng(3)
    data = rng.normal(size=(200, 3))
    y = [0, 1, 2, 3] * 50
    real = sys.modules["numpy._core._multiarray_umath"]
    reads = []

    class Counting(types.ModuleType):
        def __getattr__(self, name):
            if name == "_ARRAY_API":
                reads.append(threading.get_ident())
                time.sleep(0.2)
            return getattr(real, name)

    sys.modules[real.__name__] = Counting(real.__name__)

    def call(index):
        dtype = (np.float32, np.float64)[index % 2]
        return vantrel.ridgewalk(data.astype(dtype), y, n_points=40, sparse=index % 4 < 2,
                                 parallel=index % 3 == 0, seed=index % 5)

    run_together(call)
    failures = [repr(value) for kind, value in outcomes if kind != "returned"]
    differing = [i for i, (kind, value) in enumerate(outcomes)
                 if kind == "returned" and value != call(i)]
    print(json.dumps({"reads": len(reads), "failures": failures, "differing": differing}))
    """)
    assert report == {"reads": 1, "failures": [], "differing": []}


def test_fault_type_is_made_once_by_simultaneous_faults():
    # With NumPy's core module blocked every first call faults, and the first fault makes the
    # type. All threads must raise that one type: a type made twice would show as two
    # subclasses of BaseException named InternalFault.
    report = run_python("""
    sys.modules["numpy._core._multiarray_umath"] = None
    import vantrel

    run_together(lambda index: vantrel.ridgewalk(None, [0, 1]))
    kinds = {id(type(value)): type(value) for _, value in outcomes}
    made = [kind for kind in BaseException.__subclasses__() if kind.__name__ == "InternalFault"]
    (kind,) = kinds.values() if len(kinds) == 1 else (None,)
    print(json.dumps({
        "raised": sorted({kind for kind, _ in outcomes}),
        "types caught": len(kinds),
        "types made": len(made),
        "caught is made": made == [kind],
        "name": f"{kind.__module__}.{kind.__qualname__}" if kind else None,
        "messages": sorted({str(value).split(":")[0] for _, value in outcomes}),
    }))
    """)
    assert report == {
        "raised": ["raised"],
        "types caught": 1,
        "types made": 1,
        "caught is made": True,
        "name": "vantrel.InternalFault",
        "messages": ["Failed to access NumPy array API capsule"],
    }


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads counted in /proc")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2 if hasattr(os, "sched_getaffinity") else True,
                    reason="a pool of one thread has no workers")
def test_loading_the_module_starts_the_pool():
    # The workers may come up after the import returns: they are waited for, not timed.
    report = run_python("""
    import os, time
    import numpy as np
    before = len(os.listdir("/proc/self/task"))
    import vantrel
    for _ in range(3000):
        after = len(os.listdir("/proc/self/task"))
        if after > before:
            break
        time.sleep(0.01)
    print(json.dumps({"more threads": after > before}))
    """)
    assert report == {"more threads": True}


FORKED = """
import os, warnings
import numpy as np
import vantrel

# Forking a process with threads is what is tested (Python 3.12 warns about it).
warnings.simplefilter("ignore", DeprecationWarning)
rng = np.random.default_rng(7)
data = rng.normal(size=(3000, 3))
y = rng.integers(0, 3, 3000)
CALLS = [dict(n_points=300, sparse=False, seed=1), dict(n_points=100, seed=2)]

def calls():
    return [vantrel.ridgewalk(data, y, **kwargs) for kwargs in CALLS]

if {parent_calls}:
    calls()
read, write = os.pipe()
child = os.fork()
if child == 0:
    os.close(read)
    with os.fdopen(write, "w") as out:
        out.write(json.dumps(calls()))
    os._exit(0)
os.close(write)
with os.fdopen(read) as answer:
    from_child = json.loads(answer.read())
_, status = os.waitpid(child, 0)
print(json.dumps({{"child exit": os.waitstatus_to_exitcode(status),
                   "same results": from_child == calls()}}))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
@pytest.mark.parametrize("parent_calls", [False, True], ids=["loaded", "after-calls"])
def test_forked_child_calls_on_its_own_pool(parent_calls):
    # The parent's workers (started at load, or used by calls) do not exist in the child,
    # which must not wait for them: a hang fails by the timeout.
    report = run_python(FORKED.format(parent_calls=parent_calls))
    assert report == {"child exit": 0, "same results": True}
