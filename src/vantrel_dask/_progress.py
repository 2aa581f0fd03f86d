"""Progress of a cluster call: done of total = n_points, done being the points converged
(dense) or the distinct pairs found (sparse), shown by a tqdm bar (progress=True) or handed
to a callable as progress(done, total)."""

import sys


class _Bar:
    """A tqdm bar, or a line on stderr redrawn in place when tqdm is not installed."""

    def __init__(self, total):
        try:
            from tqdm.auto import tqdm
        except ImportError:
            tqdm = None
        self.total, self.shown = total, 0
        self.bar = tqdm(total=total, unit="point", desc="ridgewalk") if tqdm else None

    def __call__(self, done, total, rounds=0):
        if self.bar is not None:
            self.bar.set_postfix(rounds=rounds, refresh=False)
            self.bar.update(done - self.shown)
        else:
            sys.stderr.write(f"\rridgewalk: {done}/{total} points, {rounds} rounds")
            sys.stderr.flush()
        self.shown = done

    def close(self):
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")


class Progress:
    def __init__(self, progress):
        if not (progress is None or isinstance(progress, bool) or callable(progress)):
            raise TypeError("progress must be a bool or a callable")
        self.wanted = progress
        self.show = None
        self.total = self.done = self.rounds = 0
        self.sparse = False

    def start(self, total, sparse):
        if not self.wanted:
            return
        self.total, self.sparse = total, sparse
        self.show = _Bar(total) if self.wanted is True else self.wanted
        self._tell(0)

    def _tell(self, done):
        if self.show is not None and (done > self.done or done == 0):
            self.done = done
            if isinstance(self.show, _Bar):
                self.show(done, self.total, self.rounds)
            else:
                self.show(done, self.total)

    def round(self, active):
        """A dense round's queries are its points not yet converged."""
        self.rounds += 1
        if not self.sparse:
            self._tell(self.total - active)

    def batch(self, found):
        """A sparse batch ends with `found` pairs in all."""
        self._tell(found)

    def finish(self, done):
        self._tell(done)

    def close(self):
        if isinstance(self.show, _Bar):
            self.show.close()
        self.show = None
