"""A small data-processing job: load, transform in a thread pool, aggregate.

Run it under the profiler with ./scripts/run-example.sh (or
python3 -m corvelant run examples/pipeline.py) and open the report it names.
"""

import concurrent.futures
import time

import numpy as np
import pandas as pd


def load_measurements(rows):
    rng = np.random.default_rng(42)
    return pd.DataFrame({
        "station": rng.integers(0, 200, rows),
        "temperature": rng.normal(15.0, 8.0, rows),
        "humidity": rng.uniform(0.2, 0.9, rows),
    })


def smooth(values, window=25):
    time.sleep(0.05)  # fetching the block's calibration from a service
    kernel = np.ones(window) / window
    return np.convolve(values, kernel, mode="same")


def correlate_blocks(matrix):
    # A matrix product big enough to keep OpenBLAS's worker threads busy.
    return matrix @ matrix.T


def transform(frame):
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        smoothed = list(pool.map(smooth, np.array_split(frame["temperature"].to_numpy(), 8)))
    frame = frame.assign(smoothed=np.concatenate(smoothed))
    time.sleep(0.2)  # waiting on "I/O"
    return frame


def aggregate(frame):
    summary = frame.groupby("station").agg(
        mean_temperature=("smoothed", "mean"),
        max_humidity=("humidity", "max"),
    )
    blocks = np.random.default_rng(1).normal(size=(1500, 1500))
    correlation = correlate_blocks(blocks)
    return summary, float(correlation.trace())


def main():
    frame = load_measurements(3_000_000)
    frame = transform(frame)
    summary, trace = aggregate(frame)
    print(f"{len(summary)} stations, correlation trace {trace:.1f}")


if __name__ == "__main__":
    main()
