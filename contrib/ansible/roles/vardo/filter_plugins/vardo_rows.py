# SPDX-License-Identifier: GPL-2.0-or-later
"""The role's judging on the controller: one row per disk of a run from its
reports and from how vardo-cli ended, the host's failure message, the
comparison of each disk with its peers of the play, and the summary kept
across plays (the latest row per host and disk)."""

import json
import shlex
import signal

FIELDS = ['host', 'disk', 'serial', 'model', 'test', 'verdict', 'failing_blocks', 'mb_per_s', 'report',
          'reason', 'run', 'time', 'outcomes']

# As the batch comparison of vardo-cli: below half the median of the
# others' rate, among disks of one model and size, each pass long enough
# that its rate is the disk's and not the cache's.
PEERS_MIN = 3
PEER_MIN_PASS_SECONDS = 0.05


def duration_text(seconds):
    """"15 s", "31.2 s", "7 min 0 s", "2 h 5 min", as vardo-cli says them."""
    whole = int(seconds)
    if whole < 60:
        return '%d s' % whole if seconds == whole else '%.1f s' % seconds
    if whole < 3600:
        return '%d min %d s' % (whole // 60, whole % 60)
    return '%d h %d min' % (whole // 3600, whole // 60 % 60)


def signal_text(number):
    try:
        return '%d (%s)' % (number, signal.Signals(number).name)
    except ValueError:
        return str(number)


def row_base(ctx, disk):
    return {'host': ctx['host'], 'disk': disk, 'serial': None, 'model': None, 'test': ctx['test'],
            'verdict': 'not_tested', 'failing_blocks': None, 'first_lbas': [], 'mb_per_s': None,
            'report': None, 'reason': '', 'run': ctx.get('run'), 'time': ctx.get('time'), 'outcomes': []}


def how_it_ended(ctx):
    """(outcomes, sentence) of the run as a whole, from vardo-launch's state,
    run.ended and run.limit."""
    words = (ctx.get('state') or 'vanished').split()
    limit = (ctx.get('limit') or '').split()
    seconds = limit[0] if limit else str(ctx.get('timeout_seconds'))
    grace = limit[1] if len(limit) > 1 else str(ctx.get('grace_seconds'))
    ended = (ctx.get('ended') or '').split()
    if words[0] == 'finished' and not ended and len(words) > 1:
        # A run started before run.ended was written: its status alone.
        status = int(words[1]) if words[1].isdigit() else -1
        ended = ['limit'] if status == 124 else ['signal', str(status - 128)] if status > 128 else []
    if ended[:1] == ['limit']:
        return ['time_limit'], 'The test ran out of vardo_timeout_seconds (%s s).' % seconds
    if ended[:1] == ['limit-kill']:
        return ['time_limit', 'killed'], (
            'The test ran out of vardo_timeout_seconds (%s s), and vardo-cli, not ended %s s later '
            '(vardo_stop_grace_seconds), was killed.' % (seconds, grace))
    if ended[:1] == ['signal'] and len(ended) > 1 and ended[1].isdigit():
        number = int(ended[1])
        return ['killed'], 'vardo-cli was killed by signal %s, status %d.' % (signal_text(number), 128 + number)
    if words[0] == 'vanished':
        return ['killed'], 'vardo-cli ended without a status (killed, or the host restarted).'
    return [], ''


def held_text(ctx):
    words = (ctx.get('state') or '').split()
    pid = words[1] if len(words) > 1 else '?'
    if words[:1] == ['held']:
        return ('The kernel keeps vardo-cli (pid %s) until the disk answers: a read or write waits '
                'uninterruptibly (state D) and no signal ends it; the disk stays locked until then.' % pid)
    if words[:1] == ['released']:
        return 'The kernel kept vardo-cli (pid %s) after its reports until the disk answered.' % pid
    return ''


def no_answer_text(report):
    """The longest wait of a block without answer, unless vardo-cli's own
    reasons name it already."""
    wait = report.get('longest_no_answer')
    left = report.get('left_in_flight')
    if isinstance(wait, dict) and wait.get('us') is not None:
        lba, seconds = wait.get('lba'), wait['us'] / 1e6
    elif isinstance(left, dict) and left.get('seconds') is not None:
        lba, seconds = left.get('lba'), float(left['seconds'])
    else:
        return ''
    if any('did not answer for' in reason for reason in report.get('reasons') or []):
        return ''
    return 'The disk stopped answering at LBA %s for %s.' % (lba, duration_text(seconds))


def resume_command(ctx, report_path, disk):
    """The command that goes on with the test from its report, in the form
    vardo-cli's own summary gives it (the role's options that shape a test:
    --verify, --no-smart; the run's folders)."""
    write = ctx['test'] == 'write-zeros'
    words = ['vardo-cli', '--write-zeros' if write else '--read', '--resume', report_path]
    if write:
        words += ['--destroy', disk]
    if ctx.get('verify'):
        words.append('--verify')
    if not ctx.get('smart', True):
        words.append('--no-smart')
    words += ['--report', ctx['run_dir']]
    if ctx.get('metrics_dir'):
        words += ['--metrics', ctx['metrics_dir']]
    return ' '.join(shlex.quote(word) for word in words)


def report_row(ctx, disk, report, run_outcomes, run_sentence):
    row = row_base(ctx, disk)
    device = report.get('device') or {}
    classes = report.get('classes') or {}
    failing = (classes.get('error') or 0) + (classes.get('mismatch') or 0)
    row.update({'serial': device.get('serial'), 'model': device.get('model'), 'test': report.get('test'),
                'verdict': report.get('verdict'), 'failing_blocks': failing,
                'first_lbas': [error.get('lba') for error in (report.get('errors') or [])][:5],
                'report': report.get('fetched'), 'capacity_bytes': device.get('capacity_bytes'),
                'pass_seconds': report.get('pass_seconds')})
    reasons = list(report.get('reasons') or [])
    state = report.get('state')
    checkpoint = state in ('running', 'stopping')
    # While the run goes on every report may still change (a batch's
    # slower disk is written again at its end).
    if (ctx.get('state') or '').startswith('running'):
        row.update({'verdict': 'running', 'first_lbas': [], 'outcomes': ['running'],
                    'reason': 'the test still runs (pid %s); its last checkpoint: %s'
                              % (ctx['state'].split()[1], ' '.join(reasons))})
        return row
    row['mb_per_s'] = round((report.get('bytes_per_second') or 0) / 1e6, 1)
    outcomes = list(run_outcomes)
    if checkpoint:
        # Its final report was never written: the process ended first.
        row['verdict'] = 'interrupted' if row['verdict'] != 'failing' else 'failing'
        row['mb_per_s'] = None
        reasons = [r for r in reasons if not r.startswith('Still running')]
        reasons.insert(0, 'Ended after %s of %s blocks, as its last checkpoint says.'
                          % (report.get('blocks_done'), report.get('blocks_total')))
        if not outcomes:
            outcomes = ['killed']
            run_sentence = 'vardo-cli ended before its final report.'
    sentences = reasons + [s for s in (no_answer_text(report), run_sentence, held_text(ctx)) if s]
    if no_answer_text(report) or any('did not answer for' in r for r in reasons):
        outcomes.append('no_answer')
    if held_text(ctx):
        outcomes.append('held')
    if any('slower than its batch' in r for r in reasons):
        outcomes.append('slower')
    if row['verdict'] == 'interrupted' and (report.get('blocks_done') or 0) < (report.get('blocks_total') or 0):
        host_report = ctx['run_dir'] + '/' + report.get('fetched', '').rsplit('/', 1)[-1]
        row['resume'] = resume_command(ctx, host_report, disk)
    row['reason'] = ' '.join(sentences)
    row['outcomes'] = outcomes
    return row


def vardo_fetched(report_and_name, fetch_dir):
    """The report (a pair of its JSON and its file's name) with the path it
    was fetched to."""
    report, name = report_and_name
    return dict(report if isinstance(report, dict) else {}, fetched=fetch_dir + '/' + name)


def vardo_rows(reports, ctx):
    """One row per disk of ctx['disks']: its report's, or why it has none.

    ctx: host, disks, test, run, time, run_dir, metrics_dir, verify, smart,
    state (vardo-launch state), ended (run.ended), limit (run.limit),
    timeout_seconds, grace_seconds, stderr_lines."""
    run_outcomes, run_sentence = how_it_ended(ctx)
    words = (ctx.get('state') or 'vanished').split()
    lines = [line for line in (ctx.get('stderr_lines') or []) if line.strip()]
    if words[0] == 'running':
        overall = 'the test still runs (pid %s)' % (words[1] if len(words) > 1 else '?')
    elif words[0] == 'vanished':
        overall = 'vardo-cli ended without a status (killed, or the host restarted)'
    elif words[0] in ('held', 'released'):
        overall = held_text(ctx)
    else:
        overall = 'vardo-cli ended with status %s: %s' % (words[1] if len(words) > 1 else '?',
                                                          ' '.join(lines[-3:]))
    rows = []
    for disk in ctx.get('disks') or []:
        report = next((r for r in reports if (r.get('device') or {}).get('path') == disk), None)
        if report is not None:
            rows.append(report_row(ctx, disk, report, run_outcomes, run_sentence))
            continue
        row = row_base(ctx, disk)
        prefix = 'vardo-cli: %s: not tested: ' % disk
        said = next((line[len(prefix):] for line in lines if line.startswith(prefix)), None)
        if words[0] == 'running':
            row.update({'verdict': 'running', 'reason': overall, 'outcomes': ['running']})
        else:
            row.update({'reason': said if said is not None else overall,
                        'outcomes': ['refused'] if said is not None else ['not_run'] + run_outcomes})
        rows.append(row)
    return rows


def vardo_failure(rows, fail_verdicts, run):
    """The host's failure message: one line per disk that fails it."""
    lines = []
    for row in rows:
        if row['verdict'] not in fail_verdicts and row['verdict'] != 'running':
            continue
        name = row['disk'] + (' (%s)' % row['model'] if row.get('model') else '')
        if row['verdict'] == 'not_tested':
            lines.append('%s was not tested: %s' % (name, row['reason']))
        elif row['verdict'] == 'running':
            lines.append('%s: %s; collect run %s again later.' % (name, row['reason'], run))
        else:
            line = '%s is %s: %s' % (name, row['verdict'], row['reason'])
            if row.get('first_lbas'):
                more = ' ...' if (row.get('failing_blocks') or 0) > len(row['first_lbas']) else ''
                line += ' First failing LBAs: %s%s.' % (', '.join(str(lba) for lba in row['first_lbas']), more)
            line += ' Report: %s' % row.get('report')
            if row.get('resume'):
                line += ' Resume on the host: %s' % row['resume']
            lines.append(line)
    return '\n'.join(lines)


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def vardo_peers(rows):
    """Each complete test of the play whose rate is below half the median of
    its peers' (the other disks of its model and size in the play, at least
    PEERS_MIN in all) gets the reason and a healthy verdict becomes weak."""
    def comparable(row):
        return (row.get('model') and row.get('verdict') in ('healthy', 'weak', 'failing')
                and row.get('mb_per_s') is not None
                and (row.get('pass_seconds') or 0) >= PEER_MIN_PASS_SECONDS)
    out = []
    for row in rows:
        row = dict(row)
        if comparable(row):
            others = [o['mb_per_s'] for o in rows if o is not row and comparable(o) and o['host'] != row['host']
                      and o['model'] == row['model'] and o.get('capacity_bytes') == row.get('capacity_bytes')
                      and o['test'] == row['test']]
            if len(others) + 1 >= PEERS_MIN and row['mb_per_s'] < median(others) / 2:
                row['reason'] += (' Slower than its peers: %.1f MB/s against a median of %.1f MB/s of the %d other '
                                  'disks of its model and size in this play.'
                                  % (row['mb_per_s'], median(others), len(others)))
                row['outcomes'] = list(row.get('outcomes') or []) + ['slower']
                row['peer_slower'] = True
                if row['verdict'] == 'healthy':
                    row['verdict'] = 'weak'
                    row['peer_made_weak'] = True
        out.append(row)
    return out


def summary_row(row):
    return {field: row.get(field) for field in FIELDS}


def vardo_summary_merge(old_text, rows):
    """The summary of earlier plays with this play's rows in: the latest row
    per host and disk, in place; a host whose row names no disk (it could
    not run) gets that row for each disk it had."""
    try:
        old = json.loads(old_text) if old_text else []
    except ValueError:
        old = []
    if not isinstance(old, list):
        old = []
    old = [r for r in old if isinstance(r, dict) and isinstance(r.get('host'), str)]
    merged = {}
    for row in old:
        merged[(row['host'], row.get('disk') or '')] = row
    for row in rows:
        row = summary_row(row)
        key = (row['host'], row.get('disk') or '')
        if key[1]:
            merged.pop((key[0], ''), None)
            merged[key] = row
            continue
        known = [k for k in merged if k[0] == key[0] and k[1]]
        if not known:
            merged[key] = row
        for k in known:
            merged[k] = dict(row, disk=k[1], serial=merged[k].get('serial'), model=merged[k].get('model'))
    return list(merged.values())


def csv_cell(value):
    if value is None:
        value = ''
    elif isinstance(value, list):
        value = ' '.join(str(v) for v in value)
    elif isinstance(value, bool):
        value = 'true' if value else 'false'
    text = str(value).replace('\r', ' ').replace('\n', ' ')
    return '"' + text.replace('"', '""') + '"'


def vardo_csv(rows):
    """RFC 4180: every cell quoted, quotes doubled, one line per row."""
    lines = [','.join(FIELDS)]
    for row in rows:
        lines.append(','.join(csv_cell(row.get(field)) for field in FIELDS))
    return '\n'.join(lines) + '\n'


class FilterModule:
    def filters(self):
        return {'vardo_rows': vardo_rows, 'vardo_fetched': vardo_fetched, 'vardo_failure': vardo_failure, 'vardo_peers': vardo_peers,
                'vardo_summary_merge': vardo_summary_merge, 'vardo_csv': vardo_csv}
