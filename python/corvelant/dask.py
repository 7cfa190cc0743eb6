"""Profiling a job that runs on a Dask cluster as one job.

Workers started with the profiler ready::

    dask worker tcp://scheduler:8786 --preload-nanny corvelant.dask

(the nanny starts its worker process with the library preloaded and this
module as the worker's preload, which switches profiling on with no job
open: an idle worker costs next to nothing). For a ``LocalCluster`` or a
batch-system launcher, give the nannies the same preload
(``preload_nanny=["corvelant.dask"]``, or ``distributed.nanny.preload`` in
Dask's configuration).

A program run with ``corvelant run`` that connects a ``distributed.Client``
profiles its cluster with it: the job starts on every worker (and on those
that join later) with the program's job, and ends on every worker before
the client closes; each worker's part comes back through Dask's own
communication, encrypted to a key only the program holds, and goes into
the program's report. Elsewhere (a notebook in multiple-jobs mode)::

    with corvelant.dask.profile(client):
        ...
"""

import contextlib
import json
import os
import socket
import sys
import tempfile
import time

PLUGIN_NAME = "corvelant"
# The longest the job's end waits for each worker's part, and for their
# clocks: a cluster that stopped answering never holds up the program. A
# program being terminated (SIGTERM) has a grace period to keep within.
PARTS_TIMEOUT_S = 120
PARTS_TIMEOUT_WHEN_TERMINATED_S = 10
CLOCK_TIMEOUT_S = 10
# A worker keeps at most this many programs' jobs open at once; beyond, the
# oldest that is not being profiled is forgotten.
MAX_OPEN_JOBS = 16
# The report files a worker sends back; the rest of its report is rebuilt
# from them or is the program's own.
PART_FILES = ("index.html", "report-view.js", "summary.json", "peak-memory.prof", "performance.prof",
              "peak-memory.svg", "peak-memory-reversed.svg", "performance.svg", "performance-reversed.svg",
              "performance/timelines.json", "performance/timelines.js")


# -- On the nanny and the worker --------------------------------------------

def dask_setup(server):
    """The preload's entry point, on a nanny and on the worker it starts."""
    if type(server).__name__ == "Nanny":
        _prepare_nanny(server)
    else:
        _prepare_worker(server)


def _prepare_nanny(nanny):
    from corvelant._library import profiled_environment

    env = {"LD_PRELOAD": nanny.pre_spawn_env.get("LD_PRELOAD") or os.environ.get("LD_PRELOAD", "")}
    profiled_environment(env)
    # Set before the worker process is spawned, so it starts preloaded.
    nanny.pre_spawn_env.update(env)
    nanny.env.update(env)
    kwargs = nanny.worker_kwargs
    preloads = list(kwargs.get("preload") or [])
    if __name__ not in preloads:
        kwargs["preload"] = preloads + [__name__]


# A worker process has one profile at a time. Several programs may share
# the cluster: each one's job is open on the worker by its id, and the
# profile belongs to one of them (the "owner") until that one ends; the
# next open job then has it. A program that went away without ending its
# job (its client gone from the scheduler) loses it to the next.
_WORKER = {"profiled": False, "owner": None, "jobs": {}, "failed": {}}


def _is_process_of_a_job():
    """True in a worker that is a profiled child of the job's own process
    (a LocalCluster's): it is followed as such, and needs no job of its own."""
    from corvelant._library import is_preloaded

    return is_preloaded() and not _jobs().is_parent_process()


def _prepare_worker(worker):
    from corvelant._library import is_preloaded

    if _is_process_of_a_job():
        return
    # The nanny's environment reaches the worker's own children too: they
    # get what the user preloaded, not the profiler.
    from corvelant._library import USER_PRELOAD_VARIABLE

    users = os.environ.pop(USER_PRELOAD_VARIABLE, "")
    if users:
        os.environ["LD_PRELOAD"] = users
    else:
        os.environ.pop("LD_PRELOAD", None)
    if not is_preloaded():
        return
    from corvelant import _bootstrap

    os.environ["CORVELANT_QUIET"] = "1"
    resume = _bootstrap._initialize("multiple", f"Dask worker {worker.name}")
    resume()
    _WORKER["profiled"] = True


def _worker_identity(worker):
    return {"name": str(worker.name), "address": worker.address, "host": socket.gethostname(),
            "pid": os.getpid()}


