"""A streaming pipeline of generators: records are made, parsed, filtered
and aggregated one at a time, as a log or CSV job runs."""

import collections


def read_lines(count):
    for i in range(count):
        yield f"{i},{'GET' if i % 3 else 'POST'},/items/{i % 977},{200 if i % 17 else 500},{(i * 37) % 1000}"


def parse(lines):
    for line in lines:
        number, method, path, status, millis = line.split(",")
        yield {"id": int(number), "method": method, "path": path, "status": int(status), "ms": int(millis)}


def slow_requests(records, threshold):
    return (record for record in records if record["ms"] > threshold)


def by_path(records):
    totals = collections.defaultdict(lambda: [0, 0])
    for record in records:
        entry = totals[record["path"]]
        entry[0] += 1
        entry[1] += record["ms"]
    return totals


def main():
    totals = by_path(slow_requests(parse(read_lines(900_000)), 200))
    worst = max(totals.items(), key=lambda item: item[1][1] / item[1][0])
    print(len(totals), worst[0])


if __name__ == "__main__":
    main()
