"""Call-heavy pure Python: recursion, method calls, small comprehensions."""


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


class Vector:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def add(self, other):
        return Vector(self.x + other.x, self.y + other.y)

    def norm2(self):
        return self.x * self.x + self.y * self.y


def walk(steps):
    position, step, total = Vector(0, 0), Vector(1, 2), 0
    for _ in range(steps):
        position = position.add(step)
        total += position.norm2() % 7
    return total


def squares(n):
    return sum([v * v for v in range(n) if v % 3]) + len({k: k for k in range(n // 4)})


def main():
    total = fib(32)
    total += walk(5_000_000)
    for _ in range(400):
        total += squares(20_000)
    print(total)


if __name__ == "__main__":
    main()
