"""Calling Kestrin.add_code_after_line directly, after the import."""
import os
import textwrap

import pytest

from kestrin_support import ANCHOR, NOT_FOUND, OPTION, install, platform_lines, read, \
    run_json, write

COUNT = "add_code_after_line() takes exactly 3 positional arguments ({} given)"

# call -> TypeError text (P, C and T are a page with the anchor, code1 and the anchor)
BINDING = {
    "f()": COUNT.format(0),
    "f(P, C)": COUNT.format(2),
    "f(P, C, T, 4)": COUNT.format(4),
    "f(P, C, T, 4, target_line=T)": COUNT.format(4),
    "f(P, C, **{})": COUNT.format(2),
    "f(target_line=T)": COUNT.format(0),
    "f(code_to_add=C, target_line=T)": COUNT.format(0),
    "f(P, target_line=T)": COUNT.format(1),
    "f(file_path=P, target_line=T)": COUNT.format(1),
    "f(file_path=P, code_to_add=C)": COUNT.format(2),
    "f(code_to_add=C, file_path=P, extra=1)": COUNT.format(2),
    "f(P, C, T, file_path=P)":
        "add_code_after_line() got multiple values for keyword argument 'file_path'",
    "f(P, C, T, extra=1)": "add_code_after_line() got an unexpected keyword argument 'extra'",
    "f(P, C, T, **{'extra': 1, 'file_path': P})":
        "add_code_after_line() got an unexpected keyword argument 'extra'",
    "f(P, C, T, **{'file_path': P, 'extra': 1})":
        "add_code_after_line() got multiple values for keyword argument 'file_path'",
    # Only reachable through the C API: Python-level calls reject such keys.
    "call(f, (P, C, T), {1: 2})": "add_code_after_line() keywords must be strings",
}


@pytest.fixture(scope="module")
def binding_results(tmp_path_factory):
    host = tmp_path_factory.mktemp("host")
    install(host)
    write(host / "index.html", (ANCHOR + "\n").encode())
    results, output = run_json(host, f"""
        import ctypes, traceback
        import Kestrin
        with open("index.html", "w") as page:
            page.write({ANCHOR!r} + "\\n")
        f = Kestrin.add_code_after_line
        P, C, T = "index.html", Kestrin.code1, {ANCHOR!r}
        call = ctypes.pythonapi.PyObject_Call
        call.restype = ctypes.py_object
        call.argtypes = [ctypes.py_object] * 3
        result = {{}}
        for case in {list(BINDING)!r}:
            try:
                eval(case)
            except TypeError as e:
                last = traceback.extract_tb(e.__traceback__)[-1]
                result[case] = [str(e), last.filename, last.lineno, last.name]
    """)
    # No call reached the body: nothing printed, the page as it was.
    assert output == []
    assert read(host / "index.html") == platform_lines(ANCHOR + "\n")
    return results


@pytest.mark.parametrize("case", BINDING)
def test_binding_errors(binding_results, case):
    assert binding_results[case] == [BINDING[case], "Kestrin.cpp", 4,
                                     "Kestrin.add_code_after_line"]


@pytest.fixture
def host(tmp_path):
    folder = tmp_path / "host"
    install(folder)
    write(folder / "index.html", b"")  # the import itself then only reports
    return folder


def call_on(host, page, call):
    """Writes `page`, then runs `call` (using f, P, C and T) after the import;
    returns what it printed and the page afterwards."""
    write(host / "other.html", page)
    result, output = run_json(host, f"""
        import Kestrin
        f, P, C, T = Kestrin.add_code_after_line, "other.html", Kestrin.code1, {ANCHOR!r}
        result = repr({call})
    """)
    assert output[0] == NOT_FOUND.rstrip("\n") and result == "None"
    return output[1:], read(host / "other.html")


CALLS = {
    "by keyword, in any order": (
        "a\n" + ANCHOR + "\n", "f(target_line=T, code_to_add=C, file_path=P)", [],
        "a\n" + ANCHOR + "\n" + OPTION + "\n"),
    "path object": ("a\n" + ANCHOR + "\n", "f(__import__('pathlib').Path(P), C, T)", [],
                    "a\n" + ANCHOR + "\n" + OPTION + "\n"),
    "other text and anchor": ("x = 1\ny = 2\n", "f(P, '# set\\n', 'x')", [], "x = 1# set\ny = 2\n"),
    "target not a string, non-empty page": (
        "a\n", "f(P, C, 5)", ["An error occurred: 'in <string>' requires string as left operand, "
                              "not int"], None),
    "target not a string, empty page": (
        "", "f(P, C, 5)", ["Target line '5' not found in file. Code not added."], None),
    # The original emptied the page here; the page now stays as it was.
    "code not a string": (
        "a\n" + ANCHOR + "\n", "f(P, 5, T)",
        ["An error occurred: write() argument must be str, not int"], None),
}


