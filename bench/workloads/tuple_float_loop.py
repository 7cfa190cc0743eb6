"""A loop that builds and drops small tuples, floats and lists on every
step: what the interpreter's free lists are for."""


def step_all(points, dt):
    moved = []
    for x, y, vx, vy in points:
        position = (x + vx * dt, y + vy * dt)
        speed = [vx * 0.999, vy * 0.999]
        moved.append((position[0], position[1], speed[0], speed[1]))
    return moved


def main():
    points = [(float(i), float(-i), 1.0, 0.5) for i in range(2_000)]
    for _ in range(3_000):
        points = step_all(points, 0.01)
    print(round(sum(p[0] for p in points), 3))


if __name__ == "__main__":
    main()