async def _start_on_worker(worker, job_id, public_key, client_id):
    """Opens the program's job on this worker. Never raises: one worker that
    cannot start its part must not keep the others from profiling theirs;
    it says why when the job ends."""
    try:
        await _start_part(worker, job_id, public_key, client_id)
    except Exception as error:
        _WORKER["failed"][job_id] = f"could not start its part: {error!r}"[:200]


async def _start_part(worker, job_id, public_key, client_id):
    if _is_process_of_a_job():
        # Its heading in the report names the worker.
        from corvelant._library import load_module

        load_module("_corvelant_setup").set_process_command(f"Dask worker {worker.name} ({worker.address})")
        return
    jobs = _WORKER["jobs"]
    if not _WORKER["profiled"] or job_id in jobs:
        return
    jobs[job_id] = {"public_key": public_key, "client": client_id, "opened": time.time()}
    owner = _WORKER["owner"]
    if owner is not None and not await _client_connected(worker, jobs[owner]["client"]):
        _drop_job(owner)
    while len(jobs) > MAX_OPEN_JOBS:
        _drop_job(min((j for j in jobs if j != _WORKER["owner"]), key=lambda j: jobs[j]["opened"]))
    if _WORKER["owner"] is None:
        _profile_for(worker, job_id)


async def _client_connected(worker, client_id):
    """Whether the client that opened a job is still connected: the
    scheduler's own log of the client's arrival and departure says."""
    try:
        events = await worker.scheduler.events(topic=client_id)
    except Exception:
        return True  # unknown: the job is kept
    actions = [event.get("action") for _, event in events if isinstance(event, dict)]
    actions = [a for a in actions if a in ("add-client", "remove-client")]
    return bool(actions) and actions[-1] == "add-client"


def _profile_for(worker, job_id):
    """Starts this worker's profile as `job_id`'s part."""
    from corvelant.api import start_job

    folder = tempfile.mkdtemp(prefix="corvelant-dask-")
    start_job(f"{job_id} on {worker.name}", output_path=os.path.join(folder, "report"))
    _WORKER["jobs"][job_id].update(folder=folder, started=time.time())
    _WORKER["owner"] = job_id


def _drop_job(job_id):
    """Forgets a job whose program went away; its profile, if it had it, is
    ended and thrown away."""
    job = _WORKER["jobs"].pop(job_id, None)
    if job is None or _WORKER["owner"] != job_id:
        return
    _WORKER["owner"] = None
    from corvelant.api import finish_job

    finish_job()
    import shutil

    shutil.rmtree(job["folder"], ignore_errors=True)


def _finish_on_worker(job_id, dask_worker=None):
    """Ends the job on this worker and returns its part, encrypted; a worker
    without the profiler says so."""
    identity = _worker_identity(dask_worker)
    if _is_process_of_a_job():
        return {"identity": identity, "profiled": True, "child": True}
    failed = _WORKER["failed"].pop(job_id, None)
    if failed:
        return {"identity": identity, "profiled": True, "status": failed}
    job = _WORKER["jobs"].pop(job_id, None)
    if not _WORKER["profiled"] or job is None:
        return {"identity": identity, "profiled": _WORKER["profiled"]}
    if _WORKER["owner"] != job_id:
        return {"identity": identity, "profiled": True,
                "status": "shared with another profiled program, whose report has its profile"}
    _WORKER["owner"] = None
    from corvelant.api import finish_job

    finish_job()
    report = os.path.join(job["folder"], "report")
    files = {}
    for name in PART_FILES:
        try:
            with open(os.path.join(report, name), "rb") as f:
                files[name] = f.read().decode("utf-8", "replace")
        except OSError:
            pass
    import shutil

    shutil.rmtree(job["folder"], ignore_errors=True)
    # The worker's profile goes on for the next program's job still open.
    for waiting in list(_WORKER["jobs"]):
        try:
            _profile_for(dask_worker, waiting)
            break
        except Exception as error:
            _WORKER["jobs"].pop(waiting, None)
            _WORKER["failed"][waiting] = f"could not start its part: {error!r}"[:200]
    part = json.dumps({"identity": identity, "started": job["started"], "files": files}).encode()
    return {"identity": identity, "profiled": True, "part": _seal(part, job["public_key"])}


def _clock():
    return time.time()


# -- Parts, encrypted to the program's key ----------------------------------

def _seal(data, public_key):
    """Encrypts `data` to the holder of `public_key` alone: an ephemeral
    X25519 key agreement, HKDF-SHA256, AES-256-GCM."""
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    ephemeral = X25519PrivateKey.generate()
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(public_key))
    sender = ephemeral.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    nonce = os.urandom(12)
    return sender + nonce + AESGCM(_derive(shared, sender)).encrypt(nonce, data, None)