@pytest.mark.parametrize("page,call,output,after", CALLS.values(), ids=CALLS.keys())
def test_direct_calls(host, page, call, output, after):
    got_output, got_page = call_on(host, page.encode(), call)
    assert got_output == output
    assert got_page == (page.encode() if after is None else platform_lines(after))
    assert sorted(os.listdir(host))[1:] == ["index.html", "other.html"]


# Exceptions that leave the function: what the patched built-in open does to the
# files it hands out, the exception expected and the line of its traceback entry.
ESCAPING = {
    "KeyboardInterrupt while reading": (
        "if mode == 'r': f.readlines = raiser(KeyboardInterrupt)", "KeyboardInterrupt", 8),
    "SystemExit while writing": (
        "if mode == 'w': f.writelines = raiser(SystemExit)", "SystemExit", 28),
    "an error without text": ("if mode == 'r': f.readlines = raiser(Textless)", "RuntimeError", 33),
}


@pytest.mark.parametrize("patch,error,line", ESCAPING.values(), ids=ESCAPING.keys())
def test_exceptions_leaving_the_function(host, patch, error, line):
    page = ("a\n" + ANCHOR + "\n").encode()
    write(host / "other.html", page)
    result, output = run_json(host, f"""
        import builtins, traceback
        import Kestrin

        class Textless(Exception):
            def __str__(self):
                raise RuntimeError("no text")

        def raiser(kind):
            def fail(*args):
                raise kind
            return fail

        opened = []
        real_open = builtins.open
        def open(path, mode="r", *args):
            f = real_open(path, mode, *args)
            opened.append(f)
            {patch}
            return f
        builtins.open = open
        try:
            Kestrin.add_code_after_line("other.html", Kestrin.code1, {ANCHOR!r})
        except BaseException as e:
            last = [x for x in traceback.extract_tb(e.__traceback__)
                    if x.filename == "Kestrin.cpp"][-1]
            context = type(e.__context__).__name__
            result = [type(e).__name__, [last.lineno, last.name], context,
                      all(f.closed for f in opened)]
        builtins.open = real_open
    """)
    assert output == [NOT_FOUND.rstrip("\n")]
    name, entry, context, closed = result
    assert [name, entry] == [error, [line, "Kestrin.add_code_after_line"]]
    assert closed
    if error == "RuntimeError":
        assert context == "Textless"  # raised while handling it
    assert read(host / "other.html") == page
    assert sorted(os.listdir(host))[1:] == ["index.html", "other.html"]


def test_calls_do_not_leak(host):
    write(host / "page.html", ("a\n" + ANCHOR + "\n").encode())
    result, output = run_json(host, f"""
        import contextlib, gc, os, sys, time
        import Kestrin
        f, C, T = Kestrin.add_code_after_line, Kestrin.code1, {ANCHOR!r}
        page = ("a\\n" + T + "\\n").encode()
        real_replace, time.sleep = os.replace, lambda seconds: None
        os.fsync = lambda fd: None  # called as ever, without waiting for the disk

        def refused(src, dst):
            raise PermissionError(13, "refused", dst)

        def failing(src, dst):
            raise OSError(5, "failing", dst)

        with open(".page.html.young_12.tmp", "wb"):
            pass                              # kept: another installer's

        def calls():
            os.remove("page.html")            # lost: put back from the newest
            with open(".page.html.lost_123.tmp", "wb") as p:  # temporary page
                p.write(page)
            os.utime(".page.html.lost_123.tmp", (2**31, 2**31))
            f("page.html", C, T)
            with open(".page.html.abcd_1z9.tmp", "wb"):
                pass
            os.utime(".page.html.abcd_1z9.tmp", (0, 0))  # removed: stale
            for replace in (refused, failing):  # in place; page kept
                with open("page.html", "wb") as p:
                    p.write(page)
                os.replace = replace
                try:
                    f("page.html", C, T)
                finally:
                    os.replace = real_replace
            with open("page.html", "wb") as p:
                p.write(page)
            f("page.html", C, T)              # rewrite
            f("page.html", C, T)              # already there
            f(file_path="page.html", code_to_add=C, target_line="absent")
            f("missing.html", C, T)           # read fails
            f("page.html", C, 5)              # target not a string
            f("page.html", 5, T)              # write fails, temporary file removed
            for bad in ((), ("page.html",), ("page.html", C, T, 1)):
                try:
                    f(*bad)
                except TypeError:
                    pass
            try:
                f("page.html", C, T, extra=1)
            except TypeError:
                pass

        from leakcheck import blocks_left_behind
        with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
            result = blocks_left_behind(calls, warm_up=300, rounds=2000)
        os.remove(".page.html.young_12.tmp")
    """, env={"PYTHONPATH": os.pathsep.join([str(host), os.path.dirname(__file__)])},
        timeout=900)  # 2300 rounds of file work: over a minute alone, far more beside CI's lanes
    # A reference kept by any one of the calls would show as 2000 blocks or more.
    assert result < 1000, f"{result} blocks more after 2000 rounds"
    assert sorted(os.listdir(host))[1:] == ["index.html", "page.html"]
    assert read(host / "page.html") == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n")


