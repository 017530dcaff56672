#!/usr/bin/env python3
"""Checks that every include in platform/ points down the layers.

    scripts/check_layers.py [SOURCE-DIR]

A module is a header and its source (platform/web/session/site.h and .cpp).
The layers are read from the block after the line "<!-- layers -->" in
docs/architecture.md, lowest first, one a line: a name, a colon, and the
folders and modules it holds (a folder holds every module under it that no
longer entry names). Fails, naming the include, when a module includes one of
a higher layer, includes a file outside platform/ (the program's modules or
anything else but the build's generated headers), or when modules include each
other round a cycle, within a layer too; fails, naming it, for a module no
layer holds.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
MARK = "<!-- layers -->"
GENERATED = "embedded/"


def read_layers(doc):
    text = open(doc, encoding="utf-8").read()
    if MARK not in text:
        sys.exit(f"{doc}: no {MARK} block")
    block = text.split(MARK, 1)[1].split("```")[1]
    layers = []
    for line in block.splitlines():
        if not line.strip():
            continue
        name, _, entries = line.partition(":")
        layers.append((name.strip(), entries.split()))
    return layers


def modules(root):
    found = {}
    for folder, _, files in os.walk(os.path.join(root, "platform")):
        for f in files:
            if f.endswith((".h", ".cpp")):
                path = os.path.relpath(os.path.join(folder, f), root)
                found.setdefault(os.path.splitext(path)[0], []).append(path)
    return found


def layer_of(module, layers):
    best, rank = None, None
    for i, (_, entries) in enumerate(layers):
        for entry in entries:
            entry = entry.rstrip("/")
            if module == entry or module.startswith(entry + "/"):
                if best is None or len(entry) > len(best):
                    best, rank = entry, i
    return rank


def cycles(graph):
    """The groups of modules that reach each other (Tarjan's strongly connected
    components), each of more than one module."""
    index, low, stack, on, groups = {}, {}, [], set(), []

    def visit(m):
        index[m] = low[m] = len(index)
        stack.append(m)
        on.add(m)
        for n in sorted(graph.get(m, ())):
            if n not in index:
                visit(n)
                low[m] = min(low[m], low[n])
            elif n in on:
                low[m] = min(low[m], index[n])
        if low[m] == index[m]:
            group = []
            while True:
                n = stack.pop()
                on.discard(n)
                group.append(n)
                if n == m:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for m in sorted(graph):
        if m not in index:
            visit(m)
    return groups


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    layers = read_layers(os.path.join(root, "docs", "architecture.md"))
    mods = modules(root)
    faults = []
    graph = {}
    for module, files in sorted(mods.items()):
        mine = layer_of(module, layers)
        if mine is None:
            faults.append(f"{module}: in no layer of docs/architecture.md")
            continue
        for path in files:
            for target in INCLUDE.findall(open(os.path.join(root, path), encoding="utf-8").read()):
                if target.startswith(GENERATED):
                    continue
                if not target.startswith("platform/"):
                    faults.append(f"{path}: includes {target}, which is not the platform's")
                    continue
                other = os.path.splitext(target)[0]
                if other == module:
                    continue
                if other not in mods:
                    faults.append(f"{path}: includes {target}, which does not exist")
                    continue
                graph.setdefault(module, set()).add(other)
                theirs = layer_of(other, layers)
                if theirs is not None and theirs > mine:
                    faults.append(f"{path}: includes {target}, of the layer "
                                  f"{layers[theirs][0]} above its own ({layers[mine][0]})")
    for group in cycles(graph):
        faults.append("modules include each other round a cycle: " + ", ".join(group))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print(f"{len(mods)} modules in {len(layers)} layers, every include pointing down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
