"""Calls that go deep and come back, over and over, so the interpreter's
frame stack keeps crossing the boundary of the 16 KiB chunks it maps."""


def down(n):
    return 0 if n == 0 else 1 + down(n - 1)


def main():
    total = 0
    for i in range(60_000):
        total += down(150 + i % 100)
    print(total)


if __name__ == "__main__":
    main()
