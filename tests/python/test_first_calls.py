"""What the module makes once per process, NumPy's C API table and the fault type, is made
exactly once when the first calls arrive from many threads at the same moment.

Each case runs in a fresh interpreter whose threads wait behind one barrier and then make
their first call together. With the interpreter lock they interleave at every chance (a tiny
switch interval); on a free-threaded build they run at once.
"""

import json
import subprocess
import sys
import textwrap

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
