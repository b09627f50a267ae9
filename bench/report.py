"""Writes RESULTS.md and the scaling plot's data from the results folder that bench/run fills.

Usage: report.py RESULTS-DIR OUT.md
Reads RESULTS-DIR/*.json (one export in hyperfine's format per case and round), memory.tsv and
machine.txt; writes OUT.md, and scaling-dispatch.dat and scaling-listing.dat into RESULTS-DIR.
"""
import glob
import json
import os
import re
import statistics
import sys

LAUNCHER = "launcher"
FIND = "find -name '*bbl'"


def load_times(results):
    """{case id: {label: {"times": [...], "cpu": [mean user+sys per round]}}}, labels in order."""
    cases = {}
    for path in sorted(glob.glob(os.path.join(results, "*-r*.json"))):
        case = re.sub(r"-r\d+\.json$", "", os.path.basename(path))
        with open(path) as f:
            exported = json.load(f)["results"]
        rows = cases.setdefault(case, {})
        for result in exported:
            row = rows.setdefault(result["command"], {"times": [], "cpu": []})
            row["times"].extend(result["times"])
            row["cpu"].append(result["user"] + result["system"])
    return cases


def load_memory(results):
    memory = {}
    with open(os.path.join(results, "memory.tsv")) as f:
        for line in f:
            case, label, kib = line.rstrip("\n").split("\t")
            memory.setdefault(case, {})[label] = int(kib) if kib.isdigit() else None
    return memory


