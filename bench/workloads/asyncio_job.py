"""An asyncio job: many concurrent fetches of small JSON documents from a
(simulated) service, each parsed and folded into running totals."""

import asyncio
import json
import random


async def fetch(session_id, rng):
    await asyncio.sleep(0.0005)  # the service answers
    return json.dumps({"session": session_id, "events": [{"kind": rng.choice("abc"), "ms": rng.random() * 50}
                                                         for _ in range(40)]})


async def worker(queue, totals, rng):
    while True:
        session_id = await queue.get()
        document = json.loads(await fetch(session_id, rng))
        for event in document["events"]:
            totals[event["kind"]] = totals.get(event["kind"], 0.0) + event["ms"]
        queue.task_done()


async def main():
    rng = random.Random(7)
    queue, totals = asyncio.Queue(), {}
    workers = [asyncio.create_task(worker(queue, totals, rng)) for _ in range(50)]
    for session_id in range(12_000):
        queue.put_nowait(session_id)
    await queue.join()
    for task in workers:
        task.cancel()
    await asyncio.gather(*workers, return_exceptions=True)
    print({kind: round(ms) for kind, ms in sorted(totals.items())})


if __name__ == "__main__":
    asyncio.run(main())
