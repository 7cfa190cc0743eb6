"""A program whose peak is known: 128 + 320 + 192 + 160 MiB live at once,
with allocations freed before and made after the peak."""

import mmap

import numpy as np

MiB = 1 << 20
KNOWN_PEAK = (128 + 320 + 192 + 160) * MiB


def main():
    before = bytearray(256 * MiB)
    del before
    ones = np.ones(128 * MiB // 8)
    held = bytearray(320 * MiB)
    zeros = np.zeros(192 * MiB // 8)
    mapped = mmap.mmap(-1, 160 * MiB)
    mapped[0:1] = b"x"
    del held
    after = bytearray(200 * MiB)
    print(ones.size + zeros.size + len(after))


if __name__ == "__main__":
    main()
