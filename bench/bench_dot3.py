"""dot3 against NumPy's einsum on the same rows."""
import numpy as np

import quorel_native as qn
from benchlib import Job


def jobs(size):
    n = 200_000 if size == "small" else 5_000_000
    rng = np.random.default_rng(1)
    a = rng.standard_normal((n, 3))
    b = rng.standard_normal((n, 3))
    return [
        Job(f"dot3 n={n:,}", lambda: qn.dot3(a, b),
            "np.einsum('ij,ij->i')", lambda: np.einsum("ij,ij->i", a, b)),
        Job(f"dot3 fused n={n:,}", lambda: qn.dot3(a, b, fused=True),
            "np.einsum('ij,ij->i')", lambda: np.einsum("ij,ij->i", a, b)),
    ]
