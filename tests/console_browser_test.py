#!/usr/bin/python3
"""The web console in a real browser (headless Chromium through Selenium) against a real host:
`pluginserver demo --serve` on a fresh data folder with the demo site.

    console_browser_test.py --pluginserver PATH [--screenshots DIR] [unittest options]

--screenshots DIR keeps pictures of a subscription form and of a run with its charts (the
README's come from here). Every wait has a time limit; the host is stopped at the end, also
when a case fails or the set-up does.
"""

import argparse
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from datetime import datetime, timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_seed  # noqa: E402

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions as ready
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as missing:
    sys.exit(f"console_browser_test: {missing}; install python3-selenium, chromium and chromium-driver "
             "(scripts/bootstrap does)")

PLUGINSERVER = None
SCREENSHOTS = None
AXE = None

TOKEN_KEY = 'pluginserver-api-token'
# The demo seeds a month of counts and heatmap samples and makes three reports first.
DEMO_START_SECONDS = 600
PAGE_SECONDS = 30
REPORT_SECONDS = 300
COMMAND_SECONDS = 60
STOP_SECONDS = 60
# Drawing a page of the lists with a thousand subscriptions and a hundred thousand runs; the
# benchmark holds the speed goal, this only bounds the wait.
SCALE_SECONDS = 60


def host_environment():
    env = dict(os.environ)
    for name in ('PUBLIC', 'PLUGINSERVER_STATION_SECRET', 'PLUGINSERVER_API_TOKEN', 'PLUGINSERVER_SMTP_PASSWORD',
                 'KORBLOG_LEVEL', 'DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM'):
        env.pop(name, None)
    env['KORBLOG_STDERR'] = '0'
    return env


class DemoHost:
    """`pluginserver demo --serve` on a new data folder, read line by line until it prints the
    console's sign-in address."""

    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.lines = queue.Queue()
        self.output = []
        self.process = subprocess.Popen(
            [PLUGINSERVER, 'demo', '--serve', '--port', '0', '--data', data_dir], env=host_environment(),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip('\n'))
        self.lines.put(None)

    def sign_in_address(self):
        deadline = time.monotonic() + DEMO_START_SECONDS
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.output.append(line)
            match = re.search(r'(https?://\S+/#signin=\S+)', line)
            if match:
                return match.group(1)
        raise AssertionError('the demo printed no sign-in address within %d s:\n%s'
                             % (DEMO_START_SECONDS, '\n'.join(self.output)))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(STOP_SECONDS)
                raise AssertionError('the host did not stop within %d s of SIGTERM' % STOP_SECONDS)


def command(*arguments):
    """A pluginserver command on the test's data folder: its exit status and output."""
    done = subprocess.run([PLUGINSERVER, *arguments, '--data', ConsoleInBrowser.data_dir], env=host_environment(),
                          capture_output=True, text=True, timeout=COMMAND_SECONDS)
    return done.returncode, done.stdout, done.stderr


def stored_subscriptions():
    status, output, errors = command('request', 'LoadExportConfig', '{"MacAddrs": []}')
    assert status == 0, errors
    replies = json.loads(output)['replies']
    return {s['ExportConfigId']: s for s in replies[-1]['payload']['ExportConfigList']}