def _open_sealed(sealed, private_key):
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    sender, nonce, body = sealed[:32], sealed[32:44], sealed[44:]
    shared = private_key.exchange(X25519PublicKey.from_public_bytes(sender))
    return AESGCM(_derive(shared, sender)).decrypt(nonce, body, None)


def _derive(shared, sender):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    return HKDF(algorithm=hashes.SHA256(), length=32, salt=sender, info=b"corvelant dask part").derive(shared)


# -- On the client -----------------------------------------------------------

def _plugin_name(job_id):
    # One per job: programs sharing the cluster never replace each other's.
    return f"{PLUGIN_NAME}-{job_id}"


def _make_plugin(job_id, public_key, client_id):
    from distributed.diagnostics.plugin import WorkerPlugin

    class CorvelantJob(WorkerPlugin):
        """Opens the job on every worker, and on each that joins later."""

        def __init__(self, job_id, public_key, client_id):
            self.name = _plugin_name(job_id)
            self.job_id = job_id
            self.public_key = public_key
            self.client_id = client_id

        async def setup(self, worker):
            await _start_on_worker(worker, self.job_id, self.public_key, self.client_id)

    return CorvelantJob(job_id, public_key, client_id)


class _ClusterJob:
    def __init__(self, client, job_id):
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

        self.client = client
        self.job_id = job_id
        self.key = X25519PrivateKey.generate()
        public = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.seen = {}
        client.register_worker_plugin(_make_plugin(job_id, public, str(client.id)), name=_plugin_name(job_id))
        self._note_workers()
        self.finished = False
        _OPEN_CLUSTER_JOBS.add(self)
        _finish_cluster_jobs_when_terminated()

    def _note_workers(self):
        """Notes the cluster's workers; returns their addresses."""
        try:
            workers = self.client.scheduler_info().get("workers", {})
        except Exception:
            return list(self.seen)
        for address, info in workers.items():
            self.seen.setdefault(address, {"name": str(info.get("name", address)), "address": address,
                                           "host": info.get("host", "")})
        return list(workers)

    def _clock_offsets(self, timeout):
        """Each worker's clock minus ours (seconds), from the quickest of a
        few round trips: the reply is taken to be read halfway through."""
        best = {}
        for _ in range(3):
            before = time.time()
            try:
                clocks = self.client.run(_clock, on_error="return", callback_timeout=timeout)
            except Exception:
                break
            after = time.time()
            for address, clock in clocks.items():
                if isinstance(clock, float) and (address not in best or after - before < best[address][0]):
                    best[address] = (after - before, clock - (before + after) / 2)
        return {address: offset for address, (_, offset) in best.items()}

    def finish(self, terminated=False):
        """Ends the job on every worker and hands the parts to the library.
        Each worker is asked on its own: one that does not answer in time
        is listed as such, and the others' parts still come."""
        if self.finished:
            return
        self.finished = True
        _OPEN_CLUSTER_JOBS.discard(self)
        timeout = PARTS_TIMEOUT_WHEN_TERMINATED_S if terminated else PARTS_TIMEOUT_S
        present = self._note_workers()
        offsets = self._clock_offsets(min(CLOCK_TIMEOUT_S, timeout / 4))
        silent = object()
        try:
            replies = self.client.sync(_ask_each, self.client, present, _finish_on_worker, self.job_id, timeout,
                                       silent)
        except Exception as error:
            replies = {}
            print(f"=Corvelant= The Dask workers' parts did not arrive: {error!r}", file=sys.stderr)
        try:
            self.client.unregister_worker_plugin(_plugin_name(self.job_id))
        except Exception:
            pass
        jobs = _jobs()
        for address, reply in replies.items():
            known = self.seen.pop(address, {"name": address, "address": address, "host": ""})
            if reply is silent:
                jobs.add_cluster_part(json.dumps({**known, "status": f"did not answer within {timeout:g} s"}), {})
                continue
            try:
                self._add_part(jobs, known, reply, offsets.get(address))
            except Exception as error:
                # One worker's malformed reply costs that worker's part alone.
                jobs.add_cluster_part(json.dumps({**known, "status": f"reply unreadable: {error!r}"[:200]}), {})
        # Workers that took part and are gone (killed, lost) by the end.
        for address, identity in self.seen.items():
            jobs.add_cluster_part(json.dumps({**identity, "status": "gone before the job ended"}), {})

    def _add_part(self, jobs, known, reply, clock_offset):
        if not isinstance(reply, dict) or not isinstance(reply.get("identity"), dict):
            jobs.add_cluster_part(json.dumps({**known, "status": f"failed: {reply!r}"[:200]}), {})
            return
        identity = {key: str(value)[:256] for key, value in reply["identity"].items()}
        meta = {**known, **identity, "clock_offset_s": clock_offset, "status": "profiled"}
        if reply.get("child"):
            # A process of the job: its threads, stacks and memory are in the report already.
            jobs.add_cluster_part(json.dumps({**meta, "status": "a process of this job"}), {})
            return
        if reply.get("status"):
            meta["status"] = str(reply["status"])[:200]
            jobs.add_cluster_part(json.dumps(meta), {})
            return
        if not reply.get("profiled") or "part" not in reply:
            meta["status"] = "not profiled"
            jobs.add_cluster_part(json.dumps(meta), {})
            return
        try:
            part = json.loads(_open_sealed(reply["part"], self.key))
            started, files = float(part["started"]), part["files"]
            if not isinstance(files, dict) or not all(isinstance(v, str) for v in files.values()):
                raise ValueError("its files are not texts")
        except Exception as error:
            meta["status"] = f"part unreadable: {error}"
            jobs.add_cluster_part(json.dumps(meta), {})
            return
        meta["started"] = started
        jobs.add_cluster_part(json.dumps(meta), files)


