"""A numpy/pandas data-processing pipeline with OpenBLAS threads."""

import numpy as np
import pandas as pd


def main():
    rng = np.random.default_rng(7)
    rows = 6_000_000
    frame = pd.DataFrame({
        "key": rng.integers(0, 5000, rows),
        "a": rng.normal(size=rows),
        "b": rng.uniform(size=rows),
    })
    frame["c"] = frame["a"] * frame["b"] + np.sin(frame["a"])
    grouped = frame.groupby("key").agg(mean_a=("a", "mean"), sum_c=("c", "sum"), n=("b", "size"))
    matrix = rng.normal(size=(2400, 2400))
    for _ in range(8):
        matrix = np.tanh(matrix @ matrix.T / 2400)
    ranked = grouped.sort_values("sum_c").head(10)
    print(len(grouped), float(matrix.trace()), len(ranked))


if __name__ == "__main__":
    main()
