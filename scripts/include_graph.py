#!/usr/bin/env python3
"""Include graph of src/: modules (a .h/.cpp pair is one module), the include arrows between
them, the circles among them, and the arrows that run from a lower floor up to a higher one.

The floors are the layering of the library, lowest first; a module belongs to the first floor
whose pattern matches its path below src/. A module no pattern matches is reported.

    scripts/include_graph.py [SRC_DIR] [--list]
"""
import fnmatch
import os
import re
import sys

FLOORS = [
    ("ground", ["yv_*", "base/*", "imgproc/*"]),
    ("link", ["yvtof_ll", "yvtof_ll_config", "yvtof_reply", "yvtof_bin_data_handle",
              "yvtof_cmd_wait"]),
    ("epc engine", ["driver/epc/*", "driver/epc/adapter/*"]),
    ("drivers", ["driver/*"]),
    ("device state", ["yvtof_cap_state", "yvtof_dev"]),
    ("capture", ["yvtof_cap"]),
    ("services", ["yvtof_calib_bundle", "yvtof_record"]),
    ("public", ["yvtof", "yvtof_device", "yvtof_capture", "yvtof_recording", "yvtof_dfu",
                "yvtof_convert", "yvtof_pcl", "yvtof_frame_file", "yvtof_color",
                "yvtof_hotplug", "yvtof_multi", "yvtof_pcd"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def floor_of(module):
    for level, (_, patterns) in enumerate(FLOORS):
        if any(fnmatch.fnmatchcase(module, p) for p in patterns):
            return level
    return None


def modules_and_arrows(src):
    files = []
    for root, _, names in os.walk(src):
        for n in names:
            if n.endswith((".h", ".cpp")):
                files.append(os.path.relpath(os.path.join(root, n), src))
    # A header is found by its name alone (the library compiles with every folder of src/ on
    # the include path).
    by_name = {}
    for f in files:
        if f.endswith(".h"):
            by_name.setdefault(os.path.basename(f), f)
    arrows = set()
    modules = {os.path.splitext(f)[0] for f in files}
    for f in files:
        with open(os.path.join(src, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for inc in INCLUDE.findall(text):
            target = by_name.get(os.path.basename(inc))
            if not target:
                continue  # outside src/ (the public header, libraries)
            a, b = os.path.splitext(f)[0], os.path.splitext(target)[0]
            if a != b:
                arrows.add((a, b))
    return modules, arrows


def circles(modules, arrows):
    """Strongly connected groups of more than one module (Tarjan)."""
    succ = {m: [] for m in modules}
    for a, b in arrows:
        succ[a].append(b)
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in succ[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for m in sorted(modules):
        if m not in index:
            visit(m)
    return groups


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    src = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "src")
    modules, arrows = modules_and_arrows(src)
    unplaced = sorted(m for m in modules if floor_of(m) is None)
    upward = sorted((a, b) for a, b in arrows
                    if floor_of(a) is not None and floor_of(b) is not None
                    and floor_of(a) < floor_of(b))
    groups = circles(modules, arrows)
    print(f"modules: {len(modules)}, include arrows: {len(arrows)}")
    print(f"circles: {len(groups)}")
    for g in groups:
        print("  " + " <-> ".join(g))
    print(f"arrows from a lower floor up to a higher one: {len(upward)}")
    for a, b in upward:
        print(f"  {a} ({FLOORS[floor_of(a)][0]}) -> {b} ({FLOORS[floor_of(b)][0]})")
    if unplaced:
        print("modules on no floor: " + ", ".join(unplaced))
    if "--list" in sys.argv:
        for a, b in sorted(arrows):
            print(f"{a} -> {b}")


if __name__ == "__main__":
    main()
