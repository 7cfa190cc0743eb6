"""The same 1.6 MB temporary, allocated and dropped over and over."""


def main():
    total = 0
    for _ in range(200_000):
        block = bytearray(1_600_000)
        total += len(block)
    print(total)


if __name__ == "__main__":
    main()