# A plain-Python transcription of the installer's function, for comparing
# what odd context managers and exception states do in both.
PY_FUNCTION = '''
def py_add_code_after_line(file_path, code_to_add, target_line):
    try:
        with open(file_path, "r") as file:
            lines = file.readlines()
        new_lines = []
        found = False
        for line in lines:
            new_lines.append(line)
            if target_line in line and not found:
                if line.endswith("\\n"):
                    new_lines[-1] = line.rstrip("\\n")
                new_lines.append(code_to_add)
                found = True
        if not found:
            print(f"Target line '{target_line}' not found in file. Code not added.")
            return
        with open(file_path, "w") as file:
            file.writelines(new_lines)
    except Exception as e:
        print(f"An error occurred: {e}")
'''

# What `open` hands out -> the same code run by the module and by Python.
MANAGERS = {
    "__exit__ swallows the read's error": '''
        class Manager:
            def __enter__(self): return self
            def readlines(self): raise ValueError("unreadable")
            def __exit__(self, *exc): return True
        make = Manager''',
    "__enter__ and __exit__ on the instance only": '''
        class Manager:
            def __init__(self):
                self.__enter__ = lambda: self
                self.__exit__ = lambda *exc: None
        make = Manager''',
    "no __exit__": '''
        class Manager:
            def __enter__(self): return self
            def readlines(self): return []
        make = Manager''',
    "__exit__ a static method of the type": '''
        class Manager:
            def __enter__(self): return self
            def readlines(self): return ["y\\n"]
            __exit__ = staticmethod(lambda *exc: None)
        make = Manager''',
    "__exit__ raising while handling the read's error": '''
        class Manager:
            def __enter__(self): return self
            def readlines(self): raise ValueError("unreadable")
            def __exit__(self, *exc):
                raise KeyError(f"exit saw {sys.exception()!r}")
        make = Manager''',
    # Not caught by the function's handler: the read's error must stay
    # chained to it as __context__.
    "__exit__ raising past the handler while handling the read's error": '''
        class Stop(BaseException):
            def __repr__(self): return "Stop()"
        class Manager:
            def __enter__(self): return self
            def readlines(self): raise ValueError("unreadable")
            def __exit__(self, *exc): raise Stop
        make = Manager''',
    # A key of the class's dict whose __eq__ changes the class's bases while
    # __enter__ is looked up there: the old MRO must outlive the lookup.
    "the class's bases changed while __enter__ is looked up": '''
        class Base:
            def __enter__(self): return self
            def __exit__(self, *exc): return False
            def readlines(self): return ["y\\n"]
        class Other(Base):
            pass
        armed = []
        class Key:
            def __hash__(self): return hash("__enter__")
            def __eq__(self, other):
                if armed:
                    armed.pop()
                    Manager.__bases__ = (Other,)
                    junk = [(i, i, i) for i in range(1000)]
                return False
        class Manager(Base):
            locals()[Key()] = 1
        def make():
            Manager.__bases__ = (Base,)
            armed.append(1)
            return Manager()''',
    # The interpreter takes a failed look in a class's dict for "not there"
    # and raises its TypeError, even for an interrupt; the base's methods
    # are not looked at.
    "a key of the class's dict raising while __enter__ is looked up": '''
        class Base:
            def __enter__(self): return self
            def __exit__(self, *exc): return False
            def readlines(self): return ["y\\n"]
        class Key:
            def __hash__(self): return hash("__enter__")
            def __eq__(self, other): raise ValueError("key")
        class Manager(Base):
            locals()[Key()] = 1
        make = Manager''',
    "a key of the class's dict interrupting while __exit__ is looked up": '''
        class Base:
            def __enter__(self): return self
            def __exit__(self, *exc): return False
            def readlines(self): return ["y\\n"]
        class Key:
            def __hash__(self): return hash("__exit__")
            def __eq__(self, other): raise KeyboardInterrupt
        class Manager(Base):
            locals()[Key()] = 1
        make = Manager''',
}


