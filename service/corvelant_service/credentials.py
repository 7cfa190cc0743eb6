"""Access keys and secrets. A secret is stored only as a password hash;
checking one costs tens of milliseconds by design, so a secret checked once
is remembered for a few minutes by a keyed digest held in this process's
memory, which a stolen database cannot be checked against."""

import base64
import hashlib
import hmac
import secrets
import threading
import time
import uuid

import argon2

# RFC 9106's second choice, sized for a service checking every request.
_HASHER = argon2.PasswordHasher(time_cost=2, memory_cost=19 * 1024, parallelism=1)
_REMEMBER_S = 300
# Compared against when the key is unknown, so that an unknown key costs
# what a known one does.
_DUMMY_HASH = _HASHER.hash(secrets.token_urlsafe(32))


def new_access_key():
    return str(uuid.uuid4())


def new_secret():
    """URL-safe base64 with padding, the form the profiler reads."""
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).decode()


def hash_secret(secret):
    return _HASHER.hash(secret)


def parse_basic(header):
    """(access key, secret) from an Authorization header, or None. The key
    must be a UUID; it is returned in its canonical form."""
    if not header or not header[:6].lower() == "basic ":
        return None
    try:
        decoded = base64.b64decode(header[6:].strip(), validate=True).decode()
        key, secret = decoded.split(":", 1)
        key = str(uuid.UUID(key))
    except (ValueError, UnicodeDecodeError):
        return None
    if not secret or len(secret) > 512:
        return None
    return key, secret


class SecretChecker:
    def __init__(self):
        self._pepper = secrets.token_bytes(32)
        self._remembered = {}  # (access key, stored hash, keyed digest) -> until
        self._lock = threading.Lock()

    def check(self, secret, stored_hash, access_key):
        """Whether the secret matches the stored hash (None: the key is
        unknown or revoked, and the answer is no)."""
        digest = hmac.new(self._pepper, secret.encode(), hashlib.sha256).digest()
        entry = (access_key, stored_hash, digest)
        now = time.monotonic()
        with self._lock:
            if stored_hash is not None and self._remembered.get(entry, 0) > now:
                return True
        try:
            _HASHER.verify(stored_hash or _DUMMY_HASH, secret)
            valid = stored_hash is not None
        except (argon2.exceptions.VerificationError, argon2.exceptions.InvalidHash):
            valid = False
        if valid:
            with self._lock:
                if len(self._remembered) > 10_000:
                    self._remembered = {k: v for k, v in self._remembered.items() if v > now}
                self._remembered[entry] = now + _REMEMBER_S
        return valid


class FailedLogins:
    """Failed logins counted per client address over a sliding window; past
    the limit the address is turned away without a check until the window
    clears."""

    def __init__(self, limit, window_s=60.0):
        self.limit = limit
        self.window_s = window_s
        self.total = 0
        self._failures = {}

    def _recent(self, address, now):
        times = [t for t in self._failures.get(address, ()) if t > now - self.window_s]
        if times:
            self._failures[address] = times
        else:
            self._failures.pop(address, None)
        return times

    def blocked_for(self, address):
        """Seconds until the address may try again, or 0."""
        now = time.monotonic()
        times = self._recent(address, now)
        if len(times) < self.limit:
            return 0
        return max(1, int(times[-self.limit] + self.window_s - now) + 1)

    def record(self, address):
        self.total += 1
        now = time.monotonic()
        self._recent(address, now)
        self._failures.setdefault(address, []).append(now)
        if len(self._failures) > 100_000:
            self._failures = {a: t for a, t in self._failures.items() if t[-1] > now - self.window_s}
