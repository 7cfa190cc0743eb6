"""Command lines as a shell would take them: shlex.join without importing
re, which both interpreters of every run would pay for at start-up."""

_PLAIN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_")


def join(words):
    return " ".join(w if w and set(w) <= _PLAIN else "'" + w.replace("'", "'\"'\"'") + "'" for w in words)
