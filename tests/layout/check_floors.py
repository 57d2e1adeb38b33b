#!/usr/bin/env python3
"""The server core's rooms call only rooms on lower floors.

    check_floors.py SERVER_H OBJECT...

SERVER_H is src/server/server.h, whose head comment gives each room's floor
("//   3  sending.cpp"); the objects are the library's.  A room's calls and
reads are the symbols its object leaves undefined; the room that defines one
is the object that holds it strongly.  Names the headers define inline
(weak) belong to no room.  Fails, naming the calls, when a room uses a room
on its own floor or above, or when an object of src/server/ has no floor."""
import os
import re
import subprocess
import sys


def floors(header):
    found = {}
    for line in open(header):
        m = re.match(r"//\s+(\d+)\s+(\w+\.cpp(?:,\s*\w+\.cpp)*)\s*$", line)
        if m:
            for room in re.split(r",\s*", m.group(2)):
                found[room] = int(m.group(1))
    return found


def symbols(obj):
    out = subprocess.run(["nm", "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, used = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            used.add(name)
        elif kind in "TDBR":  # strong definitions; weak ones (inline, templates) are the headers'
            defined.add(name)
    return defined, used


def room_of(obj):
    # CMake names an object after its source: .../src/server/pool.cpp.o
    m = re.search(r"/src/server/(\w+\.cpp)\.o$", obj)
    return m.group(1) if m else None


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: check_floors.py SERVER_H OBJECT...")
    floor = floors(sys.argv[1])
    if not floor:
        sys.exit("check_floors: no floors in the head comment of " + sys.argv[1])
    rooms = {}
    objects = [o for arg in sys.argv[2:] for o in arg.split(";") if o]  # a CMake list is one argument
    for obj in objects:
        room = room_of(os.path.abspath(obj))
        if room is None:
            continue
        if room not in floor:
            sys.exit("check_floors: %s has no floor in %s" % (room, sys.argv[1]))
        rooms[room] = symbols(obj)
    if set(rooms) != set(floor):
        sys.exit("check_floors: floors for rooms not built: %s" % ", ".join(sorted(set(floor) - set(rooms))))
    owner = {}
    for room, (defined, _) in rooms.items():
        for name in defined:
            owner[name] = room
    if not owner:
        sys.exit("check_floors: no symbols read from the objects")
    wrong = []
    for room, (_, used) in sorted(rooms.items()):
        for name in sorted(used):
            other = owner.get(name)
            if other is not None and other != room and floor[other] >= floor[room]:
                wrong.append("%s (floor %d) uses %s of %s (floor %d)" % (room, floor[room], demangle(name), other,
                                                                           floor[other]))
    if wrong:
        sys.exit("check_floors: a room uses one that is not below it:\n  " + "\n  ".join(wrong))
    print("check_floors: %d rooms on %d floors, each using only lower ones" % (len(rooms), len(set(floor.values()))))


def demangle(name):
    r = subprocess.run(["c++filt", name], capture_output=True, text=True)
    return r.stdout.strip() or name


if __name__ == "__main__":
    main()
