"""About a second of ordinary work (parsing, small objects, a table held to
the end), for the cost of its report on its own."""

import time


def parse_rows(count):
    return [{"id": i, "name": f"item-{i}", "price": i * 0.25} for i in range(count)]


def main():
    held, start = [], time.process_time()
    while time.process_time() - start < 1.0:
        rows = parse_rows(20_000)
        held.append(sum(row["price"] for row in rows))
    print(len(held))


if __name__ == "__main__":
    main()
