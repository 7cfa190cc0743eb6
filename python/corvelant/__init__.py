"""Corvelant: a memory and performance profiler for Python data-processing jobs.

Run a program under the profiler with ``python3 -m corvelant run script.py``;
see ``python3 -m corvelant --help`` and the docs/ folder of the project.
"""

__version__ = "2023.2.1"


def load_ipython_extension(ipython):
    """``%load_ext corvelant``: the ``%%corvelant`` cell magic."""
    from corvelant._jupyter import load_ipython_extension as load

    load(ipython)
