"""A file read 4 MiB at a time, over and over (from the page cache)."""

import os
import tempfile

SIZE = 256 << 20


def main():
    path = os.path.join(tempfile.gettempdir(), f"corvelant-bench-stream-{os.getuid()}.bin")
    if not os.path.exists(path) or os.path.getsize(path) != SIZE:
        with open(path + ".part", "wb") as f:
            f.write(os.urandom(SIZE))
        os.replace(path + ".part", path)
    total = 0
    for _ in range(60):
        with open(path, "rb", buffering=0) as f:
            while chunk := f.read(4 << 20):
                total += len(chunk)
    print(total)


if __name__ == "__main__":
    main()
