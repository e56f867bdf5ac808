"""Calling setupnative's natives from Python through the Java program NativeCall: each
run starts one virtual machine that makes the calls in order and prints their results."""
import os
import subprocess

STAGE = os.environ.get("LDA_STAGE_HOME", "")
JAVA = os.path.join(STAGE, "jre", "bin", "java")


def units(text):
    data = text.encode("utf-16-be", "surrogatepass")
    return "".join(data[i:i + 2].hex() for i in range(0, len(data), 2))


def from_units(hex_text):
    return bytes.fromhex(hex_text).decode("utf-16-be", "surrogatepass")


def encode(arg):
    if arg is None:
        return "null:"
    if isinstance(arg, bool):
        raise TypeError("no boolean arguments")
    if isinstance(arg, int):
        return str(arg)
    if isinstance(arg, (list, tuple)):
        return ",".join(str(n) for n in arg)
    return "u:" + units(arg)


def decode(line):
    if line == "null":
        return None
    kind, _, value = line.partition(":")
    if kind == "i":
        return int(value)
    if kind == "b":
        return value == "true"
    if kind == "s":
        return from_units(value)
    if kind == "a":
        return [from_units(v) for v in value.split(",")] if value else []
    raise ValueError("unexpected result line: " + line)


class Natives:
    """class_path: the jars; library_dir: where libsetupnative.so is taken from."""

    def __init__(self, class_path, library_dir, env):
        self.class_path = class_path
        self.library_dir = library_dir
        self.env = env

    def run(self, *calls, env=None):
        """calls: (\"Class.method\", arg, ...) tuples; returns (results, completed process)."""
        argv = [JAVA, "-cp", ":".join(self.class_path), "-Djava.library.path=" + self.library_dir,
                "NativeCall"]
        for i, (target, *args) in enumerate(calls):
            if i:
                argv.append("--")
            argv.append(target)
            argv.extend(encode(a) for a in args)
        environment = dict(self.env, **(env or {}))
        environment = {k: v for k, v in environment.items() if v is not None}
        done = subprocess.run(argv, env=environment, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError("NativeCall failed (%d):\n%s%s" % (done.returncode, done.stdout, done.stderr))
        return [decode(line[7:]) for line in done.stdout.splitlines() if line.startswith("result ")], done

    def results(self, *calls, env=None):
        return self.run(*calls, env=env)[0]


def write_registry(path, sections):
    """A registry stand-in file: {key: {name: value}}, an int value stored as a number."""
    with open(path, "w") as f:
        for key, values in sections.items():
            f.write("[%s]\n" % key)
            for name, value in values.items():
                f.write("%s=%s\n" % (name, "dword:%d" % value if isinstance(value, int) else value))
