#!/usr/bin/env python3
"""Two builds of vrk-bench taking turns, compared through the peers.

    bench/compare_builds.py OLD_BUILD NEW_BUILD [--runs N] [vrk-bench options...]

OLD_BUILD and NEW_BUILD are build directories (build/release of two trees).
Each one's vrk-bench and libvrk-tebu.so.1 are copied aside first, so that
rebuilding a tree while this runs changes nothing, and each copy runs its
own library. The two then run in turns, N times each (default 6), with
--only vrk-tebu,lz4,snappy --no-threads and the options given. What counts
is vrk-tebu's speed relative to LZ4 measured in the same run: its ratio
between the two builds, median over the runs, with the lowest and highest.
Absolute speeds on a shared machine move by a quarter between runs; the
ratio to a peer measured at the same moment moves far less.

The headline comes first: distinct data in every timed pass (vrk-bench's
joined input per set and block size), compression and decompression. Then
the repeated figures (each file timed alone), per set (total bytes over
total time) and per file. `--data distinct` (passed on to vrk-bench) leaves
the repeated ones out.

Older trees work too: a vrk-bench without distinct data (whose CSV has no
`data` column) gives repeated figures alone, and the headline then says so;
one with --csv instead of --out is run that way.
"""
import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict


def snapshot(build, into):
    os.makedirs(into)
    shutil.copy2(os.path.join(build, 'bench', 'vrk-bench'), into)
    shutil.copy2(os.path.realpath(os.path.join(build, 'libvrk-tebu.so.1')),
                 os.path.join(into, 'libvrk-tebu.so.1'))
    return os.path.join(into, 'vrk-bench')


def drop_option(options, name):
    """options without `name` and its value."""
    out, skip = [], False
    for o in options:
        if skip:
            skip = False
        elif o == name:
            skip = True
        elif not o.startswith(name + '='):
            out.append(o)
    return out


def run(exe, out, options):
    """The rows of one run's CSV, keyed by (data, set, mode, file, codec)."""
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(exe))
    usage = subprocess.run([exe, '--help'], capture_output=True, text=True, env=env).stdout
    csv_path = os.path.join(out, 'vrk-bench.csv')
    where = ['--out', out] if '--out' in usage else ['--csv', csv_path, '--svg', os.path.join(out, 'chart.svg')]
    if '--data' not in usage:
        options = drop_option(options, '--data')
    subprocess.run([exe, '--only', 'vrk-tebu,lz4,snappy', '--no-threads'] + where + options,
                   check=True, stdout=subprocess.DEVNULL, env=env)
    with open(csv_path) as f:
        return {(r.get('data') or 'repeated', r['set'], r['mode'], r['file'], r['codec']): r
                for r in csv.DictReader(f)}


def figures(rows):
    """vrk-tebu against LZ4 and Snappy in one run.

    Returns (headline, per_set, per_file): headline[(set, mode)] and
    per_set[(set, mode)] map 'comp'/'dec' to (vs LZ4, vs Snappy); per_file
    maps (set, mode, file) to {'comp': vs LZ4, 'dec': vs LZ4}."""
    headline, per_file = {}, {}
    time = defaultdict(lambda: defaultdict(float))
    for (data, s, m, f, codec), r in rows.items():
        if codec != 'vrk-tebu' or (data, s, m, f, 'lz4') not in rows:
            continue
        if data == 'distinct':
            if f == 'ALL':
                headline[(s, m)] = {
                    'comp': (float(r['compress_vs_lz4']), float(r['compress_vs_snappy'])),
                    'dec': (float(r['decompress_vs_lz4']), float(r['decompress_vs_snappy']))}
            continue
        if f == 'ALL':
            continue
        per_file[(s, m, f)] = {'comp': float(r['compress_vs_lz4']), 'dec': float(r['decompress_vs_lz4'])}
        size = float(r['input_bytes'])
        for c in ('vrk-tebu', 'lz4', 'snappy'):
            peer = rows[(data, s, m, f, c)]
            time[(s, m)][('comp', c)] += size / float(peer['compress_mbps'])
            time[(s, m)][('dec', c)] += size / float(peer['decompress_mbps'])
    per_set = {k: {d: (t[(d, 'lz4')] / t[(d, 'vrk-tebu')], t[(d, 'snappy')] / t[(d, 'vrk-tebu')])
                   for d in ('comp', 'dec')} for k, t in time.items()}
    return headline, per_set, per_file


def collect(into, old, new):
    """Appends one run's comparison of (set, mode) figures to `into`."""
    for k, n in new.items():
        if k not in old:
            continue
        for d in ('comp', 'dec'):
            into[k][f'{d} new/old'].append(n[d][0] / old[k][d][0])
            into[k][f'{d} old vs lz4'].append(old[k][d][0])
            into[k][f'{d} new vs lz4'].append(n[d][0])
            into[k][f'{d} new vs snappy'].append(n[d][1])


def print_sets(title, sets):
    print(title)
    for k in sorted(sets):
        for d, what in (('comp', 'compress'), ('dec', 'decompress')):
            print(f'  {k[0]}, {k[1]}, {what}: ' +
                  ', '.join(f'{n[len(d) + 1:]} {statistics.median(v):.3f}'
                            for n, v in sets[k].items() if n.startswith(d + ' ')))


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split('\n\n')[1].strip())
    parser.add_argument('old')
    parser.add_argument('new')
    parser.add_argument('--runs', type=int, default=6)
    args, options = parser.parse_known_args()
    with tempfile.TemporaryDirectory() as tmp:
        exes = {'old': snapshot(args.old, os.path.join(tmp, 'old')),
                'new': snapshot(args.new, os.path.join(tmp, 'new'))}
        files = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
        sets = defaultdict(lambda: defaultdict(list))
        headline = defaultdict(lambda: defaultdict(list))
        for i in range(args.runs):
            order = ('old', 'new') if i % 2 == 0 else ('new', 'old')
            got = {}
            for tag in order:
                out = os.path.join(tmp, f'{tag}-{i}')
                os.makedirs(out)
                got[tag] = figures(run(exes[tag], out, options))
                print(f'run {i + 1}/{args.runs}: {tag} done', file=sys.stderr)
            (old_head, old_sets, old_files), (new_head, new_sets, new_files) = got['old'], got['new']
            collect(headline, old_head, new_head)
            collect(sets, old_sets, new_sets)
            for k, v in new_files.items():
                if k in old_files:
                    for d in ('comp', 'dec'):
                        files[k[:2]][k[2]][d].append(v[d] / old_files[k][d])
    print(f'vrk-tebu against LZ4 and Snappy in the same run, new build over old, median of {args.runs} runs')
    if headline:
        print_sets('distinct data in every timed pass (the headline):', headline)
    else:
        print('distinct data in every timed pass (the headline): not measured, '
              'one of the builds has no distinct-data mode')
    if sets:
        print_sets('repeated (each file timed alone), per set:', sets)
        print('repeated, per file, new/old against LZ4:')
        for k in sorted(files):
            print(f'  {k[0]}, {k[1]}:')
            for name, v in files[k].items():
                print(f'    {name:24s} ' + ', '.join(
                    f'{d} {statistics.median(v[d]):.2f} (lowest {min(v[d]):.2f}, highest {max(v[d]):.2f})'
                    for d in ('comp', 'dec')))


if __name__ == '__main__':
    main()
