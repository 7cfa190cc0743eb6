"""The report service: profiled jobs register and upload their encrypted
reports here, and their owners list and download them."""

__version__ = "1.0"
