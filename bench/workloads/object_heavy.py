"""Many small Python objects: tuples, dicts and strings made, kept and dropped."""


def main():
    kept = []
    for i in range(2_000_000):
        row = (i, str(i), {"k": i})
        if i % 4 == 0:
            kept.append(row)
        if len(kept) > 100_000:
            kept = kept[50_000:]
    print(len(kept))


if __name__ == "__main__":
    main()
