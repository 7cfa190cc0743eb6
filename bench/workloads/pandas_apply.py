"""A pandas job whose work is a Python function applied row by row, then
per group: what `.apply` costs when the logic does not vectorise."""

import numpy as np
import pandas as pd


def risk_score(row):
    base = row["amount"] / (1.0 + row["age_days"])
    if row["channel"] == "web":
        base *= 1.2
    return round(base, 3)


def summarise(group):
    return pd.Series({"mean": group["score"].mean(), "top": group["score"].max(), "n": len(group)})


def main():
    rng = np.random.default_rng(3)
    rows = 60_000
    frame = pd.DataFrame({
        "customer": rng.integers(0, 500, rows),
        "amount": rng.gamma(2.0, 40.0, rows),
        "age_days": rng.integers(0, 900, rows),
        "channel": rng.choice(["web", "store", "phone"], rows),
    })
    frame["score"] = frame.apply(risk_score, axis=1)
    summary = frame.groupby("customer").apply(summarise)
    print(summary["top"].max().round(2), len(summary))


if __name__ == "__main__":
    main()
