"""Anonymous mappings made and unmapped in pairs."""

import mmap


def main():
    total = 0
    for i in range(100_000):
        mapped = mmap.mmap(-1, 64 << 10)
        mapped[0] = 1
        total += len(mapped)
        mapped.close()
    print(total)


if __name__ == "__main__":
    main()
