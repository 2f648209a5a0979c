#!/usr/bin/env python3
"""Two builds of vrk-bench taking turns, compared through the peers.

    bench/compare_builds.py OLD_BUILD NEW_BUILD [--runs N] [vrk-bench options...]

OLD_BUILD and NEW_BUILD are build directories (build/release of two trees).
Each one's vrk-bench and libvrk-tebu.so.1 are copied aside first, so that
rebuilding a tree while this runs changes nothing, and each copy runs its
own library. The two then run in turns, N times each (default 6), with
--only vrk-tebu,lz4,snappy --no-threads and the options given. What counts
is vrk-tebu's decompression speed relative to LZ4 measured in the same run:
its ratio between the two builds, per file and per set (total bytes over
total time), median over the runs, with the lowest and highest. Absolute
speeds on a shared machine move by a quarter between runs; the ratio to a
peer measured at the same moment moves far less.

Older trees whose vrk-bench has --csv instead of --out work too.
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


def run(exe, out, options):
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(exe))
    usage = subprocess.run([exe, '--help'], capture_output=True, text=True, env=env).stdout
    csv_path = os.path.join(out, 'vrk-bench.csv')
    where = ['--out', out] if '--out' in usage else ['--csv', csv_path, '--svg', os.path.join(out, 'chart.svg')]
    subprocess.run([exe, '--only', 'vrk-tebu,lz4,snappy', '--no-threads'] + where + options,
                   check=True, stdout=subprocess.DEVNULL, env=env)
    with open(csv_path) as f:
        return {(r['set'], r['mode'], r['file'], r['codec']): r for r in csv.DictReader(f)}


def versus_lz4(rows, key_of_set):
    """Per file and per set: (vrk-tebu speed / LZ4 speed, vrk-tebu / Snappy)."""
    per_file, time = {}, defaultdict(lambda: defaultdict(float))
    for (s, m, f, codec), r in rows.items():
        if codec != 'vrk-tebu' or (s, m, f, 'lz4') not in rows:
            continue
        per_file[(s, m, f)] = float(r['decompress_vs_lz4'])
        size = float(r['input_bytes'])
        for c in ('vrk-tebu', 'lz4', 'snappy'):
            time[key_of_set(s, m)][c] += size / float(rows[(s, m, f, c)]['decompress_mbps'])
    per_set = {k: (t['lz4'] / t['vrk-tebu'], t['snappy'] / t['vrk-tebu']) for k, t in time.items()}
    return per_file, per_set


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split('\n\n')[1].strip())
    parser.add_argument('old')
    parser.add_argument('new')
    parser.add_argument('--runs', type=int, default=6)
    args, options = parser.parse_known_args()
    with tempfile.TemporaryDirectory() as tmp:
        exes = {'old': snapshot(args.old, os.path.join(tmp, 'old')),
                'new': snapshot(args.new, os.path.join(tmp, 'new'))}
        files = defaultdict(lambda: defaultdict(list))
        sets = defaultdict(lambda: defaultdict(list))
        for i in range(args.runs):
            order = ('old', 'new') if i % 2 == 0 else ('new', 'old')
            got = {}
            for tag in order:
                out = os.path.join(tmp, f'{tag}-{i}')
                os.makedirs(out)
                got[tag] = versus_lz4(run(exes[tag], out, options), lambda s, m: (s, m))
                print(f'run {i + 1}/{args.runs}: {tag} done', file=sys.stderr)
            (old_files, old_sets), (new_files, new_sets) = got['old'], got['new']
            for k, v in new_files.items():
                if k in old_files:
                    files[k[:2]][k[2]].append(v / old_files[k])
            for k, (lz4, snappy) in new_sets.items():
                sets[k]['new/old'].append(lz4 / old_sets[k][0])
                sets[k]['old vs lz4'].append(old_sets[k][0])
                sets[k]['new vs lz4'].append(lz4)
                sets[k]['new vs snappy'].append(snappy)
    for k in sorted(sets):
        print(f'{k[0]}, {k[1]}: ' + ', '.join(f'{n} {statistics.median(v):.3f}' for n, v in sets[k].items()))
        for name, v in files[k].items():
            print(f'  {name:24s} new/old {statistics.median(v):.2f} (lowest {min(v):.2f}, highest {max(v):.2f})')


if __name__ == '__main__':
    main()