@pytest.mark.parametrize("manager", MANAGERS.values(), ids=MANAGERS.keys())
def test_odd_context_managers_behave_as_in_python(host, manager):
    result, output = run_json(host, PY_FUNCTION + textwrap.dedent(f"""
        import sys, textwrap
        import Kestrin
        exec(textwrap.dedent({manager!r}))
        outputs = []
        for function, namespace in ((Kestrin.add_code_after_line, vars(Kestrin)),
                                    (py_add_code_after_line, globals())):
            namespace["open"] = lambda *args: make()
            try:
                outputs.append(repr(function("page", "X\\n", "x")))
            except BaseException as e:
                outputs.append(repr(e) + " context " + repr(e.__context__))
            del namespace["open"]
        result = outputs
    """))
    # The import's own line, then one line from each function or none.
    assert len(output) in (1, 3) and output[1:2] == output[2:3], output
    assert result[0] == result[1]


def test_a_key_of_the_namespace_raising_while_a_global_is_looked_up(host):
    # `open` is a built-in: the failed look in the module's namespace must
    # end the lookup with its error, not go on to the built-ins.
    result, output = run_json(host, PY_FUNCTION + textwrap.dedent("""
        import Kestrin

        class Key:
            def __hash__(self): return hash("open")
            def __eq__(self, other): raise ValueError("key")

        result = []
        for function, namespace in ((Kestrin.add_code_after_line, vars(Kestrin)),
                                    (py_add_code_after_line, globals())):
            namespace[Key()] = None
            result.append(repr(function("index.html", "X\\n", "x")))
            del namespace[next(k for k in namespace if isinstance(k, Key))]
    """))
    assert result == ["None", "None"]
    assert output[1:] == ["An error occurred: key"] * 2


def test_handled_exception_of_a_calling_generator_is_left_alone(host):
    # The function's handler shows its exception as handled, then puts back
    # exactly what the running frame had: a generator running during its
    # caller's `except` must not keep the caller's exception in its own slot.
    result, output = run_json(host, PY_FUNCTION + textwrap.dedent("""
        import sys
        import Kestrin

        def generator(function):
            yield
            function("missing.html", "X\\n", "x")
            yield sys.exception()
            yield sys.exception()

        result = []
        for function in (Kestrin.add_code_after_line, py_add_code_after_line):
            g = generator(function)
            try:
                raise KeyError("outer")
            except KeyError:
                next(g)
                during = next(g)
            result.append([repr(during), repr(next(g)), repr(sys.exception())])
    """))
    assert result[0] == result[1] == ["KeyError('outer')", "None", "None"]
    assert output[1:] == ["An error occurred: [Errno 2] No such file or directory: "
                          "'missing.html'"] * 2


@pytest.mark.skipif(os.name != "posix", reason="needs hard links")
@pytest.mark.parametrize("hard_link", [True, False], ids=["in place", "temporary file"])
def test_write_swallowed_by_exit_leaves_the_page(host, hard_link):
    # The first write fails part-way and __exit__ swallows the error: Python
    # would leave the page cut short and say nothing. In place (a second hard
    # link) the page is put back as it was; a temporary file is dropped and
    # the page is not then rewritten in place, which would succeed here.
    page = (ANCHOR + "\n" + "<p>x</p>\n" * 50).encode()
    write(host / "other.html", page)
    if hard_link:
        os.link(host / "other.html", host / "link.html")
    result, output = run_json(host, f"""
        import builtins
        import Kestrin
        real_open = builtins.open
        writes = []

        class Swallowing:
            def __init__(self, file):
                self.file = file
            def __getattr__(self, name):
                return getattr(self.file, name)
            def __enter__(self):
                return self
            def writelines(self, lines):
                writes.append(self.file.name)
                if len(writes) > 1:
                    return self.file.writelines(lines)
                self.file.write("".join(lines)[:10])
                raise OSError(28, "No space left on device")
            def __exit__(self, *exc):
                self.file.close()
                return True

        def open(path, mode="r", *args):
            file = real_open(path, mode, *args)
            return Swallowing(file) if mode in ("w", "r+") else file

        Kestrin.open = open
        result = repr(Kestrin.add_code_after_line("other.html", Kestrin.code1, {ANCHOR!r}))
    """)
    assert (result, output[1:]) == ("None", [])
    assert read(host / "other.html") == page
    assert [n for n in os.listdir(host) if n.endswith(".tmp")] == []
