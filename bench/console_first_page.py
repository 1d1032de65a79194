#!/usr/bin/python3
"""How long the console's first page takes to show with many subscriptions: a real host on a fresh
data folder with the demo site, N subscriptions added through the client API, then headless
Chromium loads the console (already signed in) and the time from the start of the navigation to
the drawn subscription table (the page's "console-ready-subscriptions" mark) is printed, for a
first load and for reloads. The goal is under 1 s with 200 subscriptions.

    bench/console_first_page.py --pluginserver build/pluginserver [--subscriptions 200] [--loads 5]

Needs Debian's chromium, chromium-driver and python3-selenium (scripts/bootstrap installs them).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

START_SECONDS = 60
PAGE_SECONDS = 30


def environment():
    env = dict(os.environ)
    for name in ('PUBLIC', 'PLUGINSERVER_API_TOKEN', 'PLUGINSERVER_STATION_SECRET', 'DISPLAY', 'QT_QPA_PLATFORM'):
        env.pop(name, None)
    env['KORBLOG_STDERR'] = '0'
    return env


def wait_for_file(path, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as file:
                text = file.read().strip()
            if text:
                return text
        time.sleep(0.1)
    raise SystemExit('no %s within %d s' % (path, seconds))


def subscription(index):
    return {'ExportConfigId': 'bench-%03d' % index, 'ReportType': index % 2, 'ReportName': 'Bench store %03d' % index,
            'ExportAreaIds': ['area-%d' % (1 + index % 3)], 'DailyReport': True,
            'DailyReportTime': '%02d:%02d:00' % (index % 24, index % 60), 'WeeklyReport': index % 3 == 0,
            'WeeklyReportDay': 1 + index % 7, 'MonthlyReport': index % 5 == 0, 'MonthlyReportType': 2,
            'MonthlyReportDay': 1 + index % 31, 'ExportCSV': True, 'ExportChart': True, 'ChartFormat': 1}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--pluginserver', required=True)
    parser.add_argument('--subscriptions', type=int, default=200)
    parser.add_argument('--loads', type=int, default=5)
    arguments = parser.parse_args()

    data_dir = tempfile.mkdtemp(prefix='bench-console-')
    host = subprocess.Popen([arguments.pluginserver, 'run', '--data', data_dir, '--port', '0'], env=environment(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    browser = None
    try:
        address = wait_for_file(os.path.join(data_dir, 'api-address'), START_SECONDS)
        base = address if address.startswith('http') else 'http://' + address
        token = wait_for_file(os.path.join(data_dir, 'api-token'), START_SECONDS)
        for index in range(arguments.subscriptions):
            body = json.dumps({'name': 'AddReportConfig', 'params': subscription(index)}).encode()
            request = urllib.request.Request(base + '/api/v1/requests', body, method='POST', headers={
                'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json'})
            with urllib.request.urlopen(request, timeout=30) as answer:
                reply = json.load(answer)['replies'][-1]
                assert reply['code'] == '0', reply

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which('chromium') or '/usr/bin/chromium'
        for option in ('--headless=new', '--no-sandbox', '--disable-gpu', '--window-size=1200,1000'):
            options.add_argument(option)
        browser = webdriver.Chrome(service=Service(shutil.which('chromedriver') or '/usr/bin/chromedriver'),
                                   options=options)
        browser.set_page_load_timeout(PAGE_SECONDS)
        browser.get(base + '/#/site')
        browser.execute_script("sessionStorage.setItem('pluginserver-api-token', arguments[0])", token)

        times = []
        for load in range(arguments.loads):
            browser.get(base + '/?load=%d#/subscriptions' % load)
            mark = WebDriverWait(browser, PAGE_SECONDS).until(lambda b: b.execute_script(
                "const m = performance.getEntriesByName('console-ready-subscriptions'); return m.length && m[0].startTime"))
            rows = browser.execute_script("return document.querySelectorAll('tr[data-id]').length")
            assert rows == arguments.subscriptions, rows
            times.append(mark)
            print('load %d: subscription table of %d rows drawn %.0f ms after the navigation began'
                  % (load + 1, rows, mark))
        print('first load %.0f ms; median of %d loads %.0f ms; slowest %.0f ms'
              % (times[0], len(times), statistics.median(times), max(times)))
    finally:
        if browser:
            browser.quit()
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(host.pid, signal.SIGKILL)
            host.wait(60)
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == '__main__':
    main()
