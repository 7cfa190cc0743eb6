"""A multi-process pool job (the platform's default start method)."""

import multiprocessing as mp

import numpy as np


def work(seed):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(600, 600))
    scratch = [bytearray(1 << 20) for _ in range(20)]
    return float(np.linalg.norm(data @ data)) + len(scratch)


def main():
    with mp.Pool(4) as pool:
        print(sum(pool.map(work, range(64))))


if __name__ == "__main__":
    main()
