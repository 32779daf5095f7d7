#!/usr/bin/env python3
"""Counts the source lines that only a macOS build compiles: those inside an `#if defined(__APPLE__)`
branch, or the `#else` of an `#if !defined(__APPLE__)`, in the files given (default: src/)."""
import pathlib
import re
import sys

def macos_only(path):
    stack = []  # per #if: is the current branch macOS-only?
    count = 0
    for line in path.read_text().splitlines():
        directive = line.strip()
        if directive.startswith('#if'):
            apple = re.fullmatch(r'#if\s+defined\(__APPLE__\)', directive) is not None
            not_apple = re.fullmatch(r'#if\s+!defined\(__APPLE__\)', directive) is not None
            stack.append(['apple' if apple else 'not_apple' if not_apple else 'other', apple])
            continue
        if directive.startswith('#elif') and stack:
            stack[-1][1] = False
            continue
        if directive.startswith('#else') and stack:
            stack[-1][1] = stack[-1][0] == 'not_apple'
            continue
        if directive.startswith('#endif') and stack:
            stack.pop()
            continue
        if any(inside for _, inside in stack) and directive:
            count += 1
    return count

roots = [pathlib.Path(p) for p in sys.argv[1:]] or [pathlib.Path('src')]
total = 0
for root in roots:
    files = [root] if root.is_file() else sorted(root.rglob('*.[ch]pp'))
    for f in files:
        n = macos_only(f)
        if n:
            print(f'{n:5d} {f}')
        total += n
print(f'{total:5d} total')
