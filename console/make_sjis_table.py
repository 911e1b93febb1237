#!/usr/bin/env python3
"""Prints the Shift_JIS table of console/console.cpp for every non-ASCII character
the catalogue (console/messages.h) uses: run it after a text is added, and paste its
output between the table's braces. Code page 932, as the consoles the program was
made for use it."""
import pathlib
import sys

source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "console/messages.h").read_text("utf-8")
characters = sorted({c for c in source if ord(c) > 0x7F})
for c in characters:
    lead, trail = c.encode("cp932")
    print(f"    {{0x{ord(c):04X}, 0x{lead:02X}, 0x{trail:02X}}},  // {c}")
