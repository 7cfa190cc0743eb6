"""The exported stack functions, called through ctypes from a real
interpreter with the library preloaded and initialised."""

import textwrap

from conftest import init_code, run_preloaded

EXPORTS = """
import ctypes, sys
lib = ctypes.PyDLL(None)          # keeps the GIL, which these functions need
lib.corvelant_get_current_line_number.restype = ctypes.c_int32
lib.corvelant_get_callstack_fingerprint.restype = ctypes.c_uint64
line_number = lib.corvelant_get_current_line_number
check = lib.corvelant_assert_frame_correct
fingerprint = lib.corvelant_get_callstack_fingerprint
"""


def with_exports(body):
    return init_code(body=EXPORTS + textwrap.dedent(body))


def test_line_numbers_match_the_interpreter_at_every_statement_of_real_code():
    # Every statement of a few standard-library functions is preceded by a
    # call of the self-check, so it runs in their frames at many real points.
    result = run_preloaded(with_exports("""
        import ast, inspect, textwrap, difflib, statistics, json.encoder

        class Instrument(ast.NodeTransformer):
            def generic_visit(self, node):
                super().generic_visit(node)
                for field in ("body", "orelse", "finalbody"):
                    statements = getattr(node, field, None)
                    if isinstance(statements, list) and statements and isinstance(statements[0], ast.stmt):
                        instrumented = []
                        for statement in statements:
                            call = ast.Expr(ast.Call(ast.Name("corvelant_check", ast.Load()), [], []))
                            instrumented += [ast.copy_location(call, statement), statement]
                        setattr(node, field, instrumented)
                return node
        for module in (textwrap, difflib, statistics):
            source = inspect.getsource(module)
            tree = ast.fix_missing_locations(Instrument().visit(ast.parse(source)))
            namespace = {"__name__": module.__name__ + "_instrumented", "corvelant_check": check}
            exec(compile(tree, module.__file__, "exec"), namespace)
            if module is textwrap:
                namespace["wrap"]("The quick brown fox jumps over the lazy dog. " * 20, width=30)
                namespace["dedent"]("    a\\n      b\\n")
            elif module is difflib:
                list(namespace["unified_diff"](["a\\n", "b\\n", "c\\n"], ["a\\n", "x\\n", "c\\n"]))
                namespace["SequenceMatcher"](None, "abcdefg" * 5, "abxdefy" * 5).ratio()
            else:
                namespace["median"]([5, 3, 9, 1]); namespace["stdev"]([1.5, 2.5, 2.5, 2.75, 3.25, 4.75])

        def f():
            a = 1
            here = line_number()
            return here, sys._getframe().f_lineno
        here, expected = f()
        assert here == expected - 1, (here, expected)
        print("ok")
    """), check=True)
    assert result.stdout.strip() == "ok"


def test_self_check_from_a_tracing_function_at_every_line():
    result = run_preloaded(with_exports("""
        import json
        lines = 0
        def tracer(frame, event, arg):
            global lines
            if event == "line":
                lines += 1
                check()
                assert line_number() == sys._getframe().f_lineno
            return tracer
        sys.settrace(tracer)
        json.loads(json.dumps({"a": [1, 2, {"b": None}], "c": "x" * 10}, indent=2, sort_keys=True))
        sys.settrace(None)
        assert lines > 20
        print("ok")
    """), check=True)
    assert result.stdout.strip() == "ok"


def test_line_number_is_minus_one_on_a_thread_without_python_frames():
    result = run_preloaded(with_exports("""
        import _thread, itertools, time
        results = []
        # list.extend over starmap calls the function from C only: the new
        # thread never runs a Python frame.
        _thread.start_new_thread(results.extend, (itertools.starmap(line_number, [()]),))
        while not results:
            time.sleep(0.01)
        print(results[0])
    """), check=True)
    assert result.stdout.strip() == "-1"


def test_fingerprint_is_stable_for_one_place():
    result = run_preloaded(with_exports("""
        def here():
            return fingerprint()
        def there():
            return fingerprint()
        values = [here() for _ in range(3)]
        assert len(set(values)) == 1 and values[0] != 0
        assert there() != values[0]
        print("ok")
    """), check=True)
    assert result.stdout.strip() == "ok"
