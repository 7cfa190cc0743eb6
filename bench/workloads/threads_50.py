"""A program with 50 threads: some computing, some waiting."""

import threading
import time


def compute(n):
    total = 0
    for i in range(n):
        total += (i * i) % 11
    return total


def worker(index, results):
    if index % 2:
        time.sleep(0.5)
        results[index] = compute(500_000)
    else:
        results[index] = compute(1_000_000) + len(bytearray(256 << 10))


def main():
    results = [0] * 50
    threads = [threading.Thread(target=worker, args=(i, results)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sum(results))


if __name__ == "__main__":
    main()