def load_machine(results):
    machine = {}
    with open(os.path.join(results, "machine.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            machine[key] = value
    return machine


def median(row):
    return statistics.median(row["times"])


def ms(seconds):
    value = seconds * 1000
    if value >= 100:
        return f"{value:.0f} ms"
    if value >= 10:
        return f"{value:.1f} ms"
    return f"{value:.2f} ms"


def mib(kib):
    return "—" if kib is None else f"{kib / 1024:.1f} MiB"


def sizes(cases, prefix):
    return sorted(int(c[len(prefix):]) for c in cases if re.fullmatch(prefix + r"\d+", c))


def table(rows, memory=None, first=LAUNCHER):
    """A table of the case's commands, first (the launcher) first, with its ratio to each baseline."""
    launcher = median(rows[first])
    labels = [first] + [label for label in rows if label != first]
    head = f"| command | median | min | CPU (user+sys) | runs | {first} ÷ this |"
    rule = "|---|---:|---:|---:|---:|---:|"
    if memory:
        head += " peak memory |"
        rule += "---:|"
    lines = [head, rule]
    for label in labels:
        row = rows[label]
        ratio = "—" if label == first else f"{launcher / median(row):.3f}"
        line = (f"| {label} | {ms(median(row))} | {ms(min(row['times']))} | "
                f"{ms(statistics.mean(row['cpu']))} | {len(row['times'])} | {ratio} |")
        if memory:
            line += f" {mib(memory.get(label))} |"
        lines.append(line)
    return "\n".join(lines)


def ratio(rows, baseline):
    return median(rows[LAUNCHER]) / median(rows[baseline])


def cpu(row):
    return statistics.mean(row["cpu"])


def cpu_ratio(rows, baseline):
    """The same ratio in CPU time, which waiting for a busy machine's cores does not inflate."""
    return cpu(rows[LAUNCHER]) / cpu(rows[baseline])


def turns(rows, baseline):
    """The launcher's times beside the baseline's of the same turn, for a case run by turns
    (its k-th times of two commands come from the same turn)."""
    return list(zip(rows[LAUNCHER]["times"], rows[baseline]["times"]))


def verdict(met):
    return "**met**" if met else "**missed**"


def write_scaling(results, cases, prefix, path):
    points = sizes(cases, prefix)
    labels = list(cases[f"{prefix}{points[-1]}"])
    labels = [LAUNCHER] + [label for label in labels if label != LAUNCHER]
    with open(os.path.join(results, path), "w") as f:
        f.write("# size " + " | ".join(labels) + " (median seconds)\n")
        for size in points:
            rows = cases[f"{prefix}{size}"]
            f.write(" ".join([str(size)] + [f"{median(rows[label]):.6f}" for label in labels]) + "\n")
    return points


def pack_section(cases):
    """Packing the many-entries folder, when the run measured it."""
    pack = cases.get("pack")
    if pack is None:
        return ""
    first = "payload-tool add"
    return f"""### Packing them

The same 5,000 files, as a folder, put onto the bare launcher by one `payload-tool add` (which
checks the image once, writes every entry and one integrity record), against `tar -cf` of the
folder; the output removed before every run. `add` reads each file twice, once for its checksum
and once to copy it, writes the headers and footers besides, and flushes its output to the disk
before it gives it the file's name, which `tar` does not.

{table(pack, first=first)}

"""


def main():
    results, out = sys.argv[1], sys.argv[2]
    cases = load_times(results)
    memory = load_memory(results)
    machine = load_machine(results)
    dispatch_sizes = write_scaling(results, cases, "dispatch-", "scaling-dispatch.dat")
    listing_sizes = write_scaling(results, cases, "listing-", "scaling-listing.dat")
    dispatch_n, listing_n = dispatch_sizes[-1], listing_sizes[-1]
    dispatch = cases[f"dispatch-{dispatch_n}"]
    listing = cases[f"listing-{listing_n}"]
    extract, many, startup = cases["extract"], cases["many"], cases["startup"]

    d_limit = ratio(dispatch, "posix_spawn loop (C)")
    d_sh, d_ms = ratio(dispatch, "sh for loop"), ratio(dispatch, "makeself archive")
    l_ls, l_find = ratio(listing, "ls -f"), ratio(listing, FIND)
    l_mem, ls_mem = memory["listing"].get(LAUNCHER), memory["listing"].get("ls -f")
    data_position = int(machine.get("extract_data_position") or 0)
    aligned = "on a page boundary" if data_position % 4096 == 1 else "not on a page boundary"
    e_cp = ratio(extract, "cp, then sync")
    e_mem = memory["extract"].get(LAUNCHER)
    in_memory = cases.get("extract-memory")
    if in_memory:
        e_memory_cp = ratio(in_memory, "cp")
        in_memory_row = (f"{e_memory_cp:.3f} × cp | {verdict(e_memory_cp <= 1.1)} | "
                         f"{cpu_ratio(in_memory, 'cp'):.3f}")
        in_memory_section = f"""The same extraction into a folder in memory (`/dev/shm`, tmpfs), where a flush costs
nothing, shows the copy alone against plain `cp` into the same file system:

{table(in_memory)}
"""
    else:
        in_memory_row = "not measured: no /dev/shm with room | | "
        in_memory_section = ""
    check = cases["check"]
    check_mb = int(machine.get("extract_mib", "1024")) * 1048576 / 1e6
    c_tool = check_mb / median(check["payload-tool check"])
    c_hash = check_mb / median(check["XXH3-128 in memory"])
    c_cat = check_mb / median(check["cat to /dev/null"])
    m_tar = ratio(many, "tar -xf, then sync")
    m_paired = statistics.median(a / b for a, b in turns(many, "tar -xf, then sync"))
    m_paired_diff = statistics.median(a - b for a, b in turns(many, "tar -xf, then sync"))
    s_launcher = median(startup[LAUNCHER])
    s_direct = median(startup["installer started directly"])
    s_floor = median(startup["static program that exits 0"])
    s_starter = median(startup["static C program that starts the installer"])
    s_diff = s_launcher - s_direct
    s_own = s_launcher - s_starter
    s_paired = statistics.median(
        a - b for a, b in turns(startup, "static C program that starts the installer"))
    per_module = (median(dispatch[LAUNCHER]) - median(dispatch["posix_spawn loop (C)"])) / dispatch_n
    per_module_cpu = (cpu(dispatch[LAUNCHER]) - cpu(dispatch["posix_spawn loop (C)"])) / dispatch_n

    many_n = int(machine.get("many_entries", "5000"))
    quick = machine.get("quick") == "1"
    text = f"""# Benchmark results

Written by `bench/run`{" --quick (small inputs, few runs: not the figures to quote)" if quick else ""};
every figure below comes from that one run. Times are wall-clock medians over
{machine["rounds"]} rounds. Cases 1, 3, 4 and 5, whose differences are smaller than the drift of a
shared machine's load (and, in case 3, of the disk's write-back from one run to the next), run
their commands by turns (`bench/alternate.c`: one run of each command
per turn, each turn beginning with the next command); the others run as hyperfine runs them, all
runs of one command, then the next, each round in another order. "launcher ÷ this" is the
launcher's median divided by that command's median: below 1 the launcher is faster. CPU is the
mean user+system time (children included).

**A shared machine.** The figures were taken on a machine of {machine["cores"]} cores shared with
other agents, which may be building and testing at the same time (load average
{machine["load_start"]} at the start, {machine["load_end"]} at the end), so single runs vary
by tens of percent; the medians of commands timed side by side are what to compare. Even so,
a verdict on a ratio within about 10 % of its target can come out either way from one run to
the next here; the CPU ratios are steadier.

| machine | |
|---|---|
| CPU | {machine["cpu"]} |
| cores | {machine["cores"]} |
| memory | {machine["memory"]} |
| kernel | {machine["kernel"]} |
| file system of the inputs | {machine["filesystem"]} |
| date | {machine["date"]} |
| tools | {machine["hyperfine"]}; {machine["compiler"]} |
| whole run | {int(machine["seconds"]) // 60} min {int(machine["seconds"]) % 60} s |

## Summary

The verdicts are on the wall-clock medians, as the targets are set. The last column gives the
launcher's ratio to the first baseline in CPU time (user+system, children included), which
the waiting for a busy machine's cores does not inflate.

| case | target | measured (medians) | | CPU ratio |
|---|---|---|---|---:|
| 1. dispatch, {dispatch_n} modules | ≤ 1.05 × posix_spawn loop; faster than sh loop and makeself | {d_limit:.3f} × loop; {d_sh:.3f} × sh; {d_ms:.3f} × makeself | {verdict(d_limit <= 1.05 and d_sh < 1 and d_ms < 1)} | {cpu_ratio(dispatch, "posix_spawn loop (C)"):.3f} |
| 2. listing, {listing_n} files | ≤ 1.3 × `ls -f`; faster than `find`; memory ≤ `ls -f` + matched names | {l_ls:.3f} × ls; {l_find:.3f} × find; {mib(l_mem)} against {mib(ls_mem)} | {verdict(l_ls <= 1.3 and l_find < 1 and l_mem is not None and ls_mem is not None and l_mem <= ls_mem)} | {cpu_ratio(listing, "ls -f"):.3f} |
| 3. extraction, one entry of {machine.get("extract_mib", "1024")} MiB, its integrity check included | no slower than `cp` followed by `sync` of the folder; peak memory < 16 MiB | {e_cp:.3f} × cp then sync ({ratio(extract, "cp"):.3f} × cp alone); {mib(e_mem)} | {verdict(e_cp <= 1 and e_mem is not None and e_mem < 16 * 1024)} | {cpu_ratio(extract, "cp, then sync"):.3f} |
| 3b. the same into memory (tmpfs) | ≤ 1.1 × `cp` | {in_memory_row} |
| 3c. the integrity check alone | reported beside the library's own speed | {c_tool:.0f} MB/s; XXH3-128 in memory {c_hash:.0f} MB/s ({c_tool / c_hash:.2f} of it); reading alone {c_cat:.0f} MB/s | — | — |
| 4. many entries | no slower than `tar -xf` followed by `sync` of the folder | {m_tar:.3f} × tar then sync (paired by turn: {m_paired:.3f}) | {verdict(m_tar <= 1)} | {cpu_ratio(many, "tar -xf, then sync"):.3f} |
| 5. start-up: the launcher's own work | launcher − a static C program that starts the installer < 0.3 ms (medians) | {s_own * 1000:.2f} ms | {verdict(s_own < 0.0003)} | {cpu_ratio(startup, "static C program that starts the installer"):.3f} |
| 5b. start-up as a whole | launcher − installer started directly < 1 ms (medians) | {s_diff * 1000:.2f} ms (the C program: {(s_starter - s_direct) * 1000:.2f} ms) | {verdict(s_diff < 0.001)} | {cpu_ratio(startup, "installer started directly"):.3f} |

## 1. Dispatch

{dispatch_n} module files (`m00001.bbl` …) beside the launcher, and a minimal installer (a C
program that exits 0) already in the host folder. Baselines: a C program that starts and waits
for the same {dispatch_n} command lines with `posix_spawn` (the limit: it reads the module
paths from a prepared list), `sh -c 'for f in DIR/*bbl; do INSTALLER "$f"; done'`, and a
makeself archive carrying the same installer whose script runs it for every `*bbl` in the
folder given.

{table(dispatch)}

The launcher starts each installer with `vfork` and `execve` and waits for it, besides its own
start, the registry file, the listing and one command line per module. In the child it sets
only the signals that are not at their default (here one, `SIGXFSZ`, which it ignores), found
in one read of `/proc/self/status`; `posix_spawn`, as the C loop uses it, sets or asks each of
the 64 signals in the child, a system call each, about 1 µs each on this machine. Its median
differs from the loop's by {per_module * 1e6:.1f} µs per module, its CPU time by
{per_module_cpu * 1e6:.1f} µs per module (differences divided by {dispatch_n}). Each run is dominated by starting the installer process,
about {median(dispatch["posix_spawn loop (C)"]) * 1e3 / dispatch_n:.2f} ms each here. Time grows linearly with the number of modules
(scaling.png, right).

## 2. Listing

A folder of {listing_n} empty files named `f000001.txt` …, none a module, so the run ends at the
no-modules message (exit status 2). Baselines: `ls -f DIR` (a bare enumeration, the limit) and
`find DIR -maxdepth 1 -type f -name '*bbl'`. Peak memory is `/usr/bin/time`'s maximum resident
set size; no name matched, so the launcher may not use more than `ls -f`.

{table(listing, memory["listing"])}

By size (medians):

| files | launcher | ls -f | find | launcher ÷ ls -f |
|---:|---:|---:|---:|---:|
""" + "\n".join(
        f"| {n} | {ms(median(cases[f'listing-{n}'][LAUNCHER]))} | "
        f"{ms(median(cases[f'listing-{n}']['ls -f']))} | "
        f"{ms(median(cases[f'listing-{n}'][FIND]))} | "
        f"{ratio(cases[f'listing-{n}'], 'ls -f'):.3f} |" for n in listing_sizes) + f"""

## 3. Extraction of one large entry

A launcher whose payload is one entry of {machine.get("extract_mib", "1024")} MiB of random
bytes, started with an empty host folder (emptied, then `sync`, before every run; no module, so
it ends at the no-modules message). Baselines: `cp` of a file with the same bytes on the same
file system, which copies inside the kernel where it can, as the launcher does, and the same
followed by `sync -f` of its folder: the launcher flushes the entry to disk before renaming it
into place (so that a power cut cannot leave an installer of zeros), so the durable `cp` is
its match and the target is set against it.

{table(extract, memory["extract"])}

Both copy the bytes inside the kernel (`copy_file_range`); in CPU time the launcher is
{cpu_ratio(extract, "cp, then sync"):.3f} × `cp` followed by `sync`, and its peak memory does not depend on the entry's size
(it streams the entry; the walk reads the archive's headers through one 64 KiB block). The
launcher's CPU time includes its integrity check, made by a child process beside the copying,
and it starts the disk's writing of the entry after every 8 MiB it copies, where `cp` leaves
all of it to the `sync` after the copy.

The entry's data starts at position {data_position} of the launcher, {aligned}:
`payload-tool add` pads the bare program with zero bytes up to the next 4 KiB before the first
entry, so the in-kernel copy reads whole pages, at the same offsets within them as it writes,
as `cp`'s copy from the start of a file does.

This case is also the noisiest: each run writes {machine.get("extract_mib", "1024")} MiB that the
kernel writes back during the next ones; single runs took from {ms(min(extract[LAUNCHER]["times"]))}
to {ms(max(extract[LAUNCHER]["times"]))} for the launcher and from {ms(min(extract["cp"]["times"]))}
to {ms(max(extract["cp"]["times"]))} for `cp` here. So its commands run by turns, each run after
the folders are emptied and `sync` has run.

{in_memory_section}
### The integrity check alone

The launcher checks the entry against the archive's integrity record in a pass of its own, in a
child process that runs beside the copying (on the machine's second core) and whose verdict is
taken before anything is put in place: it reads the {machine.get("extract_mib", "1024")} MiB from the system's
cache in pieces of 256 KiB and hashes them with XXH3-128. `payload-tool check` runs the same
code; here it is timed on the same launcher, which is in the cache (as a file just downloaded
is), beside the library hashing a 256 KiB buffer in memory as often (its own speed on this
machine, the limit) and `cat` reading the file to `/dev/null` (the reading alone).

{table(check, first="payload-tool check")}

The check runs at {c_tool:.0f} MB/s, {c_tool / c_hash:.2f} of the library's {c_hash:.0f} MB/s;
reading alone runs at {c_cat:.0f} MB/s: the check costs about what reading the bytes out of the
cache and hashing them cost one after the other. The extraction above includes the check; as it
runs beside the copying, it adds to the extraction's time only the start of the child process
and what the two share of the machine (case 3b, where no disk is waited for, shows it best).

## 4. Many entries

{machine.get("many_entries", "5000")} entries of 4 KiB of random bytes in 50 subfolders
(`d01\\f000.dat` …), extracted into an empty host folder (emptied, then `sync`, before every
run, untimed). Baselines: `tar -xf` of the same files into an empty folder, and the same
followed by `sync -f` of that folder (a `syncfs` of its file system): the launcher flushes every
file to disk before any name leads to it, and the names after, so the durable `tar` is its
match. The launcher and `tar` then `sync` are close, so the commands run by turns.

{table(many, memory["many"])}

Taken turn by turn, the launcher's time over that of `tar` then `sync` in the same turn has a
median of {m_paired:.3f}, and the difference between the two a median of {m_paired_diff * 1000:.1f} ms;
the ratio of the two medians, on which the verdict is, is {m_tar:.3f}. The ratio by turn leaves
out the load that drifts between turns.

The two rows marked C are a small C program that reads the same bytes from one file and writes
the same files, once straight under their names (as `tar` does) and once each under a
temporary name beside its target, then renamed into place. A rename per file costs
{(cpu(many["C: written beside, renamed"]) - cpu(many["C: written in place"])) * 1e6 / many_n:.1f} µs
of CPU time here ({cpu(many["C: written beside, renamed"]) / cpu(many["C: written in place"]):.2f} ×
the in-place writing's CPU time, from the two C rows).

The launcher pays it only for an entry whose folder is there: such an entry is written beside
its target and renamed over it, so that a failed or interrupted extraction never leaves a
partial file under the target's name (a half-written installer would be taken as present by
the next start). A folder the extraction makes is made under a temporary name beside its
place, the entries for it are written into it under their own names, and one rename puts the
folder in place with all of them: here, where all 50 folders are new, 50 renames in place of
5,000. Nobody looks into a folder under a temporary name, and one left by a power cut holds
nothing the next start takes for the installer.

The flush is what `tar` then `sync` does, but begun early: after every 1,000 entries (or
32 MiB) a flush of what is written so far begins in the background, in a child process that
waits for the disk while the launcher writes on, so the flush of all at the end (one `syncfs`)
finds most of the disk's work done; then come the 50 renames and a second `syncfs` for the
names (about 1 ms). A flush after every entry would cost a commit of the file system's journal
each and come out slower than none (measured with a C program: 5,000 entries of 4 KiB and
a `syncfs` at the end, 120 ms with no flush ahead, 105 ms with one after every 256 entries,
95 ms after every 1,000, 220 ms after each). In CPU time the launcher is
{cpu_ratio(many, "tar -xf, then sync"):.3f} × `tar` then `sync`: the flushes ahead cost CPU
time of their own (four more flushes, each with a commit of the journal), spent while the
launcher writes, on the other core, and the launcher walks the archive's headers (about 3 ms,
`payload-tool check` alone) and copies each file inside the kernel, which for 4 KiB costs
about what a read and a write cost; `tar` reads its archive and sets owner, mode and times
on each file.

""" + pack_section(cases) + f"""## 5. Start-up

The installer is present in the host folder and one module lies beside the launcher: the launcher
against a statically linked C program (as the launcher is linked) that only starts the installer
with the module's path (`vfork`, `execve`) and waits for it, the least any program in the
launcher's place can cost;
against starting the installer directly; and against a statically linked C program that only
exits 0, what starting any process at all costs on this machine.

{table(startup)}

The launcher's own work, its median less the C program's, is {s_own * 1000:.2f} ms (reading the
registry file, walking the path to the host folder and judging the installer in it, looking for
a journal left behind, listing the folder, building the command line); the median of the
differences between the two in the same turn is {s_paired * 1000:.2f} ms. The C program starts the
installer with `vfork` and `execve` and sets no signal in the child, one system call fewer than
the launcher, which sets the one it ignores. Against starting the installer
directly the launcher takes {s_diff * 1000:.2f} ms more, the C program {(s_starter - s_direct) * 1000:.2f} ms more: one more
process costs more than its own start ({s_floor * 1000:.2f} ms, the last row), as the first one
starts the second and is woken when it ends, so the launcher's work is not that difference
less the last row.
"""
    text += FINDINGS
    with open(out, "w") as f:
        f.write(text)


FINDINGS = """
## What profiling found, and what was changed

Found with `valgrind --tool=callgrind` (instruction counts, which the load of a shared machine
does not change; `perf stat` has no hardware counters on this virtual machine), `strace -c`
and `perf record -e cpu-clock`, before the changes below:

- **Listing: the folder enumeration.** The launcher took about 1.65 × `ls -f` on 200,000
  files. 87 % of its 834 million instructions were inside
  `std::filesystem::directory_iterator::operator++`: for every entry libstdc++ builds the
  entry's full path (a copy of the folder's path with its list of components, then a parse of
  the appended name) before the launcher looks at the name. The listing now reads the folder
  through the platform layer (`ForEachFileName`: `readdir` on POSIX, which gives each entry's
  type without a `stat`), compares the last three characters in place and keeps only the names
  that match: 60 million instructions for the same folder.
- **Extraction: a flush to the disk per file.** Every extracted file was `fsync`ed before its
  rename: 5,000 entries took 3.1 s against 66 ms for `tar -xf` (46 ×), nearly all of it waiting
  for the disk one file at a time. The extraction now writes every entry under its temporary
  name first and flushes them all at once (one `syncfs` for the data, one for the names after
  the renames; write-back is started early only for entries of 1 MiB or more, as a call per
  small file cost more than it saved). The data is still on disk before any name points at
  it, so a power cut cannot leave an installer of zeros, and the cost is about that of
  `tar -xf` followed by `sync` (case 4).
- **Many entries: reading the archive twice, in small pieces.** The archive was walked twice
  (once to check every name, once to write), with four reads per entry each time (footer,
  name length, name, fields): 40,000 `pread` calls for 5,000 entries, and each entry built
  its failure texts (file name, positions) before any check failed. The walk now reads the
  file through a 64 KiB block that moves backwards with it (313 reads in all), the extraction
  walks once and keeps the checked headers for the writing pass, failure texts are made only
  on a failure, and a folder already made for the previous entry is not looked at again:
  46 million instructions became 23 million. What remains above `tar` is the temporary name
  and the rename per file (see case 4).
- **Start-up: dynamic loading.** Of the launcher's 2.0 million instructions, 82 % were the
  dynamic loader relocating the C++ runtime, and the start took 3.0 ms against 1.2 ms for
  starting the installer alone. The programs are now linked statically (`ML_STATIC`, on by
  default; sanitizer builds stay dynamic): 0.13 million instructions. What remains of the
  difference is mostly the cost of starting one more process (case 5).
- **Extraction: the entry's data off its page.** With the data right behind the bare program
  (position 6,155,408 then), the large entry took 1.68 × `cp` (500 ms against 297 ms, run of
  12 December 2026, 15:12 UTC), and `copy_file_range` alone, measured apart, took 194 ms for
  512 MiB from that position against 176 ms from the next page boundary of the same file. The
  position was the format's, not the copy's: `payload-tool add` now pads the bare program with
  zero bytes so that the first entry's data starts on a 4 KiB boundary (case 3). Readers find
  the first entry from its footer, so the padding changes nothing for them.
- **Extraction: the integrity check before the copy, and the disk idle during it.** With the
  integrity record, the launcher checked the archive in a pass of its own before it copied
  anything (137 ms for 1 GiB), copied the entry while the disk waited, and only then had the
  disk write it all: 1.095 × `cp` then `sync` and 1.215 × `cp` into `/dev/shm` (run of 13
  December 2026, 05:30 UTC). `strace -T` showed the rest: the one call that started the
  write-back after the copy waited some 300 ms for the disk's queue. The check now runs in a
  child process beside the copying, on the second core, for archives of 16 MiB or more (its
  verdict is still taken before anything is put in place), and the write-back of a large file
  is started after every 8 MiB copied, so the disk writes while the rest is copied (cases 3
  and 3b).
- **Many entries: the plan's own work.** With the journal, the plan of 5,000 entries took 75
  to 84 million instructions (callgrind), 1.042 × `tar` then `sync`: a lower-case copy of
  every target's path as its key, a search of every folder known for each entry, three or four
  allocations per path joined, a copy of the destination's path per journal field, and the
  text of a log line per file even with no log. Keys are now hashes of the part below the
  destination, folders are found by key, a path is joined in one allocation, the journal's
  fields are cut without copies and no text is made for a log that is not written: 46
  million instructions (case 4). A status call per file that only decided whether to start
  its write-back went too: the copy knows the size.
- **Start-up: the baseline.** The launcher's own work was taken as its median less the
  installer's and less a static program that exits 0: 0.74 ms in the run of 13 December
  2026, 05:30 UTC. But two processes one after the other cost more than their two starts
  (the first is woken when the second ends): a static C program that only starts the
  installer and waits took 0.5 ms more than that sum on this machine. Case 5 now measures the
  launcher against that C program.
- **Start-up and dispatch: a system call per signal, and the path walked twice.** In the run
  of 13 December 2026, 15:12 UTC, the launcher's own work came to 0.56 ms, and dispatch to
  1.145 × the sh loop. `strace` of a start showed about 60 system calls in the launcher and 64
  more in the child before it started the installer: `posix_spawn`, asked to give the child
  every signal's default, sets each of the 64 signals there, and a system call costs about
  1 µs on this virtual machine (a C loop of `getppid`). The sh loop's child sets a few. The
  launcher now starts the installer with `vfork` and sets only the signals not at their default
  (one read of `/proc/self/status` says which). The walk from `/` ran twice, once for the host
  folder and again for the installer: the installer is now judged from the host folder held
  (`openat`, `fstat`), and the check of the folder's mount asks the folder held rather than
  opening its path again. The hyperfine runs of one command after another let the machine's
  drift fall on one command more than another; cases 1 and 5 are now run by turns, and so is
  case 4, whose launcher and `tar` then `sync` are within about 10 % of each other, with its
  folders emptied and `sync` run before every run as before.
- **Many entries: a fault a page.** With 5,000 entries the launcher took 2,433 page faults
  (`perf stat`) against 119 for `tar -xf`, and a fault costs some 15 µs on this virtual machine
  (30 µs where a page shared with a child must be copied; a C loop that writes fresh pages): a
  fifth of the run. The checks of the names, the plan and the staging also made several strings
  an entry (82.8 million instructions, callgrind). The names are now checked without a string
  made per part, the staging's steps point into the plan instead of copying its paths, the
  programs' allocator keeps what they free, and the memory for the plan is made ready in one
  call after the check's child is begun: 985 faults and 57.2 million instructions, and the
  launcher went from 1.06 to 0.93 × `tar` then `sync` in a run by turns on a busy machine. The
  flushes ahead still cost some 300 of those faults, as each child shares the launcher's pages
  while it lives; docs/design.md weighs that against threads.
- **Dispatch: the sh loop starts its commands as the launcher does.** The launcher and the sh
  loop came out within a per cent of each other in every run, either side of it. `sh` here is
  dash, which starts a simple command with `vfork` too. Measured apart, by turns, 15 turns of
  200 modules: the launcher 355.6 ms, the sh loop 352.3 ms, a static C loop of `vfork` and
  `execve` with nothing else 352.0 ms, and the same loop with `fork` 555.6 ms. The launcher is
  within about 20 µs a module of that C loop (one `pread` of its status, one `sigaction` in the
  child, its own bookkeeping), so "faster than the sh loop" is a draw that each run decides
  anew.
"""


if __name__ == "__main__":
    main()
