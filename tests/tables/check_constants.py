"""The hosts' restated constants against the lists of transport/Kinds.h.

The Python package and the C# binding spell the trace events for hosts that never see the
project's own headers (the library checks the public header's at compile time); each must give
every event of ZELNET_TRACE_EVENTS its number, and no other event. Run with the source folder as the one argument."""
import os
import re
import sys
import unittest

ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as text:
        return text.read()


def entries(name):
    """The X(...) entries of one list of transport/Kinds.h, each as its columns."""
    kinds = read("transport/Kinds.h")
    body = re.search(r"#define %s\(X\)(.*?)(?:\n\n|\n#)" % name, kinds, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S).replace("\\\n", " ")
    found = []
    for columns in re.findall(r"\bX\(((?:[^()\"]|\"(?:[^\"\\]|\\.)*\")*)\)", body):
        parts = re.findall(r"\"(?:[^\"\\]|\\.)*\"(?:\s*\"(?:[^\"\\]|\\.)*\")*|[^,\s][^,]*", columns)
        found.append([p.strip() for p in parts])
    return found


TRACE = {name: int(value) for _, name, value, _ in entries("ZELNET_TRACE_EVENTS")}


def camel(name):
    return "".join(word.capitalize() for word in name.split("_"))


class TraceEvents(unittest.TestCase):
    def test_the_list_is_read(self):
        self.assertEqual(TRACE["REQUEST_SENT"], 1)
        self.assertEqual(len(TRACE), len(set(TRACE.values())))

    def test_python_package(self):
        package = read("python/zelnet/__init__.py")
        body = re.search(r"class TraceEvent\(enum.IntEnum\):\n(.*?)\n\n", package, re.S).group(1)
        self.assertEqual({n: int(v) for n, v in re.findall(r"^    (\w+) = (\d+)", body, re.M)},
                         TRACE)

    def test_csharp_binding(self):
        binding = read("examples/csharp/ZelNetClient.cs")
        declared = re.search(r"public const int (Trace\w+ = \d+(?:,\s*Trace\w+ = \d+)*);",
                             binding).group(1)
        self.assertEqual({n: int(v) for n, v in re.findall(r"Trace(\w+) = (\d+)", declared)},
                         {camel(name).replace("Keepalive", "KeepAlive"): value
                          for name, value in TRACE.items()})


class Lists(unittest.TestCase):
    def test_every_list_has_its_columns(self):
        for name, width in (("ZELNET_REQUEST_KINDS", 3), ("ZELNET_DEVICE_STATUSES", 3),
                            ("ZELNET_TRACE_EVENTS", 4), ("ZELNET_CLI_COMMANDS", 4)):
            found = entries(name)
            self.assertTrue(found, name)
            for entry in found:
                self.assertEqual(len(entry), width, (name, entry))


if __name__ == "__main__":
    unittest.main()
