#!/usr/bin/python3
"""How long the console's lists take to show with many subscriptions and runs: a real host on a
fresh data folder with the demo site, N subscriptions added through the client API and M ended runs
written into its run ledger, then headless Chromium loads the console (already signed in) and the
time from the start of the navigation to the drawn table (the page's "console-ready-subscriptions"
or "console-ready-runs" mark) is printed, for a first load and for reloads. The subscription table
holds each row's next and last run when it is drawn. The goal is under 1 s for both pages with
1,000 subscriptions and 100,000 runs.

    bench/console_first_page.py --pluginserver build/pluginserver [--subscriptions 1000] [--runs 100000] [--loads 5]

Needs Debian's chromium, chromium-driver and python3-selenium (scripts/bootstrap installs them).
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import console_seed  # noqa: E402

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


def time_page(browser, base, fragment, section, loads, count_rows):
    times = []
    for load in range(loads):
        browser.get(base + '/?load=%d%s' % (load, fragment))
        mark = WebDriverWait(browser, PAGE_SECONDS).until(lambda b: b.execute_script(
            "const m = performance.getEntriesByName('console-ready-%s'); return m.length && m[0].startTime" % section))
        rows = count_rows(browser)
        times.append(mark)
        print('%s load %d: %s drawn %.0f ms after the navigation began' % (section, load + 1, rows, mark))
    print('%s: first load %.0f ms; median of %d loads %.0f ms; slowest %.0f ms'
          % (section, times[0], len(times), statistics.median(times), max(times)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--pluginserver', required=True)
    parser.add_argument('--subscriptions', type=int, default=1000)
    parser.add_argument('--runs', type=int, default=100000)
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
        began = time.monotonic()
        console_seed.add_subscriptions(base, token, arguments.subscriptions)
        if arguments.runs:
            console_seed.add_runs(data_dir, arguments.subscriptions, arguments.runs)
        print('%d subscriptions and %d runs made in %.0f s'
              % (arguments.subscriptions, arguments.runs, time.monotonic() - began))

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which('chromium') or '/usr/bin/chromium'
        for option in ('--headless=new', '--no-sandbox', '--disable-gpu', '--window-size=1200,1000'):
            options.add_argument(option)
        browser = webdriver.Chrome(service=Service(shutil.which('chromedriver') or '/usr/bin/chromedriver'),
                                   options=options)
        browser.set_page_load_timeout(PAGE_SECONDS)
        browser.get(base + '/#/site')
        browser.execute_script("sessionStorage.setItem('pluginserver-api-token', arguments[0])", token)

        def subscription_rows(b):
            count = b.execute_script("return document.getElementById('subscription-count').textContent")
            with_next = b.execute_script(
                "return [...document.querySelectorAll('tr[data-id] .next-run')].filter(c => /\\d{4}-/.test(c.textContent)).length")
            return '%s, %d rows of the page with their next run' % (count, with_next)

        time_page(browser, base, '#/subscriptions', 'subscriptions', arguments.loads, subscription_rows)
        time_page(browser, base, '#/runs', 'runs', arguments.loads,
                  lambda b: b.execute_script("return document.getElementById('run-count').textContent"))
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
