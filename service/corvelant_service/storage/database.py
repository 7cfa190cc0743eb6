"""One interface over SQLite and PostgreSQL. Every operation is a function
of a transaction, run on a small pool of threads that each keep their own
connection, so the event loop never waits on the database."""

import asyncio
import concurrent.futures
import contextlib
import os
import sqlite3
import threading

from corvelant_service.storage.schema import MIGRATIONS

# Serialises schema upgrades between service processes sharing a PostgreSQL
# database (any fixed number; ours).
_MIGRATION_LOCK_ID = 0x436F7276


class SchemaTooNew(Exception):
    pass


class Transaction:
    """The statements of one transaction. SQL is written with ? for
    parameters whichever the database."""

    def __init__(self, cursor, placeholder):
        self._cursor = cursor
        self._placeholder = placeholder

    def _execute(self, sql, params):
        if self._placeholder != "?":
            sql = sql.replace("?", self._placeholder)
        self._cursor.execute(sql, params)

    def run(self, sql, *params):
        """Executes a statement; returns how many rows it changed."""
        self._execute(sql, params)
        return self._cursor.rowcount

    def all(self, sql, *params):
        self._execute(sql, params)
        return self._cursor.fetchall()

    def one(self, sql, *params):
        """The first row, or None."""
        self._execute(sql, params)
        return self._cursor.fetchone()


class Database:
    def __init__(self, url, threads=8):
        self.url = url
        self.kind = "postgresql" if url.startswith(("postgresql://", "postgres://")) else "sqlite"
        self._local = threading.local()
        self._connections = []
        self._connections_lock = threading.Lock()
        self._executor = concurrent.futures.ThreadPoolExecutor(max_workers=threads, thread_name_prefix="database")

    @classmethod
    def for_data_folder(cls, folder):
        return cls("sqlite:" + os.path.join(folder, "service.sqlite3"))

    def describe(self):
        """The database for logs: PostgreSQL's URL without its password."""
        if self.kind == "sqlite":
            return self.url
        import urllib.parse
        parts = urllib.parse.urlsplit(self.url)
        if parts.password is None:
            return self.url
        netloc = parts.netloc.replace(":" + parts.password + "@", ":***@", 1)
        return urllib.parse.urlunsplit(parts._replace(netloc=netloc))

    def _connect(self):
        if self.kind == "sqlite":
            connection = sqlite3.connect(self.url[len("sqlite:"):], timeout=30, isolation_level=None,
                                         check_same_thread=False)
            connection.execute("PRAGMA journal_mode=WAL")
            # An acknowledged upload survives a power cut, not only a crash.
            connection.execute("PRAGMA synchronous=FULL")
            connection.execute("PRAGMA foreign_keys=ON")
        else:
            import psycopg
            connection = psycopg.connect(self.url, connect_timeout=10)
        with self._connections_lock:
            self._connections.append(connection)
        return connection

    def _connection(self):
        connection = getattr(self._local, "connection", None)
        if connection is None:
            connection = self._local.connection = self._connect()
        return connection

    def _forget_connection(self):
        connection = getattr(self._local, "connection", None)
        self._local.connection = None
        if connection is not None:
            with self._connections_lock:
                if connection in self._connections:
                    self._connections.remove(connection)
            with contextlib.suppress(Exception):
                connection.close()

    @contextlib.contextmanager
    def _transaction(self, exclusive=False):
        connection = self._connection()
        if self.kind == "sqlite":
            cursor = connection.cursor()
            # Writers take the lock at the start, so two never deadlock
            # upgrading a read lock.
            cursor.execute("BEGIN IMMEDIATE" if exclusive else "BEGIN")
            try:
                yield Transaction(cursor, "?")
            except BaseException:
                connection.rollback()
                raise
            connection.commit()
        else:
            with connection.transaction(), connection.cursor() as cursor:
                yield Transaction(cursor, "%s")

    def run_sync(self, operation, write=False):
        """operation(transaction) in one transaction, on the calling thread.
        A PostgreSQL connection that broke (the server restarted) is made
        again once."""
        for attempt in (1, 2):
            try:
                with self._transaction(exclusive=write) as transaction:
                    return operation(transaction)
            except Exception as error:
                if attempt == 2 or not self._is_broken_connection(error):
                    raise
                self._forget_connection()

    def _is_broken_connection(self, error):
        if self.kind != "postgresql":
            return False
        import psycopg
        connection = getattr(self._local, "connection", None)
        return isinstance(error, psycopg.OperationalError) and (connection is None or connection.closed)

    async def run(self, operation, write=False):
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._executor, self.run_sync, operation, write)

    def upgrade_schema(self):
        """Applies the schema steps this database lacks; returns the number
        applied."""
        def upgrade(transaction):
            if self.kind == "postgresql":
                transaction.one("SELECT pg_advisory_xact_lock(?)", _MIGRATION_LOCK_ID)
            transaction.run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")
            row = transaction.one("SELECT MAX(version) FROM schema_version")
            current = row[0] or 0
            if current > len(MIGRATIONS):
                raise SchemaTooNew(f"the database's schema (version {current}) is newer than this service "
                                   f"knows ({len(MIGRATIONS)}); upgrade the service")
            for version in range(current + 1, len(MIGRATIONS) + 1):
                for statement in MIGRATIONS[version - 1]:
                    transaction.run(statement)
                transaction.run("INSERT INTO schema_version (version) VALUES (?)", version)
            return len(MIGRATIONS) - current
        return self.run_sync(upgrade, write=True)

    def close(self):
        self._executor.shutdown(wait=True)
        with self._connections_lock:
            for connection in self._connections:
                with contextlib.suppress(Exception):
                    connection.close()
            self._connections.clear()
