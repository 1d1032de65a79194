"""Many subscriptions and recorded runs for the console's list tests and its benchmark: the
subscriptions through the client API of a running host, the runs written straight into its run
ledger (SQLite takes the writes in turn with the host's), one row per ended run as the host
records them."""

import json
import os
import random
import sqlite3
import urllib.request
import uuid
from datetime import datetime, timedelta, timezone

OUTCOMES = ('delivered', 'delivered', 'delivered', 'partial', 'failed')
TRIGGERS = ('daily', 'weekly', 'send-now', 'by hand')


def subscription(index):
    return {'ExportConfigId': 'store-%04d' % index, 'ReportType': index % 2,
            'ReportName': 'Store %04d %s' % (index, ('entrance', 'tills', 'car park', 'garden')[index % 4]),
            'ExportAreaIds': ['area-%d' % (1 + index % 3)], 'DailyReport': True,
            'DailyReportTime': '%02d:%02d:00' % (index % 24, index % 60), 'WeeklyReport': index % 3 == 0,
            'WeeklyReportDay': 1 + index % 7, 'MonthlyReport': index % 5 == 0, 'MonthlyReportType': 2,
            'MonthlyReportDay': 1 + index % 31, 'ExportCSV': True, 'ExportChart': True, 'ChartFormat': 1}


def add_subscriptions(base, token, count, timeout=60):
    """Adds subscription(0) .. subscription(count - 1) through the host's API."""
    for index in range(count):
        body = json.dumps({'name': 'AddReportConfig', 'params': subscription(index)}).encode()
        request = urllib.request.Request(base + '/api/v1/requests', body, method='POST', headers={
            'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json'})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            reply = json.load(answer)['replies'][-1]
            if reply['code'] != '0':
                raise AssertionError('subscription %d refused: %s' % (index, reply))


def add_runs(data_dir, subscriptions, count, days=20, seed=25):
    """Writes count ended runs of the first `subscriptions` subscriptions, spread over the last
    `days` days, into DATA/runs.sqlite. The ledger must exist (a host has run on the folder).
    Returns the newest run's (subscription id, run id)."""
    random.seed(seed)
    now = datetime.now(timezone.utc).astimezone()
    step = timedelta(days=days) / count
    rows = []
    for number in range(count):
        started = now - timedelta(days=days) + step * number
        index = number % subscriptions
        window_end = started.replace(hour=0, minute=0, second=0, microsecond=0)
        rows.append((str(uuid.uuid4()), '5A1C7E3B90D24F6A8B3E1D07C4F2A965', 'store-%04d' % index,
                     subscription(index)['ReportName'], TRIGGERS[number % len(TRIGGERS)],
                     (window_end - timedelta(days=1)).isoformat(timespec='seconds'),
                     window_end.isoformat(timespec='seconds'), started.isoformat(timespec='seconds'),
                     int(started.timestamp() * 1000), (started + timedelta(seconds=20)).isoformat(timespec='seconds'),
                     random.choice(OUTCOMES)))
    insert_runs(data_dir, rows)
    return rows[-1][2], rows[-1][0]


def insert_runs(data_dir, rows):
    """Rows of the ledger's runs table: (id, plugin, subscription id, subscription name, trigger,
    window start, window end, started, started in ms, ended, outcome)."""
    with sqlite3.connect(os.path.join(data_dir, 'runs.sqlite'), timeout=30) as ledger:
        ledger.executemany('INSERT INTO runs (id, plugin, subscription_id, subscription_name, trigger, window_start, '
                           'window_end, started, started_ms, ended, outcome) VALUES (?,?,?,?,?,?,?,?,?,?,?)', rows)


def add_running_run(data_dir, subscription_id, name):
    """A run of the subscription under way, started now; returns its id."""
    started = datetime.now(timezone.utc).astimezone()
    run_id = str(uuid.uuid4())
    insert_runs(data_dir, [(run_id, '5A1C7E3B90D24F6A8B3E1D07C4F2A965', subscription_id, name, 'send-now', None, None,
                            started.isoformat(timespec='seconds'), int(started.timestamp() * 1000), None, 'running')])
    return run_id


def end_run(data_dir, run_id, outcome):
    ended = datetime.now(timezone.utc).astimezone().isoformat(timespec='seconds')
    with sqlite3.connect(os.path.join(data_dir, 'runs.sqlite'), timeout=30) as ledger:
        ledger.execute('UPDATE runs SET outcome = ?, ended = ? WHERE id = ?', (outcome, ended, run_id))
