#!/usr/bin/env python3
"""Keeps the includes between the client's folders pointing down the layer order.

Reads client/layers.txt (lowest line first) and every non-test source under client/. Each source
belongs to the longest line that names its folder (or the file itself); an include of a "client/..."
header may point to its own line or a lower one. It fails, naming file, line and both layers, on an
include that points up, and on a source or header in a folder the order does not name. Tests, fuzz
targets and testing/ folders may include upward: they are fixtures, not layers.

Usage: check_layers.py [repository root]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(client/[^"]+)"')
SOURCE_SUFFIXES = ('.h', '.cpp', '.inc')


def read_order(path):
    """The layer lines in order."""
    layers = []
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            if line in layers:
                sys.exit(f'{path}:{number}: {line} is listed twice')
            layers.append(line)
    return layers


def layer_of(path, layers):
    """Index of the longest line that is the path itself or one of its folders, or None."""
    best, best_len = None, -1
    for index, layer in enumerate(layers):
        if (path == layer or path.startswith(layer + '/')) and len(layer) > best_len:
            best, best_len = index, len(layer)
    return best


def is_test_source(root, path):
    """A test (name_test.cpp, unless a name_test.h beside it makes it a unit of that name), a fuzz
    target, or a file of a testing/ folder."""
    name = os.path.basename(path)
    if name.endswith('_test.cpp'):
        return not os.path.exists(os.path.join(root, path[:-len('.cpp')] + '.h'))
    return name.endswith('_fuzz.cpp') or name.startswith('fuzz_') or '/testing/' in path


def check(root):
    layers = read_order(os.path.join(root, 'client', 'layers.txt'))
    problems = []
    for folder, dirs, files in os.walk(os.path.join(root, 'client')):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/')
            if is_test_source(root, path):
                continue
            own = layer_of(path, layers)
            if own is None:
                problems.append(f'{path}: its folder is not in client/layers.txt')
                continue
            with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                for number, text in enumerate(f, 1):
                    match = INCLUDE.match(text)
                    if not match:
                        continue
                    header = match.group(1)
                    target = layer_of(header, layers)
                    if target is None:
                        problems.append(f'{path}:{number}: includes {header}, in a folder '
                                        f'client/layers.txt does not name (from {layers[own]})')
                    elif target > own:
                        problems.append(f'{path}:{number}: includes {header}: {layers[own]} '
                                        f'lies below {layers[target]}')
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    problems = check(os.path.abspath(root))
    for problem in problems:
        print(problem)
    if problems:
        print(f'{len(problems)} include(s) against the layer order (client/layers.txt)')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
