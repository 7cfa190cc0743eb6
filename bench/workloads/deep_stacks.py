"""Deep call stacks that allocate and compute at many depths: the report
has thousands of distinct stacks hundreds of frames deep."""

import sys


def descend(depth, branch, kept):
    if depth == 0:
        kept.append(bytearray(64 << 10))
        return sum(i * i for i in range(2_000))
    if depth % 50 == branch % 50:
        kept.append(bytearray(16 << 10))
    return descend(depth - 1, branch, kept) + 1


def main():
    sys.setrecursionlimit(10_000)
    kept = []
    total = 0
    for branch in range(300):
        total += descend(400 + branch * 7, branch, kept)
    print(total, len(kept))


if __name__ == "__main__":
    main()
