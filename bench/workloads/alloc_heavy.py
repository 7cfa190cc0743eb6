"""Allocation-heavy: many small and large allocations and frees."""

import numpy as np


def small_objects(rounds):
    kept = []
    for i in range(rounds):
        record = {"id": i, "tags": [str(i), str(i * 2)], "payload": bytes(64 + i % 512)}
        if i % 7 == 0:
            kept.append(record)
        if len(kept) > 20_000:
            kept = kept[10_000:]
    return len(kept)


def large_blocks(rounds):
    total = 0
    for i in range(rounds):
        block = bytearray((1 + i % 40) << 20)
        array = np.ones((1 + i % 16) << 17)
        total += len(block) + array.size
        del block, array
    return total


def main():
    print(small_objects(600_000), large_blocks(400))


if __name__ == "__main__":
    main()
