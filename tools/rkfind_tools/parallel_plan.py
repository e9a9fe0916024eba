"""rkfind-parallel's plan: the queries grouped by the file they name, the
groups reckoned in seconds of one rkfind run and dealt (or packed) into
shards that keep each file's queries together, and each shard written as a
whole rkfind input."""

import heapq
import operator
import os
import stat

# Every shard starts with this query, an empty file name (see openings). Its
# answer (the message line, then an empty positions line) is what tells where
# the previous shard's output ends: rkfind's duration line has no line feed,
# and its last digit would otherwise run into the next shard's first
# positions.
OPENING_QUERY = b"\nx\n"
# Shards per job when no shard size is given. Each shard costs GNU parallel
# about 20 ms of processes; with two, a job that drew the larger files keeps
# the others waiting for at most half of its work.
SHARDS_PER_JOB = 2
# What one rkfind run is reckoned to spend: a fixed cost per query (reading
# its lines, opening the file, writing the answer) and one pass over each
# file named, since rkfind answers the queries on one file that it reads
# together in one pass. Rough figures of one core; they only have to tell a
# list of a tenth of a second from one of seconds.
QUERY_SECONDS = 10e-6
BYTES_PER_SECOND = 1e9
# GNU parallel takes about 0.1 s to start and 20 ms per shard, and the shards
# can save at most half of the run on two cores: below this estimate one
# rkfind run is as fast, and is started directly.
DIRECT_BELOW = 0.4


def sized_regular_file(name):
    """The size of the regular file that `name` leads to, as rkfind tells
    them: None for one that reports no size (an empty file, most of /proc),
    anything else (a FIFO, a device, a folder) or a name that cannot be
    looked up. Nothing is opened: opening a FIFO would take the place of
    the reader that its writer waits for."""
    try:
        info = os.stat(name)
    except (OSError, ValueError):  # missing, or a NUL in the name
        return None
    if stat.S_ISREG(info.st_mode) and info.st_size > 0:
        return info.st_size
    return None


def file_groups(lines, count):
    """The queries grouped by the file they name, each group a list of query
    numbers in order, the groups in the order their files first appear.

    A carriage return at the end of a name line is not part of the name,
    for rkfind drops it before the line feed. Two spellings of one file ("a"
    and "./a") make two groups, which costs a pass, never an answer.
    """
    by_line = {}
    for query, name in enumerate(lines[0:2 * count:2]):
        by_line.setdefault(name, []).append(query)
    groups = {}
    for name, queries in by_line.items():
        if name.endswith(b"\r"):
            name = name[:-1]
        groups[name] = sorted(groups.get(name, []) + queries)
    return groups


def sort_groups(groups):
    """Splits the groups into those on regular files of some size, each
    name with the file's size and its queries, and the queries on anything
    else, in input order.

    rkfind reads a regular file's text the same every time, and answers the
    queries on it together. Anything else may give other bytes to each
    reader, or none until a writer comes, as a FIFO does: the queries on it
    must be answered in input order, one after another, the queries on
    every other such file included (a FIFO's writer may write to another
    one next), as one rkfind run answers them."""
    files, others = {}, []
    for name, queries in groups.items():
        size = sized_regular_file(name)
        if size is None:
            others += queries
        else:
            files[name] = (size, queries)
    return files, sorted(others)


def group_seconds(size, queries):
    """What one rkfind run is reckoned to spend on a group's queries: the
    file's size as this machine sees it, nothing for a name that is not a
    regular file here."""
    return len(queries) * QUERY_SECONDS + size / BYTES_PER_SECOND


def quick(files, others, limit):
    """Whether one rkfind run is reckoned to answer the queries in less than
    `limit` seconds."""
    total = group_seconds(0, others)
    for size, queries in files.values():
        total += group_seconds(size, queries)
    return total < limit


def in_order(parts):
    """The parts, each a list of query numbers, in the order of their first
    queries, one after another."""
    return [query for queries in sorted(parts, key=lambda queries: queries[0])
            for query in queries]


def balance_groups(files, shard_count):
    """Deals whole groups into at most shard_count shards of about the same
    reckoned time: the costliest group first, each to the shard with the
    least so far."""
    costs = sorted(((group_seconds(size, queries), queries)
                    for size, queries in files.values()),
                   key=lambda cost: -cost[0])
    shards = [(0.0, number, []) for number in range(shard_count)]
    for cost, queries in costs:
        total, number, held = heapq.heappop(shards)
        held.append(queries)
        heapq.heappush(shards, (total + cost, number, held))
    return [held for _, _, held in shards if held]


def pack_groups(files, shard_size):
    """Packs the groups, in order, into shards of at most shard_size queries;
    a group too large for one shard is cut into shards of its own."""
    shards = [[]]
    room = shard_size
    for _, queries in files.values():
        if len(queries) > room:
            shards.append([])
            room = shard_size
        start = 0
        while len(queries) - start > room:
            shards[-1].append(queries[start:start + room])
            shards.append([])
            start += room
        shards[-1].append(queries[start:])
        room -= len(queries) - start
    return [held for held in shards if held]


def plan_shards(files, others, slots, shard_size):
    """Splits the queries into shards, each a list of query numbers, so that
    the queries on one file go to one shard and so to one rkfind, which
    reads that file once for all of them. By default the groups are dealt
    into SHARDS_PER_JOB shards per job slot (fewer when there are fewer
    files); with a shard size, they are packed in order into shards of at
    most that many queries. Within a shard a file's queries come one after
    another, the files in the order they first appear. The queries on
    anything but regular files make one more shard, in input order, never
    cut. The shards are in the order of their first queries."""
    if shard_size is None:
        held = balance_groups(files, slots * SHARDS_PER_JOB)
    else:
        held = pack_groups(files, shard_size)
    shards = [in_order(parts) for parts in held]
    if others:
        shards.append(others)
    shards.sort(key=lambda shard: shard[0])
    return shards


def openings(largest, shard):
    """How many opening queries start the shard: one, and as many more as
    it has fewer queries than the largest shard, so that every shard holds
    the same number of records for GNU parallel to count."""
    return 1 + largest - len(shard)


def shard_input(lines, largest, shard):
    """The shard as a whole rkfind input of two-line records: the count, the
    opening queries, then its own queries.

    The count's record starts with a line holding one space, which rkfind
    skips as white space before the count. An empty line would do for rkfind,
    but GNU parallel (20221122) misses a line feed at the very start of a
    block when it counts records, and would end each block a line late.
    """
    opened = openings(largest, shard)
    # Each query's name line, then its pattern line.
    queries = operator.itemgetter(*[line for query in shard
                                    for line in (2 * query, 2 * query + 1)])
    return (b" \n%d\n" % (opened + len(shard)) + OPENING_QUERY * opened +
            b"\n".join(queries(lines)) + b"\n")


