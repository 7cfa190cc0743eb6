"""``corvelant-service``: runs the report service, and manages its users
and their keys."""

import argparse
import asyncio
import os
import sys
import time

from corvelant_service import credentials
from corvelant_service.settings import Settings, database_url_for
from corvelant_service.storage import records
from corvelant_service.storage.database import Database, SchemaTooNew

PROGRAM = "corvelant-service"


def _size_mib(text):
    value = float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("expected a size above 0 (MiB)")
    return int(value * (1 << 20))


def _positive(kind):
    def parse(text):
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError("expected a number above 0")
        return value
    return parse


def _add_storage_options(parser):
    parser.add_argument("--data", metavar="DIR", help="the service's folder: its SQLite database and, unless "
                        "--archives says otherwise, the uploaded reports")
    parser.add_argument("--database", metavar="URL", help="postgresql://... shared by several service processes "
                        "(or set CORVELANT_SERVICE_DATABASE, which keeps a password off the process list)")
    parser.add_argument("--archives", metavar="DIR", help="where uploaded reports are kept (default DATA/archives; "
                        "shared by every service process using the same database)")


def _build_parser():
    parser = argparse.ArgumentParser(prog=PROGRAM, description="The Corvelant report service.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    serve = commands.add_parser("serve", help="run the service (the default)")
    _add_storage_options(serve)
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=int, default=8750, help="port to listen on (default 8750; 0: any free)")
    serve.add_argument("--tls-cert", metavar="FILE", help="certificate chain (PEM) to serve HTTPS with")
    serve.add_argument("--tls-key", metavar="FILE", help="its private key (PEM)")
    serve.add_argument("--trust-proxy", metavar="ADDRESS", action="append", default=[],
                       help="a reverse proxy (address or network) whose X-Forwarded-For names the client")
    serve.add_argument("--max-upload-mib", type=_size_mib, default=512 << 20, metavar="MIB",
                       help="largest report accepted (default 512)")
    serve.add_argument("--quota-mib", type=_size_mib, metavar="MIB", help="most a user's reports may hold")
    serve.add_argument("--keep-days", type=_positive(float), help="delete jobs older than this")
    serve.add_argument("--keep-per-user", type=_positive(int), help="keep only each user's newest N reports")
    serve.add_argument("--abandon-after-hours", type=_positive(float), default=24.0,
                       help="a job registered this long ago without an upload is abandoned (default 24)")
    serve.add_argument("--login-failures", type=_positive(int), default=10,
                       help="failed logins an address may make a minute before it is turned away (default 10)")
    serve.add_argument("--slow-client-seconds", type=_positive(float), default=30.0,
                       help="time a client has for a request's headers, and for an upload beyond what "
                       "16 KiB/s needs (default 30)")
    serve.add_argument("--shutdown-seconds", type=_positive(float), default=60.0,
                       help="on SIGTERM, how long uploads in flight may take to finish (default 60)")
    serve.add_argument("--keep-free-mib", type=float, default=64.0,
                       help="disk space an upload must leave free (default 64)")
    for name, help_text in (("add-user", "add a user; prints their first access key and secret"),
                            ("add-key", "give a user another key (to rotate: add, move the jobs, revoke)")):
        command = commands.add_parser(name, help=help_text)
        _add_storage_options(command)
        command.add_argument("name")
    revoke = commands.add_parser("revoke-key", help="revoke an access key; its jobs stay the user's")
    _add_storage_options(revoke)
    revoke.add_argument("access_key")
    listing = commands.add_parser("list-keys", help="list users and their keys")
    _add_storage_options(listing)
    return parser


def _database(options):
    database = Database(database_url_for(options.data, options.database))
    if options.data:
        os.makedirs(options.data, mode=0o700, exist_ok=True)
    database.upgrade_schema()
    return database


def _print_new_key(name, access_key, secret):
    print(f"# A key of {name}. The secret is shown only now; the service keeps only its hash.")
    print(f"export CORVELANT_ACCESS_KEY={access_key}")
    print(f"export CORVELANT_ACCESS_SECRET={secret}")


def _add_key(options, new_user):
    database = _database(options)
    access_key, secret = credentials.new_access_key(), credentials.new_secret()
    secret_hash = credentials.hash_secret(secret)
    now_ms = int(time.time() * 1000)

    def add(transaction):
        user_id = (records.add_user(transaction, options.name, now_ms) if new_user
                   else records.user_id_named(transaction, options.name))
        records.add_key(transaction, user_id, access_key, secret_hash, now_ms)
    database.run_sync(add, write=True)
    database.close()
    _print_new_key(options.name, access_key, secret)
    return 0


def _revoke_key(options):
    import uuid
    database = _database(options)
    access_key = str(uuid.UUID(options.access_key))
    database.run_sync(lambda t: records.revoke_key(t, access_key, int(time.time() * 1000)), write=True)
    database.close()
    print(f"Key {access_key} revoked.")
    return 0


def _list_keys(options):
    database = _database(options)
    for key in database.run_sync(records.all_keys):
        state = "active" if key.revoked_ms is None else "revoked " + time.strftime(
            "%Y-%m-%d %H:%M", time.gmtime(key.revoked_ms / 1000))
        print(f"{key.user_name}\t{key.access_key}\t{state}")
    database.close()
    return 0


def _serve(options):
    from corvelant_service.server import serve
    if options.tls_cert and not options.tls_key or options.tls_key and not options.tls_cert:
        raise ValueError("--tls-cert and --tls-key go together")
    database_url = database_url_for(options.data, options.database)
    archives = options.archives or (os.path.join(options.data, "archives") if options.data else None)
    if not archives:
        raise ValueError("give --archives DIR (or --data DIR) for the uploaded reports")
    if options.data:
        os.makedirs(options.data, mode=0o700, exist_ok=True)
    settings = Settings(
        database_url=database_url, archives=os.path.abspath(archives), host=options.host, port=options.port,
        tls_cert=options.tls_cert, tls_key=options.tls_key, trusted_proxies=tuple(options.trust_proxy),
        max_upload_bytes=options.max_upload_mib, quota_bytes=options.quota_mib, keep_days=options.keep_days,
        keep_per_user=options.keep_per_user, abandon_after_s=options.abandon_after_hours * 3600,
        login_failure_limit=options.login_failures, slow_client_s=options.slow_client_seconds,
        shutdown_timeout_s=options.shutdown_seconds, keep_free_bytes=int(options.keep_free_mib * (1 << 20)))
    asyncio.run(serve(settings))
    return 0


def main(argv):
    if not argv or argv[0].startswith("-") and argv[0] not in ("-h", "--help"):
        argv = ["serve", *argv]
    options = _build_parser().parse_args(argv)
    handlers = {"serve": _serve, "add-user": lambda o: _add_key(o, True), "add-key": lambda o: _add_key(o, False),
                "revoke-key": _revoke_key, "list-keys": _list_keys}
    try:
        return handlers[options.command](options)
    except (ValueError, records.NotFound, OSError, SchemaTooNew) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
