#!/usr/bin/env python3
"""Lists the names that two sources of one unity batch both define in their own file
scope with different parameters. Compiled alone, each source calls its own function;
in a batch the two form one overload set, and a call may resolve to the other source's
function without an error. (Equal definitions fail to compile and go into
cmake/unity_alone.txt.) Also lists a source's own function whose name another source
of the batch calls as a free function of a header: in the batch the file-scope
function hides the header's for the sources after it.

    python3 scripts/unity_check.py UNITY_TREE PLAIN_TREE

UNITY_TREE is a build tree as the scripts make it; PLAIN_TREE the same configuration
with -DOSTREL_UNITY=OFF, built, whose objects tell each source's own functions. The
overloads the template fields macro defines (ToTemplateValue, TemplateSchemaOf) take a
type of their own source each and are left out. Exits 1 when it lists any name.
"""
import collections
import os
import re
import subprocess
import sys

EXPECTED = ("ToTemplateValue", "TemplateSchemaOf")


def source_dir(tree):
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    return ""


def sources_to_objects(tree):
    """Sources by their path in the source tree (the two trees may be of two clones)."""
    rule = re.compile(r"^build (\S+\.o): CXX_COMPILER\S* (\S+)")
    top = source_dir(tree)
    out = {}
    with open(os.path.join(tree, "build.ninja")) as f:
        for line in f:
            m = rule.match(line)
            if m:
                out.setdefault(os.path.relpath(m.group(2), top), os.path.join(tree, m.group(1)))
    return out


def functions(obj):
    """One nm run over the object: (local, free). local: the functions it defines for its
    file alone (static and anonymous-namespace ones), by name without the parameter
    list, each with its full symbols. free: the unqualified names of the free functions
    of named namespaces (or none) that it defines as shared or calls, the header
    functions a hiding name would take."""
    text = subprocess.run(["nm", "-C", obj], capture_output=True, text=True).stdout
    local = collections.defaultdict(set)
    free = set()
    for line in text.splitlines():
        parts = line.strip().split(" ", 2)
        if len(parts) == 2 and parts[0] == "U":
            kind, sym = "U", parts[1]
        elif len(parts) == 3:
            kind, sym = parts[1], parts[2]
        else:
            continue
        if "(" not in sym:
            continue
        if kind == "t":
            sym = sym.replace("(anonymous namespace)", "{anon}")
            base = sym[: sym.index("(")]
            if base.startswith(("__", "_GLOBAL", "decltype")) or "lambda" in base or "<" in base:
                continue  # (a "decltype" base is a standard template's instantiation for a local type)
            if "::" in base and "{anon}" not in base:
                continue  # a member or a named namespace's function: not local
            if base.rsplit("::", 1)[-1] in EXPECTED:
                continue
            local[base].add(sym)
        elif kind in ("U", "T", "W") and "anonymous namespace" not in sym:
            base = sym[: sym.index("(")]
            if base.startswith(("__", "_GLOBAL", "operator")) or "<" in base or "lambda" in base:
                continue
            if any(q[:1].isupper() for q in base.split("::")[:-1]):
                continue  # a member function: never hidden by a file-scope name
            free.add(base.rsplit("::", 1)[-1])
    return local, free


def scope_of(base):
    """The namespace a file-scope function is declared in, without its anonymous namespace."""
    scope = base.rsplit("::", 1)[0] if "::" in base else ""
    return scope[: -len("::{anon}")] if scope.endswith("::{anon}") else scope


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    unity, plain = sys.argv[1], sys.argv[2]
    objects = sources_to_objects(plain)
    top = source_dir(unity)
    found = 0
    for root, _, files in os.walk(unity):
        for f in sorted(files):
            if not re.fullmatch(r"unity_\d+_cxx\.cxx", f):
                continue
            with open(os.path.join(root, f)) as b:
                members = re.findall(r'#include "([^"]+)"', b.read())
            seen = collections.defaultdict(list)
            used = {}
            spaces = {}  # the namespaces a source's own functions are declared in
            for src in members:
                obj = objects.get(os.path.relpath(src, top))
                if obj and os.path.exists(obj):
                    local, used[src] = functions(obj)
                    spaces[src] = {scope_of(b) for b in local if "::" in b}
                    for base, syms in local.items():
                        seen[base].append((src, sorted(syms)[0]))
            for base, where in sorted(seen.items()):
                if len({s for s, _ in where}) > 1:
                    found += 1
                    print(f"{os.path.relpath(os.path.join(root, f), unity)}: {base}")
                    for src, sym in where:
                        print(f"    {src}: {sym}")
            for base, where in sorted(seen.items()):
                short = base.rsplit("::", 1)[-1]
                qual = base.split("::")[:-1]
                if not re.fullmatch(r"[A-Za-z_]\w*", short) or any(q[:1].isupper() for q in qual):
                    continue  # a member of a file-scope class: it hides nothing
                # It hides a header's name only for code in its namespace or one within it (a batch of
                # several packages' tests holds several).
                scope = scope_of(base)
                for owner, sym in where:
                    if "{lambda" in sym or sym.endswith(" const"):
                        continue  # a lambda's or a member's call operator
                    for other, names in sorted(used.items()):
                        theirs = spaces.get(other)
                        inside = not scope or not theirs or any(
                            n == scope or n.startswith(scope + "::") for n in theirs)
                        if other != owner and short in names and inside:
                            found += 1
                            print(f"{os.path.relpath(os.path.join(root, f), unity)}: {short} hides a header's")
                            print(f"    {owner}: {sym}")
                            print(f"    {other} calls a free {short}")
    print(f"{found} name(s) that a batch would merge or hide", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
