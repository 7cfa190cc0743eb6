"""A class-heavy model: an order book simulation with small objects,
properties, dataclasses and method calls on every step."""

import dataclasses
import random


@dataclasses.dataclass
class Order:
    trader: int
    price: float
    quantity: int
    buy: bool

    @property
    def notional(self):
        return self.price * self.quantity


class Trader:
    def __init__(self, ident, rng):
        self.ident, self.rng, self.position, self.cash = ident, rng, 0, 10_000.0

    def quote(self, mid):
        buy = self.rng.random() < 0.5
        return Order(self.ident, round(mid + self.rng.uniform(-1, 1), 2), self.rng.randint(1, 10), buy)

    def fill(self, order, price):
        sign = 1 if order.buy else -1
        self.position += sign * order.quantity
        self.cash -= sign * order.quantity * price


class Market:
    def __init__(self, traders):
        self.traders, self.mid, self.volume = traders, 100.0, 0.0

    def step(self):
        orders = [trader.quote(self.mid) for trader in self.traders]
        bids = sorted((o for o in orders if o.buy), key=lambda o: -o.price)
        asks = sorted((o for o in orders if not o.buy), key=lambda o: o.price)
        for bid, ask in zip(bids, asks):
            if bid.price < ask.price:
                break
            price = (bid.price + ask.price) / 2
            self.traders[bid.trader].fill(bid, price)
            self.traders[ask.trader].fill(ask, price)
            self.volume += bid.notional
            self.mid = price


def main():
    rng = random.Random(11)
    market = Market([Trader(i, rng) for i in range(200)])
    for _ in range(4_000):
        market.step()
    print(round(market.mid, 2), round(market.volume))


if __name__ == "__main__":
    main()
