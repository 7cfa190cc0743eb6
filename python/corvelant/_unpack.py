"""``python3 -m corvelant unpack``: opens a downloaded report archive."""

import getpass
import os
import subprocess
import sys

_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corvelant-unpack")


def read_key(options):
    if options.key and options.key != "-":
        return options.key
    if options.key is None and os.environ.get("CORVELANT_DECRYPTION_KEY"):
        return os.environ["CORVELANT_DECRYPTION_KEY"]
    if sys.stdin.isatty():
        return getpass.getpass("Decryption key: ")
    return sys.stdin.readline()


def unpack_command(options):
    key = read_key(options).strip()
    if not key:
        print("=Corvelant= No decryption key given (--key, CORVELANT_DECRYPTION_KEY or standard input).",
              file=sys.stderr)
        return 2
    if not os.path.isfile(options.archive):
        print(f"=Corvelant= Could not open the report: no such file {options.archive}", file=sys.stderr)
        return 1
    return open_archive(options.archive, options.output, key)


def open_archive(archive, output, key):
    """Decrypts and unpacks an archive; says where or why not; the exit
    status."""
    # The key goes through a pipe, never the command line of the tool.
    result = subprocess.run([_TOOL, archive, output], input=key + "\n",
                            capture_output=True, text=True, errors="surrogateescape")
    if result.returncode != 0:
        reason = result.stderr.strip().splitlines()[-1] if result.stderr.strip() else "unknown error"
        print(f"=Corvelant= Could not open the report: {reason}", file=sys.stderr)
        return 1
    folder = result.stdout.strip() or output
    index = os.path.abspath(os.path.join(folder, "index.html"))
    print(f"=Corvelant= Report unpacked: {index}", file=sys.stderr)
    return 0