class ConsoleInBrowser(unittest.TestCase):
    data_dir = None
    host = None
    browser = None
    base = None

    @classmethod
    def setUpClass(cls):
        cls.data_dir = tempfile.mkdtemp(prefix='console-browser-')
        cls.addClassCleanup(shutil.rmtree, cls.data_dir, ignore_errors=True)
        cls.host = DemoHost(cls.data_dir)
        cls.addClassCleanup(cls.host.stop)
        cls.sign_in = cls.host.sign_in_address()
        cls.base = cls.sign_in.split('#')[0]
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which('chromium') or '/usr/bin/chromium'
        for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                         '--window-size=1200,1000', '--lang=en-US'):
            options.add_argument(argument)
        service = Service(shutil.which('chromedriver') or '/usr/bin/chromedriver')
        cls.browser = webdriver.Chrome(service=service, options=options)
        cls.addClassCleanup(cls.browser.quit)
        cls.browser.set_page_load_timeout(PAGE_SECONDS)
        cls.browser.set_script_timeout(PAGE_SECONDS)

    def wait(self, condition, seconds=PAGE_SECONDS, what='the page'):
        try:
            # A page drawn again meanwhile (a refused token is seen by every call under way) is looked at anew.
            return WebDriverWait(self.browser, seconds, ignored_exceptions=[StaleElementReferenceException]).until(
                condition)
        except TimeoutException:
            self.fail('%s did not come within %d s; the page shows:\n%s'
                      % (what, seconds, self.browser.find_element(By.TAG_NAME, 'body').text[:2000]))

    def wait_ready(self, section, seconds=PAGE_SECONDS):
        self.wait(lambda b: b.find_element(By.ID, 'main').get_attribute('data-ready') == section, seconds,
                  'the %s page' % section)

    def open(self, fragment, section, seconds=PAGE_SECONDS):
        # data-ready marks the page that has finished drawing; a new page starts without it.
        self.browser.execute_script("document.getElementById('main')?.removeAttribute('data-ready')")
        # The same fragment again changes nothing on a page that shows it already.
        if self.browser.current_url == self.base + fragment:
            self.browser.refresh()
        else:
            self.browser.get(self.base + fragment)
        self.wait_ready(section, seconds)

    def use_token(self, token):
        self.browser.execute_script('sessionStorage.setItem(arguments[0], arguments[1])', TOKEN_KEY, token)

    def host_time_zone(self):
        # What the host tells the console: its zone by name.
        answer = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/v1/site', {headers: {Authorization: 'Bearer ' + sessionStorage.getItem(arguments[0])}})
                .then((r) => r.json()).then((body) => done(body.timeZone || '')).catch((e) => done('failed: ' + e));""",
            TOKEN_KEY)
        self.assertTrue(answer and not answer.startswith('failed'), answer)
        return answer

    def real_token(self):
        with open(os.path.join(self.data_dir, 'api-token')) as file:
            return file.read().strip()

    def test_1_sign_in_with_one_time_address(self):
        self.browser.get(self.sign_in)
        self.wait_ready('subscriptions')
        self.assertNotIn('signin', self.browser.current_url)
        self.assertEqual(self.browser.execute_script('return sessionStorage.getItem(arguments[0])', TOKEN_KEY),
                         self.real_token())
        self.assertEqual(self.browser.get_cookies(), [])
        # The code was good once: in a tab without a token it signs in no more.
        self.browser.execute_script('sessionStorage.clear()')
        self.browser.get(self.sign_in)
        error = self.wait(ready.visibility_of_element_located((By.ID, 'signin-error')), what='the sign-in page')
        self.assertIn('used already', error.text)
        self.assertNotIn('signin', self.browser.current_url)
        # `pluginserver console` gives a new address.
        status, output, errors = command('console')
        self.assertEqual(status, 0, errors)
        address = re.search(r'(https?://\S+/#signin=\S+)', output).group(1)
        self.browser.get(address)
        self.wait_ready('subscriptions')

    def test_2_add_subscription_through_form(self):
        self.open('#/subscriptions/new', 'form')
        form = self.browser.find_element(By.CSS_SELECTOR, 'form.subscription')
        # Keyboard only: typing, Space on the switches, Enter to send.
        typed = {'ReportName': 'Front door', 'ExportConfigId': 'front-door', 'DailyReportTime': '07:15',
                 'ExportPath': '/tmp/console-reports', 'SenderName': 'Store reports',
                 'SenderMailAddr': 'reports@example.com'}
        for key, value in typed.items():
            field = form.find_element(By.ID, 'field-' + key)
            field.clear()
            field.send_keys(value)
        for area in ('area-1', 'area-2'):
            form.find_element(By.CSS_SELECTOR, 'input[name=area][value="%s"]' % area).send_keys(Keys.SPACE)
        for switch in ('WeeklyReport', 'MonthlyReport', 'SendMail'):
            form.find_element(By.ID, 'field-' + switch).send_keys(Keys.SPACE)
        Select(form.find_element(By.ID, 'field-WeeklyReportDay')).select_by_visible_text('Friday')
        Select(form.find_element(By.ID, 'field-MonthlyReportType')).select_by_value('2')
        day = form.find_element(By.ID, 'field-MonthlyReportDay')
        day.clear()
        day.send_keys('31')
        form.find_element(By.ID, 'field-ReceiverMailAddrs').send_keys('manager@example.com\nowner@example.com')
        # Readable on a phone: nothing wider than 360 px.
        self.browser.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                     {'width': 360, 'height': 740, 'deviceScaleFactor': 1, 'mobile': True})
        try:
            overflow = self.browser.execute_script('return document.documentElement.scrollWidth')
            self.assertLessEqual(overflow, 360, 'the form is wider than a 360 px screen')
        finally:
            self.browser.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
        # Each schedule in words, and the next runs of the form as it stands.
        self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, '#schedule-words li')) == 3, what='the words')
        self.preview_dues()
        if SCREENSHOTS:
            self.browser.set_window_size(1100, 2200)
            form.screenshot(os.path.join(SCREENSHOTS, 'console-subscription-form.png'))
            self.browser.set_window_size(1200, 1000)
        form.find_element(By.ID, 'field-ReportName').send_keys(Keys.ENTER)

        self.wait_ready('subscriptions')
        row = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-id="front-door"]')
        zone = self.host_time_zone()
        self.assertIn('every day at 07:17 (%s), the day before; and every Friday at 00:02 (%s), the seven days before; '
                      'and on day 31 of every month (or its last day) at 00:02 (%s), from day 31 of the month before '
                      'to the day before' % (zone, zone, zone), row.text)
        stored = stored_subscriptions()['front-door']
        self.assertEqual(stored['ReportName'], 'Front door')
        self.assertEqual(stored['ExportAreaIds'], ['area-1', 'area-2'])
        self.assertEqual((stored['DailyReportTime'], stored['WeeklyReportDay'], stored['MonthlyReportType'],
                          stored['MonthlyReportDay']), ('07:15:00', 5, 2, 31))
        self.assertEqual(stored['ReceiverMailAddrs'], ['manager@example.com', 'owner@example.com'])
        self.assertTrue(stored['SendMail'] and stored['WeeklyReport'] and stored['MonthlyReport'])

    def test_3_host_refusal_shows_at_its_field_and_stores_nothing(self):
        before = stored_subscriptions()
        self.open('#/subscriptions/new', 'form')
        form = self.browser.find_element(By.CSS_SELECTOR, 'form.subscription')
        form.find_element(By.ID, 'field-ReportName').send_keys('Clash')
        # The demo has taken this identifier; the page says so in words, naming no request.
        identifier = form.find_element(By.ID, 'field-ExportConfigId')
        identifier.clear()
        identifier.send_keys('demo-counting')
        form.find_element(By.ID, 'field-ReportName').send_keys(Keys.ENTER)
        error = self.wait(lambda b: b.find_element(By.ID, 'error-ExportConfigId').text or None,
                          what="the answer")
        self.assertEqual(error, 'The identifier is taken by another subscription: pick another.')
        field = self.browser.find_element(By.ID, 'field-ExportConfigId')
        self.assertEqual(field.get_attribute('aria-invalid'), 'true')
        self.assertIn('error-ExportConfigId', field.get_attribute('aria-describedby'))
        self.assertEqual(stored_subscriptions(), before)

    def test_4_send_now_shows_the_run_with_its_charts(self):
        self.open('#/subscriptions/edit/demo-counting', 'form')
        # The week so far: a column per day of the demo's counts.
        self.wait(ready.element_to_be_clickable((By.ID, 'send-sofar-weekly')), what='the send-now choices')
        # The request's answer as the page receives it, to see which run the link opens.
        self.browser.execute_script("""
            const original = window.fetch;
            window.sendNowAnswers = [];
            window.fetch = async (path, options) => {
                const response = await original(path, options);
                if (String(options?.body || '').includes('"SendReportNow"'))
                    window.sendNowAnswers.push(await response.clone().json());
                return response;
            };""")
        self.browser.find_element(By.ID, 'send-sofar-weekly').click()
        link = self.wait(ready.element_to_be_clickable((By.ID, 'send-now-run')), REPORT_SECONDS, 'the report')
        self.assertIn('The report is made: delivered.', self.browser.find_element(By.ID, 'send-now-result').text)
        answers = self.browser.execute_script('return window.sendNowAnswers')
        self.assertEqual(len(answers), 1, answers)
        run_id = (answers[0]['replies'][-1].get('payload') or {}).get('RunId')
        self.assertTrue(run_id, answers)
        self.assertTrue(link.get_attribute('href').endswith('#/runs/' + run_id), link.get_attribute('href'))
        self.browser.execute_script("document.getElementById('main').removeAttribute('data-ready')")
        link.click()
        self.wait_ready('run', REPORT_SECONDS)
        pictures = self.browser.find_elements(By.CSS_SELECTOR, 'img.chart')
        self.assertGreaterEqual(len(pictures), 1, 'the run shows no chart')
        for picture in pictures:
            width = self.browser.execute_script('return arguments[0].complete && arguments[0].naturalWidth', picture)
            self.assertGreater(width, 100, picture.get_attribute('alt'))
        self.assertTrue(self.browser.find_elements(By.CSS_SELECTOR, 'table.csv tbody tr'), 'no CSV file as a table')
        self.assertEqual(self.browser.find_element(By.ID, 'run-outcome').text, 'delivered')
        if SCREENSHOTS:
            height = self.browser.execute_script('return document.documentElement.scrollHeight')
            self.browser.set_window_size(1100, min(height + 40, 1700))
            time.sleep(0.5)
            self.browser.save_screenshot(os.path.join(SCREENSHOTS, 'console-run.png'))
            self.browser.set_window_size(1200, 1000)
        # The ledger lists it first.
        self.open('#/runs?subscription=demo-counting', 'runs')
        first = self.browser.find_element(By.CSS_SELECTOR, 'table.list tbody tr')
        self.assertIn('sent now by hand', first.text)

    def test_5_wrong_token_brings_back_the_sign_in_page(self):
        self.use_token('not-the-token')
        self.browser.get(self.base + '#/runs')
        self.wait(lambda b: 'refused the token' in b.find_element(By.ID, 'signin-error').text, what='the sign-in page')
        self.assertIsNone(self.browser.execute_script('return sessionStorage.getItem(arguments[0])', TOKEN_KEY))
        # Signing in with the token on the page works again.
        field = self.browser.find_element(By.ID, 'token')
        field.send_keys(self.real_token())
        field.send_keys(Keys.ENTER)
        self.wait_ready('runs')

    def test_6_markup_in_a_name_is_shown_as_text(self):
        name = '<img src=x onerror="window.injected=1;document.title=\'injected\'">'
        subscription = {'ExportConfigId': 'markup-name', 'ReportType': 0, 'ReportName': name,
                        'DailyReport': True, 'DailyReportTime': '23:59:00', 'ExportCSV': True}
        status, output, errors = command('request', 'AddReportConfig', json.dumps(subscription))
        self.assertEqual(status, 0, output + errors)
        self.use_token(self.real_token())
        for fragment, section in (('#/subscriptions', 'subscriptions'), ('#/subscriptions/edit/markup-name', 'form')):
            self.open(fragment, section)
            self.assertIn(name, self.browser.find_element(By.ID, 'main').text)
            self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, 'main img'), [])
            self.assertIsNone(self.browser.execute_script('return window.injected'))
            self.assertNotEqual(self.browser.title, 'injected')
        self.assertEqual(self.browser.find_element(By.ID, 'field-ReportName').get_attribute('value'), name)
        status, output, errors = command('runs', '--subscription', 'markup-name')
        self.assertEqual(status, 0, errors)
        self.assertNotIn('<img', output, 'a run of the subscription was started')

    def test_7_a_failed_delivery_is_sent_again_from_the_run_page(self):
        # The export folder cannot be made while a file stands in its way.
        blocker = os.path.join(self.data_dir, 'blocker')
        with open(blocker, 'w') as file:
            file.write('not a folder')
        subscription = {'ExportConfigId': 'blocked-export', 'ReportType': 0, 'ReportName': 'Blocked export',
                        'ExportFiles': True, 'ExportPath': os.path.join(blocker, 'reports'), 'ExportCSV': True}
        status, output, errors = command('request', 'AddReportConfig', json.dumps(subscription))
        self.assertEqual(status, 0, output + errors)
        command('request', 'SendReportNow', json.dumps({'ExportConfigId': 'blocked-export', 'ScheduleType': 0}))
        status, output, errors = command('runs', '--subscription', 'blocked-export')
        self.assertEqual(status, 0, errors)
        self.assertIn('failed', output)
        run_id = re.findall(r'[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}', output)[0]
        os.remove(blocker)

        self.use_token(self.real_token())
        self.open('#/runs/' + run_id, 'run')
        self.assertEqual(self.browser.find_element(By.ID, 'run-outcome').text, 'failed')
        # The system's reason, and what to do about it.
        detail = self.browser.find_element(By.CSS_SELECTOR, 'td.detail').text
        self.assertIn('cannot create the folder: not a directory', detail)
        self.assertIn('To do: a file stands where a folder should be', detail)
        self.assertIn(os.path.join(blocker, 'reports'), self.browser.find_element(By.ID, 'resend-where').text)
        self.browser.find_element(By.ID, 'resend').click()
        self.wait(lambda b: 'now delivered' in b.find_element(By.ID, 'resend-result').text, REPORT_SECONDS,
                  'the answer of the re-send')
        self.wait(lambda b: b.find_element(By.ID, 'run-outcome').text == 'delivered', what='the run as it is now')
        self.assertIn('Sent again', self.browser.find_element(By.ID, 'main').text)
        self.assertEqual(self.browser.find_elements(By.ID, 'resend'), [])
        self.assertTrue(os.listdir(os.path.join(blocker, 'reports')), 'nothing was exported')

    def preview_dues(self):
        """The due times of the form's preview of the next runs, once it shows three for the form as it stands."""
        self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, '#next-runs:not([aria-busy]) li[data-due]')) == 3,
                  what='the preview of the next runs')
        return [item.get_attribute('data-due')
                for item in self.browser.find_elements(By.CSS_SELECTOR, '#next-runs li[data-due]')]

    def test_8a_the_job_made_by_keyboard_says_what_and_when(self):
        # "A CSV and chart of yesterday's entrance counts every morning at 07:00 by mail, and a
        # weekly heatmap of the entrance on Mondays."
        self.use_token(self.real_token())
        self.open('#/subscriptions', 'subscriptions')
        zone = self.host_time_zone()
        jobs = [
            {'name': 'Entrance counts', 'id': 'entrance-counts', 'type': 'Counting',
             'typed': {'DailyReportTime': '07:00', 'SenderMailAddr': 'reports@example.com'},
             'switches': ('SendMail',), 'receivers': 'manager@example.com',
             'words': 'every day at 07:02 (%s), the day before' % zone},
            {'name': 'Entrance heatmap', 'id': 'entrance-heatmap', 'type': 'Heatmap', 'typed': {},
             'switches': ('DailyReport', 'WeeklyReport'), 'receivers': '',
             'words': 'every Monday at 00:02 (%s), the seven days before' % zone},
        ]
        for job in jobs:
            self.open('#/subscriptions/new', 'form')
            form = self.browser.find_element(By.CSS_SELECTOR, 'form.subscription')
            form.find_element(By.ID, 'field-ReportName').send_keys(job['name'])
            # The identifier follows the name, as its hint says it may be.
            self.assertEqual(form.find_element(By.ID, 'field-ExportConfigId').get_attribute('value'), job['id'])
            form.find_element(By.ID, 'field-ReportType').send_keys(job['type'])
            form.find_element(By.CSS_SELECTOR, 'input[name=area][value="area-1"]').send_keys(Keys.SPACE)
            for switch in job['switches']:
                form.find_element(By.ID, 'field-' + switch).send_keys(Keys.SPACE)
            for key, value in job['typed'].items():
                field = form.find_element(By.ID, 'field-' + key)
                field.clear()
                field.send_keys(value)
            if job['receivers']:
                form.find_element(By.ID, 'field-ReceiverMailAddrs').send_keys(job['receivers'])
            form.find_element(By.ID, 'field-ReportName').click()
            self.wait(lambda b: job['words'] in b.find_element(By.ID, 'schedule-words').text,
                      what='the words of the schedule')
            self.assertEqual(self.browser.find_element(By.ID, 'schedule-words').text, job['words'])
            previewed = self.preview_dues()
            form.find_element(By.ID, 'field-ReportName').send_keys(Keys.ENTER)
            self.wait_ready('subscriptions')

            # The host's own plan of the stored subscription.
            status, output, errors = command('next-runs', job['id'], '--count', '3')
            self.assertEqual(status, 0, errors)
            planned = sorted(re.findall(r'^[a-z-]+ +(\S+) +\S+ \.\. \S+$', output, re.M),
                             key=lambda due: datetime.fromisoformat(due))[:3]
            self.assertEqual(previewed, planned, output)
            self.open('#/subscriptions?search=' + job['id'], 'subscriptions')
            row = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-id="%s"]' % job['id'])
            self.assertIn(job['words'], row.text)
            self.assertEqual(row.find_element(By.CSS_SELECTOR, '.next-run').text.split(',')[0],
                             planned[0][:16].replace('T', ' '))
            self.assertIn('Next run (%s)' % zone, self.browser.find_element(By.ID, 'subscriptions').text)
        if SCREENSHOTS:
            self.open('#/subscriptions?search=entrance', 'subscriptions')
            self.browser.set_window_size(1300, 700)
            time.sleep(0.5)
            self.browser.save_screenshot(os.path.join(SCREENSHOTS, 'console-subscriptions.png'))
            self.browser.set_window_size(1200, 1000)

    def test_8b_the_form_shows_every_problem_at_once(self):
        self.use_token(self.real_token())
        self.open('#/subscriptions/new', 'form')
        form = self.browser.find_element(By.CSS_SELECTOR, 'form.subscription')
        identifier = form.find_element(By.ID, 'field-ExportConfigId')
        identifier.send_keys('front door')
        # Leaving the field checks it: what the hint says, letters, digits and dashes.
        identifier.send_keys(Keys.TAB)
        error = self.wait(lambda b: b.find_element(By.ID, 'error-ExportConfigId').text or None, what='the check')
        self.assertEqual(error, 'The identifier may hold only letters, digits and dashes.')
        self.assertEqual(identifier.get_attribute('aria-invalid'), 'true')
        time_field = form.find_element(By.ID, 'field-DailyReportTime')
        time_field.clear()
        time_field.send_keys('25:00')
        form.find_element(By.ID, 'field-SendMail').send_keys(Keys.SPACE)
        form.find_element(By.ID, 'field-SenderMailAddr').send_keys('not an address')
        form.find_element(By.ID, 'field-DailyReportTime').send_keys(Keys.ENTER)
        problems = {'ReportName', 'ExportConfigId', 'DailyReportTime', 'SenderMailAddr', 'ReceiverMailAddrs'}
        self.wait(lambda b: all(b.find_element(By.ID, 'error-' + key).text for key in problems), what='every problem')
        for key in problems:
            self.assertEqual(form.find_element(By.ID, 'field-' + key).get_attribute('aria-invalid'), 'true', key)
        self.assertIn('5 settings need a change', self.browser.find_element(By.CSS_SELECTOR, '.form-error').text)
        # Set right, a field's problem goes as it is typed.
        identifier.clear()
        identifier.send_keys('front-door-2')
        self.wait(lambda b: not b.find_element(By.ID, 'error-ExportConfigId').text, what='the corrected field')
        self.assertIsNone(identifier.get_attribute('aria-invalid'))
        text = self.browser.find_element(By.ID, 'main').text
        for request_name in ('AddReportConfig', 'UpdateReportConfig', 'QueryNextRuns', 'SendReportNow'):
            self.assertNotIn(request_name, text)

    def test_8c_send_now_makes_the_last_complete_period(self):
        self.use_token(self.real_token())
        self.open('#/subscriptions/edit/demo-counting', 'form')
        button = self.wait(ready.element_to_be_clickable((By.ID, 'send-last-daily')), what='the send-now choices')
        self.assertIn('The last complete day', button.text)
        button.click()
        self.wait(ready.element_to_be_clickable((By.ID, 'send-now-run')), REPORT_SECONDS, 'the report')
        said = self.browser.find_element(By.ID, 'send-now-result').text
        run_id = self.browser.find_element(By.ID, 'send-now-run').get_attribute('href').rsplit('/', 1)[-1]
        status, output, errors = command('runs', '--subscription', 'demo-counting')
        self.assertEqual(status, 0, errors)
        recorded = [line for line in output.splitlines() if run_id in line]
        self.assertEqual(len(recorded), 1, output)
        outcome = re.search(r'\b(delivered|partial|failed)\b', recorded[0]).group(1)
        # The answer names the outcome as the ledger holds it.
        self.assertTrue(said.startswith('The report is made: %s' % outcome), said)
        self.assertIn('by hand', recorded[0])

    def axe_violations(self):
        """The accessibility rules' findings on the page as it stands: 'rule: target' lines."""
        # Injected through the driver, which the page's script policy does not govern.
        self.browser.execute_script(AXE)
        found = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document, {resultTypes: ['violations']})
                .then((result) => done(result.violations.flatMap((v) => v.nodes.map((n) => v.id + ': ' + n.target.join(' ')))))
                .catch((failure) => done(['axe failed: ' + failure]));""")
        return found

    def test_8d_every_page_and_state_passes_the_accessibility_rules(self):
        self.use_token(self.real_token())
        status, output, errors = command('runs')
        self.assertEqual(status, 0, errors)
        run_ids = re.findall(r'[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}', output)
        self.assertTrue(run_ids, output)
        pages = [('#/subscriptions', 'subscriptions'), ('#/subscriptions/new', 'form'),
                 ('#/subscriptions/edit/demo-counting', 'form'), ('#/runs', 'runs'), ('#/runs/' + run_ids[0], 'run'),
                 ('#/site', 'site')]
        for fragment, section in pages:
            self.open(fragment, section)
            self.assertEqual(self.axe_violations(), [], fragment)
        # A form whose problems show, and a phone-sized screen.
        self.open('#/subscriptions/new', 'form')
        self.browser.find_element(By.ID, 'field-ExportConfigId').send_keys('no spaces please', Keys.ENTER)
        self.wait(lambda b: b.find_element(By.ID, 'error-ExportConfigId').text, what='the problems')
        self.assertEqual(self.axe_violations(), [], 'the form with its problems')
        self.browser.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                     {'width': 360, 'height': 740, 'deviceScaleFactor': 1, 'mobile': True})
        try:
            for fragment, section in pages[:1] + pages[3:]:
                self.open(fragment, section)
                self.assertEqual(self.axe_violations(), [], fragment + ' at 360 px')
        finally:
            self.browser.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
        # The sign-in page.
        self.browser.execute_script('sessionStorage.clear()')
        self.browser.get(self.base + '#/subscriptions')
        self.wait(ready.visibility_of_element_located((By.ID, 'token')), what='the sign-in page')
        self.assertEqual(self.axe_violations(), [], 'the sign-in page')
        self.use_token(self.real_token())

    def test_8e_lists_refresh_while_a_run_is_under_way(self):
        self.use_token(self.real_token())
        run_id = console_seed.add_running_run(self.data_dir, 'front-door', 'Front door')
        self.open('#/subscriptions?search=front-door', 'subscriptions')
        last_run = 'tr[data-id="front-door"] .last-run'
        self.assertIn('running', self.browser.find_element(By.CSS_SELECTOR, last_run).text)
        console_seed.end_run(self.data_dir, run_id, 'delivered')
        self.wait(lambda b: 'delivered' in b.find_element(By.CSS_SELECTOR, last_run).text, what='the list looking again')
        self.assertEqual(self.browser.find_element(By.ID, 'subscription-search').get_attribute('value'), 'front-door')

        run_id = console_seed.add_running_run(self.data_dir, 'front-door', 'Front door')
        self.open('#/runs', 'runs')
        outcome = 'tr[data-run="%s"] .outcome' % run_id
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, outcome).text, 'running')
        # The reader is at another run's link; the page looking again must not take them away from it.
        other = self.browser.find_elements(By.CSS_SELECTOR, '#runs tbody tr a')[1]
        other_href = other.get_attribute('href')
        self.browser.execute_script('arguments[0].focus()', other)
        console_seed.end_run(self.data_dir, run_id, 'partial')
        self.wait(lambda b: b.find_element(By.CSS_SELECTOR, outcome).text == 'partial', what='the runs page looking again')
        self.assertEqual(self.browser.execute_script('return document.activeElement.href'), other_href)

    def test_9_lists_stay_clear_at_a_thousand_subscriptions(self):
        subscriptions, runs = 1000, 100000
        self.use_token(self.real_token())
        base = self.base.rstrip('/')
        console_seed.add_subscriptions(base, self.real_token(), subscriptions)
        newest_subscription, newest_run = console_seed.add_runs(self.data_dir, subscriptions, runs)

        self.open('#/subscriptions', 'subscriptions', seconds=SCALE_SECONDS)
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, 'tr[data-id]')), 50)
        self.assertRegex(self.browser.find_element(By.ID, 'subscription-count').text, r'^10\d\d subscriptions$')
        search = self.browser.find_element(By.ID, 'subscription-search')
        search.send_keys(newest_subscription)
        self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, 'tr[data-id]')) == 1, what='the search')
        last = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-id="%s"] .last-run a' % newest_subscription)
        self.assertTrue(last.get_attribute('href').endswith('#/runs/' + newest_run), last.get_attribute('href'))
        # Words of the name, or of an area's name, find every store that has them.
        area_names = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/v1/site', {headers: {Authorization: 'Bearer ' + sessionStorage.getItem(arguments[0])}})
                .then((r) => r.json()).then((site) => done(Object.fromEntries(site.areas.map((a) => [a.id, a.name]))));""",
            TOKEN_KEY)
        for words, stores in (('tills', 250), ('store ' + area_names['area-2'], 333)):
            search.clear()
            search.send_keys(words)
            self.wait(lambda b: b.find_element(By.ID, 'subscription-count').text.startswith('%d of ' % stores),
                      what='the search for "%s"' % words)

        self.open('#/runs', 'runs', seconds=SCALE_SECONDS)
        count = self.browser.find_element(By.ID, 'run-count').text
        total = int(re.search(r'of (\d+)', count).group(1))
        self.assertGreaterEqual(total, runs, count)
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, '#runs tbody tr')), 50)
        first_page = self.browser.find_element(By.CSS_SELECTOR, '#runs tbody tr').get_attribute('data-run')
        self.browser.execute_script("document.getElementById('main').removeAttribute('data-ready')")
        self.browser.find_element(By.ID, 'page-next').click()
        self.wait_ready('runs', SCALE_SECONDS)
        self.assertIn('Runs 51 to 100 of %d' % total, self.browser.find_element(By.ID, 'run-count').text)
        self.assertNotEqual(self.browser.find_element(By.CSS_SELECTOR, '#runs tbody tr').get_attribute('data-run'),
                            first_page)
        # One day of the last twenty: about a twentieth of the runs.
        day = (datetime.now() - timedelta(days=10)).date().isoformat()
        self.open('#/runs?from=%s&to=%s' % (day, day), 'runs', seconds=SCALE_SECONDS)
        one_day = int(re.search(r'of (\d+)', self.browser.find_element(By.ID, 'run-count').text).group(1))
        self.assertTrue(runs / 40 < one_day < runs / 10, one_day)


def main():
    global PLUGINSERVER, SCREENSHOTS, AXE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument('--pluginserver', required=True)
    parser.add_argument('--screenshots')
    parser.add_argument('--axe', required=True, help='axe.min.js of the pinned axe-core package')
    known, rest = parser.parse_known_args()
    PLUGINSERVER = os.path.abspath(known.pluginserver)
    with open(known.axe) as file:
        AXE = file.read()
    if known.screenshots:
        SCREENSHOTS = os.path.abspath(known.screenshots)
        os.makedirs(SCREENSHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == '__main__':
    main()