async def _ask_each(client, addresses, function, job_id, timeout, silent):
    """`function(job_id)` on each worker at `addresses`, all at once, each
    within `timeout`; {address: reply}, `silent` for those that did not
    answer in time, nothing for those no longer there."""
    import asyncio

    async def ask(address):
        try:
            return await asyncio.wait_for(
                client._run(function, job_id, workers=[address], on_error="return"), timeout)
        except asyncio.TimeoutError:
            return {address: silent}
        except Exception:
            return {}

    replies = {}
    for reply in await asyncio.gather(*(ask(address) for address in addresses)):
        replies.update(reply)
    return replies


# The cluster jobs still open in this program, each ended (its workers asked
# for their parts) should the program be terminated.
_OPEN_CLUSTER_JOBS = set()
_TERMINATION_HOOK = []


def _finish_cluster_jobs_when_terminated():
    from corvelant._library import is_preloaded, load_module

    if _TERMINATION_HOOK or not is_preloaded():
        return
    load_module("_corvelant_setup").before_termination_report(_finish_open_cluster_jobs)
    _TERMINATION_HOOK.append(True)


def _finish_open_cluster_jobs():
    for job in list(_OPEN_CLUSTER_JOBS):
        try:
            job.finish(terminated=True)
        except Exception as error:
            print(f"=Corvelant= The Dask workers' parts were not received: {error}", file=sys.stderr)


def _jobs():
    from corvelant._library import load_module

    return load_module("_corvelant_jobs")


def _current_job_id():
    """An id for the running job's parts on workers; None without a job."""
    if not _jobs().job_status().get("in_job"):
        return None
    import uuid

    return uuid.uuid4().hex


@contextlib.contextmanager
def profile(client):
    """Profiles the cluster behind `client` as part of the running job."""
    job_id = _current_job_id()
    if job_id is None:
        raise RuntimeError("No job is running: profile a cluster inside a job (corvelant run, or corvelant.api.job)")
    job = _ClusterJob(client, job_id)
    try:
        yield job
    finally:
        job.finish()


def _follow_clients(client_module):
    """In a program run with `corvelant run`: every Client that connects
    profiles its cluster, and ends the job there before it closes."""
    Client = client_module.Client
    started, closing = Client.start, Client.close

    def start(self, *args, **kwargs):
        result = started(self, *args, **kwargs)
        try:
            job_id = None if getattr(self, "asynchronous", False) else _current_job_id()
            if job_id is not None:
                self._corvelant_job = _ClusterJob(self, job_id)
        except Exception as error:
            print(f"=Corvelant= The Dask cluster is not profiled: {error!r}", file=sys.stderr)
        return result

    def close(self, *args, **kwargs):
        job = getattr(self, "_corvelant_job", None)
        if job is not None and not job.finished:
            try:
                job.finish()
            except Exception as error:
                print(f"=Corvelant= The Dask workers' parts were not received: {error}", file=sys.stderr)
        return closing(self, *args, **kwargs)

    Client.start, Client.close = start, close
