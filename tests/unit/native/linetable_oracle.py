"""Dumps, for every code object of a set of standard-library modules, its
location table and the line CPython gives each instruction offset.

One line per code object: first line, hex table, then the expected line of
each 2-byte offset from 0 ("-" where the interpreter reports no line).
"""

import importlib.util
import sys

MODULES = ["json.decoder", "collections", "asyncio.base_events", "typing", "argparse",
           "email._header_value_parser", "dataclasses", "difflib", "inspect", "statistics"]


def code_objects(code):
    yield code
    for const in code.co_consts:
        if hasattr(const, "co_code"):
            yield from code_objects(const)


def main():
    for name in MODULES:
        path = importlib.util.find_spec(name).origin
        with open(path, "rb") as f:
            top = compile(f.read(), path, "exec")
        for code in code_objects(top):
            expected = ["-"] * (len(code.co_code) // 2)
            for start, end, line in code.co_lines():
                for offset in range(start, end, 2):
                    expected[offset // 2] = "-" if line is None else str(line)
            print(code.co_firstlineno, code.co_linetable.hex() or "_", ",".join(expected) or "_")


if __name__ == "__main__":
    sys.exit(main())
