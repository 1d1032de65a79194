// One subscription's form: every key, grouped as what is reported, when, and how it is delivered.
// The page checks what it can; the host checks again, and its answer is shown at the field it names.
import { el, page, status, confirmDialog, markReady, currentView, formatTime } from './dom.js';
import { request, subscriptions, site, get, post, encode, reportTimeoutMs, hostTimeZone } from './api.js';
import { weekdays, checkSubscription, suggestIdentifier, clock, fullTime, isMailAddress, scheduleWords, scheduleSentences,
    scheduleNames, outcomeWords, folderAdvice } from './schedules.js';
import { subscriptionKeys, newSubscription, subscriptionTitle } from './subscriptionKeys.js';

const codeMeaning = {
    '-1': 'the report plug-in could not do it',
    '-8': 'the host found a value it cannot take',
    '-9': 'the host could not store the subscriptions',
    '-10': 'the subscription no longer exists',
};

// Each setting as a person calls it, for messages that name it.
export const fieldNames = {
    ExportConfigId: 'the identifier', ReportName: 'the name', ReportType: 'the report', ExportAreaIds: 'the areas',
    SendMail: 'send by mail', SenderName: 'the sender\u2019s name', SenderMailAddr: 'the sender\u2019s address',
    ReceiverMailAddrs: 'the receivers', ExportFiles: 'copy into a folder', ExportPath: 'the export folder',
    ExportChart: 'charts', ChartFormat: 'the picture format', ExportCSV: 'CSV files',
    SpecifyTimeFrame: 'only part of each day', SpecifyStartTime: 'the start of the part of the day',
    SpecifyEndTime: 'the end of the part of the day', FrequentlyReport: 'every few minutes',
    ActionFrequency: 'the minutes between runs', DailyReport: 'every day', DailyReportTime: 'the time of day',
    WeeklyReport: 'every week', WeeklyReportDay: 'the day of the week', MonthlyReport: 'every month',
    MonthlyReportType: 'the day of the month', MonthlyReportDay: 'the day of the month',
    ReportInterval: 'the minutes per table row',
};

// A labelled field with its help and its error line; the input is described by both.
function field(key, label, input, help) {
    input.id = `field-${key}`;
    input.name = key;
    const errorId = `error-${key}`;
    const helpId = help ? `help-${key}` : null;
    input.setAttribute('aria-describedby', [helpId, errorId].filter(Boolean).join(' '));
    const isToggle = input.type === 'checkbox';
    const labelNode = el('label', { for: input.id }, label);
    return el('div', { class: isToggle ? 'field toggle' : 'field', 'data-key': key },
        isToggle ? [input, labelNode] : [labelNode, input],
        help ? el('p', { id: helpId, class: 'help' }, help) : null,
        el('p', { id: errorId, class: 'field-error' }));
}

function text(value = '', attributes = {}) {
    return el('input', { type: 'text', value, autocomplete: 'off', ...attributes });
}

function number(value, min, max) {
    return el('input', { type: 'number', value, min, max, step: 1, inputmode: 'numeric' });
}

function checkbox(checked) {
    const box = el('input', { type: 'checkbox' });
    box.checked = Boolean(checked);
    return box;
}

function select(options, selected) {
    const node = el('select', {}, options.map(([value, label]) => el('option', { value }, label)));
    node.value = String(selected);
    return node;
}

// A reason in words a person uses: what the host says of a taken identifier names no request.
function personWords(key, reason) {
    if (key === 'ExportConfigId' && /exists/.test(reason))
        return 'is taken by another subscription: pick another';
    return reason.split(';')[0];
}

// Shows a reason at the field of key, naming the field; false when the form has no such field.
function showProblem(form, key, reason, focus = true) {
    const input = form.querySelector(`[name="${CSS.escape(key)}"]`);
    const error = form.querySelector(`#error-${CSS.escape(key)}`);
    if (!input || !error)
        return false;
    const name = fieldNames[key] || 'this setting';
    error.textContent = `${name.charAt(0).toUpperCase()}${name.slice(1)} ${personWords(key, reason)}.`;
    input.setAttribute('aria-invalid', 'true');
    if (focus)
        input.focus();
    return true;
}

function clearProblem(form, key) {
    const error = form.querySelector(`#error-${CSS.escape(key)}`);
    if (error)
        error.textContent = '';
    form.querySelector(`[name="${CSS.escape(key)}"]`)?.removeAttribute('aria-invalid');
}

function clearProblems(form) {
    for (const node of form.querySelectorAll('.field-error'))
        node.textContent = '';
    for (const node of form.querySelectorAll('[aria-invalid]'))
        node.removeAttribute('aria-invalid');
}

// Every problem at its field at once; the first one gets the focus.
function showProblems(form, problems) {
    clearProblems(form);
    problems.forEach((problem, index) => showProblem(form, problem.key, problem.reason, index === 0));
}

// The host's word on the export folder: a problem when it cannot write there, else null.
async function folderProblem(subscription) {
    if (!subscription.ExportFiles || !subscription.ExportPath || !subscription.ExportPath.startsWith('/'))
        return null;
    const answer = await post('/api/v1/export-folder-check', { path: subscription.ExportPath });
    return answer.writable ? null
        : { key: 'ExportPath', reason: `cannot be written by the host (${answer.reason}): ${folderAdvice(answer.reason)}` };
}

// A field is checked when the person leaves it, and again as it is corrected once found wrong.
function checkOnLeaving(form, values, taken) {
    const recheck = async (event, always) => {
        const key = event.target.closest('[data-key]')?.dataset.key;
        if (!key || (!always && event.target.getAttribute('aria-invalid') !== 'true'))
            return;
        let problem = checkSubscription(values(), taken).find((candidate) => candidate.key === key);
        if (!problem && always && (key === 'ExportPath' || key === 'ExportFiles'))
            problem = await folderProblem(values()).catch(() => null);
        if (problem)
            showProblem(form, problem.key, problem.reason, false);
        else
            clearProblem(form, key);
    };
    form.addEventListener('focusout', (event) => recheck(event, true));
    form.addEventListener('input', (event) => recheck(event, false));
}

// A new subscription's identifier follows its name until the person types one of their own.
function suggestFromName(inputs) {
    let typed = Boolean(inputs.ExportConfigId.value);
    inputs.ExportConfigId.addEventListener('input', () => { typed = Boolean(inputs.ExportConfigId.value); });
    inputs.ReportName.addEventListener('input', () => {
        if (!typed)
            inputs.ExportConfigId.value = suggestIdentifier(inputs.ReportName.value);
    });
}

// The fields of one subscription, filled with its values.
function makeInputs(s, existing) {
    const inputs = {
        ExportConfigId: text(s.ExportConfigId, { required: true, readonly: Boolean(existing), spellcheck: 'false' }),
        ReportName: text(s.ReportName, { required: true }),
        ReportType: select([[0, 'Counting: CSV files and charts of people counts'], [1, 'Heatmap: a snapshot per heatmap camera']], s.ReportType),
        FrequentlyReport: checkbox(s.FrequentlyReport),
        ActionFrequency: number(s.ActionFrequency, 1),
        DailyReport: checkbox(s.DailyReport),
        DailyReportTime: text(clock(s.DailyReportTime), { inputmode: 'numeric', placeholder: 'hh:mm' }),
        WeeklyReport: checkbox(s.WeeklyReport),
        WeeklyReportDay: select(weekdays.map((day, index) => [index + 1, day]), s.WeeklyReportDay >= 1 && s.WeeklyReportDay <= 7 ? s.WeeklyReportDay : 1),
        MonthlyReport: checkbox(s.MonthlyReport),
        MonthlyReportType: select([[0, 'on the 1st (calendar month)'], [2, 'on a day of the month']], s.MonthlyReportType === 2 ? 2 : 0),
        MonthlyReportDay: number(s.MonthlyReportDay, 1, 31),
        SpecifyTimeFrame: checkbox(s.SpecifyTimeFrame),
        SpecifyStartTime: text(clock(s.SpecifyStartTime) || '08:00', { inputmode: 'numeric', placeholder: 'hh:mm' }),
        SpecifyEndTime: text(clock(s.SpecifyEndTime) || '20:00', { inputmode: 'numeric', placeholder: 'hh:mm' }),
        ReportInterval: number(s.ReportInterval, 1),
        ExportCSV: checkbox(s.ExportCSV),
        ExportChart: checkbox(s.ExportChart),
        ChartFormat: select([[1, 'PNG'], [0, 'JPEG']], s.ChartFormat === 0 ? 0 : 1),
        ExportFiles: checkbox(s.ExportFiles),
        ExportPath: text(s.ExportPath, { spellcheck: 'false', placeholder: '/srv/reports' }),
        SendMail: checkbox(s.SendMail),
        SenderName: text(s.SenderName),
        SenderMailAddr: text(s.SenderMailAddr, { type: 'email', spellcheck: 'false' }),
        ReceiverMailAddrs: el('textarea', { rows: 3, spellcheck: 'false' }),
    };
    inputs.ReceiverMailAddrs.value = (s.ReceiverMailAddrs || []).join('\n');
    return inputs;
}

// The areas, picked from the site's; none picked means all of them. The boxes come with the area
// each stands for.
function areaPicker(s, siteAnswer) {
    const picked = new Set(s.ExportAreaIds || []);
    const areaBoxes = (siteAnswer.areas || []).map((area) => {
        const box = el('input', { type: 'checkbox', id: `area-${area.id}`, value: area.id, name: 'area' });
        box.checked = picked.has(area.id);
        return [box, area];
    });
    // Areas the subscription names that the site no longer has stay picked, and show.
    for (const unknown of picked) {
        if (!areaBoxes.some(([, area]) => area.id === unknown)) {
            const box = el('input', { type: 'checkbox', id: `area-${unknown}`, value: unknown, name: 'area' });
            box.checked = true;
            areaBoxes.push([box, { id: unknown, name: `${unknown} (not in the site)`, station: '' }]);
        }
    }
    const areas = el('fieldset', { class: 'field areas', 'data-key': 'ExportAreaIds', 'aria-describedby': 'help-ExportAreaIds error-ExportAreaIds' },
        el('legend', {}, 'Areas'),
        el('input', { type: 'hidden', name: 'ExportAreaIds', id: 'field-ExportAreaIds', tabindex: -1 }),
        areaBoxes.map(([box, area]) => el('div', { class: 'toggle' }, box,
            el('label', { for: box.id }, area.name, area.ownStation === false ? ` (station ${area.station})` : ''))),
        el('p', { id: 'help-ExportAreaIds', class: 'help' }, 'None picked: every area of the site.'),
        el('p', { id: 'error-ExportAreaIds', class: 'field-error' }));
    return { areas, areaBoxes };
}

// Fields shown side by side, each given as [key, label, help].
function pair(inputs, ...fields) {
    return el('div', { class: 'pair' }, fields.map(([key, label, help]) => field(key, label, inputs[key], help)));
}

// The form's three groups (what is reported, when, how it is delivered) and its actions.
function layout(inputs, areas, existing, general, saveButton, onTestMail, summary) {
    return el('form', { class: 'subscription', novalidate: true },
        el('fieldset', { class: 'group' }, el('legend', {}, 'What'),
            field('ReportName', 'Name', inputs.ReportName, 'Shown in mail subjects; also the name of the export folder.'),
            field('ExportConfigId', 'Identifier', inputs.ExportConfigId,
                existing ? 'The identifier cannot change.' : 'Letters, digits and dashes; it cannot change later.'),
            field('ReportType', 'Report', inputs.ReportType),
            areas),
        el('fieldset', { class: 'group' }, el('legend', {}, 'When'),
            pair(inputs, ['DailyReport', 'Every day'], ['DailyReportTime', 'at (hh:mm)', 'The report starts 2 minutes later, when the last counts are in.']),
            pair(inputs, ['WeeklyReport', 'Every week'], ['WeeklyReportDay', 'on']),
            pair(inputs, ['MonthlyReport', 'Every month'], ['MonthlyReportType', 'when'],
                ['MonthlyReportDay', 'day of the month', 'Past the month\u2019s last day: on its last day.']),
            pair(inputs, ['FrequentlyReport', 'Every few minutes, the day so far'], ['ActionFrequency', 'every (minutes)']),
            pair(inputs, ['SpecifyTimeFrame', 'Only part of each day'], ['SpecifyStartTime', 'from (hh:mm)'],
                ['SpecifyEndTime', 'to (hh:mm)', 'May cross midnight.']),
            field('ReportInterval', 'Minutes per row in the tables of a day', inputs.ReportInterval),
            summary),
        el('fieldset', { class: 'group' }, el('legend', {}, 'How'),
            pair(inputs, ['ExportCSV', 'CSV files'], ['ExportChart', 'Charts'],
                ['ChartFormat', 'Picture format', 'Of charts and heatmap snapshots.']),
            pair(inputs, ['ExportFiles', 'Copy into an export folder'],
                ['ExportPath', 'under the folder', 'An absolute path; empty: the host\u2019s default.']),
            field('SendMail', 'Send by mail', inputs.SendMail),
            field('SenderName', 'Sender\u2019s name', inputs.SenderName),
            field('SenderMailAddr', 'Sender\u2019s address', inputs.SenderMailAddr, 'Also gets a notice when a run fails.'),
            field('ReceiverMailAddrs', 'Receivers', inputs.ReceiverMailAddrs, 'One address per line.')),
        general,
        el('div', { class: 'actions' },
            saveButton,
            el('button', { type: 'button', id: 'test-mail', onclick: onTestMail }, 'Send a test mail'),
            el('a', { href: '#/subscriptions' }, 'Cancel')),
        el('p', { id: 'test-mail-result', class: 'result', role: 'status' }));
}

// Settings that depend on a switch are off with it.
function followSwitches(form, inputs) {
    const follow = () => {
        for (const { key, switchedBy } of subscriptionKeys)
            if (switchedBy)
                inputs[key].disabled = !inputs[switchedBy].checked;
        if (inputs.MonthlyReport.checked)
            inputs.MonthlyReportDay.disabled = inputs.MonthlyReportType.value !== '2';
        // A heatmap report makes neither CSV files nor charts, only snapshots.
        const heatmap = inputs.ReportType.value === '1';
        inputs.ExportCSV.disabled = heatmap;
        inputs.ExportChart.disabled = heatmap;
        inputs.ReportInterval.disabled = heatmap;
        if (heatmap)
            inputs.ChartFormat.disabled = false;
    };
    form.addEventListener('change', follow);
    follow();
}

// The subscription the form holds, each value in the form the host takes.
function readValues(inputs, areaBoxes) {
    const read = {
        text: (input) => input.value.trim(),
        number: (input) => Number(input.value),
        toggle: (input) => input.checked,
        time: (input) => fullTime(input.value),
        addresses: (input) => input.value.split(/[\s,;]+/).filter(Boolean),
        areas: () => areaBoxes.filter(([box]) => box.checked).map(([, area]) => area.id),
    };
    return Object.fromEntries(subscriptionKeys.map(({ key, kind }) => [key, read[kind](inputs[key])]));
}

// Saves through the host; its refusal of one value is shown at that value's field.
function saveOnSubmit(form, values, existing, general, saveButton, taken, timeZone) {
    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        clearProblems(form);
        general.textContent = '';
        const subscription = values();
        const problems = checkSubscription(subscription, taken);
        if (!problems.some((problem) => problem.key === 'ExportPath')) {
            const folder = await folderProblem(subscription).catch(() => null);
            if (folder)
                problems.push(folder);
        }
        if (problems.length) {
            showProblems(form, problems);
            general.textContent = problems.length === 1 ? 'Not saved: one setting needs a change.'
                : `Not saved: ${problems.length} settings need a change.`;
            return;
        }
        saveButton.disabled = true;
        try {
            const name = existing ? 'UpdateReportConfig' : 'AddReportConfig';
            const reply = await request(name, subscription);
            if (reply.code === '0') {
                status(`Saved \u201c${subscription.ReportName}\u201d: ${scheduleWords(subscription, timeZone)}.`);
                location.hash = '#/subscriptions';
                return;
            }
            const invalidKey = reply.payload?.invalidKey;
            const reason = reply.payload?.reason;
            if (reply.code === '-8' && invalidKey && reason && showProblem(form, invalidKey, reason))
                return;
            general.textContent = `Not saved: ${reason || codeMeaning[reply.code] || `the host answered code ${reply.code}`}.`;
        } catch (failure) {
            general.textContent = `Not saved: ${failure.message}.`;
        } finally {
            saveButton.disabled = false;
        }
    });
}

async function sendTestMail(form, subscription) {
    const result = document.getElementById('test-mail-result');
    clearProblems(form);
    if (!isMailAddress(subscription.SenderMailAddr)) {
        showProblem(form, 'SenderMailAddr', 'a test mail needs the sender\u2019s mail address');
        return;
    }
    if (!subscription.ReceiverMailAddrs.length || !subscription.ReceiverMailAddrs.every(isMailAddress)) {
        showProblem(form, 'ReceiverMailAddrs', 'a test mail needs receivers, each a mail address');
        return;
    }
    const group = [];
    if (subscription.ExportCSV)
        group.push({ ExportType: 'ExportCSV' });
    if (subscription.ExportChart)
        group.push({ ExportType: 'ExportChart', ChartFormat: subscription.ChartFormat });
    result.textContent = 'Sending a test mail\u2026';
    try {
        const reply = await request('SendTestEmail', {
            ExportConfigId: subscription.ExportConfigId, ReportName: subscription.ReportName,
            SenderName: subscription.SenderName, SenderMailAddr: subscription.SenderMailAddr,
            ReceiverMailAddrs: subscription.ReceiverMailAddrs, DailyReportTime: subscription.DailyReportTime,
            ReportTypeGroup: group,
        }, { timeoutMs: reportTimeoutMs });
        result.textContent = reply.code === '0'
            ? `The test mail went to ${subscription.ReceiverMailAddrs.join(', ')}.`
            : `The test mail was not sent: ${reply.name || codeMeaning[reply.code] || `code ${reply.code}`}. The runs list shows the mail server\u2019s answer.`;
    } catch (failure) {
        result.textContent = `The test mail was not sent: ${failure.message}.`;
    }
}

// The keys that decide when the runs come and what they report: all the host needs for the next runs.
const whenKeys = ['ReportType', 'SpecifyTimeFrame', 'SpecifyStartTime', 'SpecifyEndTime', 'FrequentlyReport',
    'ActionFrequency', 'DailyReport', 'DailyReportTime', 'WeeklyReport', 'WeeklyReportDay', 'MonthlyReport',
    'MonthlyReportType', 'MonthlyReportDay', 'ReportInterval'];

// A run's data window in words; the end day is left out when it is the start day.
export function windowText(startIso, endIso) {
    const start = formatTime(startIso);
    const end = formatTime(endIso);
    return start.slice(0, 10) === end.slice(0, 10) ? `${start} to ${end.slice(11)}` : `${start} to ${end}`;
}

// The first runs of all schedules together, soonest first.
function soonest(schedules, count) {
    const runs = (schedules || []).flatMap((schedule) =>
        (schedule.Runs || []).map((run) => ({ ...run, schedule: schedule.Schedule })));
    runs.sort((a, b) => Date.parse(a.Due) - Date.parse(b.Due));
    return runs.slice(0, count);
}

// What the form's schedules do, in words, and their next three runs as the host works them out
// for the form as it stands (one request after each pause in the typing, not one per key).
function scheduleSummary(values, timeZone) {
    const words = el('ul', { id: 'schedule-words' });
    const next = el('ol', { id: 'next-runs' });
    const note = el('p', { id: 'next-runs-note', class: 'help' });
    const node = el('section', { class: 'summary', 'aria-labelledby': 'summary-title', 'aria-live': 'polite' },
        el('h2', { id: 'summary-title' }, 'What each report covers and when it comes'),
        words, el('h3', {}, `The next three runs${timeZone ? ` (${timeZone})` : ''}`), next, note);
    let asked = 0;
    let timer = null;
    const describe = (subscription) => {
        const sentences = scheduleSentences(subscription, timeZone);
        words.replaceChildren(...(sentences.length ? sentences : ['No schedule: the report comes only when sent by hand.'])
            .map((sentence) => el('li', {}, sentence)));
    };
    const ask = async () => {
        const mine = ++asked;
        next.setAttribute('aria-busy', 'true');
        const subscription = values();
        describe(subscription);
        const params = Object.fromEntries(whenKeys.map((key) => [key, subscription[key]]));
        try {
            const reply = await request('QueryNextRuns', { Subscription: params, Count: 3 });
            if (mine !== asked)
                return;
            if (reply.code !== '0') {
                next.replaceChildren();
                note.textContent = reply.payload?.reason
                    ? `No next runs yet: ${fieldNames[reply.payload.invalidKey] || 'a setting'} ${reply.payload.reason}.`
                    : 'The host cannot work out the next runs of these settings.';
                return;
            }
            const runs = soonest(reply.payload?.Schedules, 3);
            next.replaceChildren(...runs.map((run) => el('li', { 'data-due': run.Due, 'data-schedule': run.schedule },
                `${formatTime(run.Due)}: ${scheduleNames[run.schedule] || run.schedule}, the data of ${windowText(run.WindowStart, run.WindowEnd)}`)));
            note.textContent = runs.length ? '' : 'No run is scheduled.';
        } catch (failure) {
            if (mine === asked)
                note.textContent = `The next runs are not known: ${failure.message}.`;
        } finally {
            if (mine === asked && !timer)
                next.removeAttribute('aria-busy');
        }
    };
    // The words follow each key at once; the host is asked once the typing pauses.
    const later = () => {
        describe(values());
        // Busy until the answer for the settings as they now stand is in.
        next.setAttribute('aria-busy', 'true');
        clearTimeout(timer);
        timer = setTimeout(() => { timer = null; ask(); }, 400);
    };
    return { node, ask, later };
}

export async function showSubscriptionForm(id) {
    const view = currentView();
    page(id ? 'Subscription' : 'Add a subscription', el('p', {}, 'Loading\u2026'));
    const [list, siteAnswer, timeZone] = await Promise.all([
        subscriptions(),
        site().catch(() => ({ areas: [] })),
        hostTimeZone(),
    ]);
    if (view !== currentView())
        return;
    const existing = id ? list.find((subscription) => subscription.ExportConfigId === id) : null;
    if (id && !existing) {
        page('Subscription', el('p', {}, 'There is no subscription ', el('code', {}, id), '.'),
            el('p', {}, el('a', { href: '#/subscriptions' }, 'Back to the subscriptions')));
        return;
    }
    const s = existing || newSubscription();

    const inputs = makeInputs(s, existing);
    const { areas, areaBoxes } = areaPicker(s, siteAnswer);
    const values = () => readValues(inputs, areaBoxes);
    const general = el('p', { class: 'field-error form-error', role: 'alert' });
    const saveButton = el('button', { type: 'submit' }, existing ? 'Save the changes' : 'Add the subscription');
    const summary = scheduleSummary(values, timeZone);
    const form = layout(inputs, areas, existing, general, saveButton, () => sendTestMail(form, values()), summary.node);
    followSwitches(form, inputs);
    form.addEventListener('input', summary.later);
    form.addEventListener('change', summary.later);
    summary.ask();
    // The identifiers of the others: a new one may not take them.
    const taken = new Set(existing ? [] : list.map((subscription) => subscription.ExportConfigId));
    saveOnSubmit(form, values, existing, general, saveButton, taken, timeZone);
    checkOnLeaving(form, values, taken);
    if (!existing)
        suggestFromName(inputs);

    const parts = [form];
    if (existing)
        parts.push(sendNowSection(existing, timeZone), deleteSection(existing));
    page(existing ? `Subscription \u201c${subscriptionTitle(existing)}\u201d` : 'Add a subscription', ...parts);
    markReady('form');
}

const periodNames = { daily: 'day', weekly: 'week', monthly: 'month' };
const soFarNames = { daily: 'today so far', weekly: 'this week so far', monthly: 'this month so far' };
// The request that makes a schedule's period so far counts its kind: 0 day, 1 week, 2 month.
const soFarKinds = { daily: 0, 'every-minutes': 0, weekly: 1, monthly: 2 };

// Send now: for each of the subscription's own schedules the last period whose data are all in
// (what its mail holds) and the period so far; and any past period by its date. The answer names
// the outcome as the run ledger recorded it.
function sendNowSection(subscription, timeZone) {
    const id = subscription.ExportConfigId;
    const result = el('p', { id: 'send-now-result', class: 'result', role: 'status' });
    const choices = el('div', { class: 'send-now-choices' }, el('p', {}, 'Loading\u2026'));
    const section = el('section', { class: 'panel', 'aria-labelledby': 'send-now-title' },
        el('h2', { id: 'send-now-title' }, 'Send now'),
        el('p', { class: 'help' }, `Makes a report at once and delivers it as the subscription says. Times are the host\u2019s${timeZone ? ` (${timeZone})` : ''}.`),
        choices, result);
    const run = async (button, make) => {
        for (const other of section.querySelectorAll('button'))
            other.disabled = true;
        result.replaceChildren('Making the report\u2026');
        try {
            const made = await make();
            result.replaceChildren(`The report is made: ${outcomeWords(made)}. `,
                el('a', { href: `#/runs/${encode(made.id)}`, id: 'send-now-run' }, 'Open the run'));
        } catch (failure) {
            result.replaceChildren(`The report was not made: ${failure.message}.`);
        } finally {
            for (const other of section.querySelectorAll('button'))
                other.disabled = false;
        }
    };
    const pastWindow = (schedule, date) =>
        post(`/api/v1/subscriptions/${encode(id)}/runs`, { schedule, date }, { timeoutMs: reportTimeoutMs });
    const soFar = async (kind) => {
        const reply = await request('SendReportNow', { ExportConfigId: id, ScheduleType: kind }, { timeoutMs: reportTimeoutMs });
        // The run this request made, not the subscription's newest: a scheduled run may have ended since.
        const runId = reply.payload?.RunId;
        if (!runId)
            throw new Error(reply.code === '0' ? 'the host keeps no record of it' : codeMeaning[reply.code] || `the host answered code ${reply.code}`);
        return get(`/api/v1/runs/${encode(runId)}`);
    };
    const button = (buttonId, label, make) => {
        const node = el('button', { type: 'button', id: buttonId }, label);
        node.addEventListener('click', () => run(node, make));
        return node;
    };

    get(`/api/v1/subscriptions/${encode(id)}/next-runs?count=1`).then((answer) => {
        const schedules = answer.Schedules || [];
        const rows = [];
        const soFarDone = new Set();
        for (const schedule of schedules) {
            const name = schedule.Schedule;
            const kind = soFarKinds[name];
            const buttons = [];
            if (schedule.Last)
                buttons.push(button(`send-last-${name}`,
                    `The last complete ${periodNames[name]}: ${windowText(schedule.Last.WindowStart, schedule.Last.WindowEnd)}`,
                    () => pastWindow(name, schedule.Last.Date)));
            if (kind !== undefined && !soFarDone.has(kind)) {
                soFarDone.add(kind);
                buttons.push(button(`send-sofar-${name}`, `${soFarNames[name] || soFarNames.daily}`.replace(/^./, (c) => c.toUpperCase()),
                    () => soFar(kind)));
            }
            if (buttons.length)
                rows.push(el('div', { class: 'send-now-row' }, el('h3', {}, scheduleNames[name] || name), el('div', { class: 'actions' }, buttons)));
        }
        const pastSchedules = schedules.map((schedule) => schedule.Schedule).filter((name) => periodNames[name]);
        if (pastSchedules.length) {
            const which = select(pastSchedules.map((name) => [name, `the ${periodNames[name]} of ${scheduleNames[name]}`]), pastSchedules[0]);
            which.id = 'send-past-schedule';
            const date = el('input', { type: 'date', id: 'send-past-date', required: true });
            date.max = new Date().toISOString().slice(0, 10);
            rows.push(el('div', { class: 'send-now-row' }, el('h3', {}, 'A past period'),
                el('div', { class: 'pair' },
                    el('div', { class: 'field' }, el('label', { for: which.id }, 'Period'), which),
                    el('div', { class: 'field' }, el('label', { for: date.id }, 'holding the day'), date)),
                el('div', { class: 'actions' }, button('send-past', 'Send that period', () => {
                    if (!date.value)
                        return Promise.reject(new Error('pick a day first'));
                    return pastWindow(which.value, date.value);
                }))));
        }
        choices.replaceChildren(...(rows.length ? rows : [el('p', {}, 'The subscription has no schedule to send.')]));
    }).catch((failure) => {
        choices.replaceChildren(el('p', { class: 'field-error' }, `The choices are not known: ${failure.message}.`));
    });
    return section;
}

function deleteSection(subscription) {
    const id = subscription.ExportConfigId;
    const name = subscriptionTitle(subscription);
    const result = el('p', { class: 'result', role: 'status' });
    const remove = async (scheduleType, what, question) => {
        if (!await confirmDialog(question, 'Delete'))
            return;
        try {
            const reply = await request('DeleteReportConfig', { ExportConfigId: id, ScheduleType: scheduleType });
            if (reply.code !== '0') {
                result.textContent = `Not deleted: ${codeMeaning[reply.code] || `code ${reply.code}`}.`;
                return;
            }
            status(`Deleted ${what} of \u201c${name}\u201d.`);
            location.hash = '#/subscriptions';
        } catch (failure) {
            result.textContent = `Not deleted: ${failure.message}.`;
        }
    };
    const buttons = [];
    if (subscription.DailyReport || subscription.FrequentlyReport)
        buttons.push(el('button', { type: 'button', onclick: () => remove(0, 'the daily schedules',
            `Delete the daily and every-N-minutes schedules of \u201c${name}\u201d? Without a schedule left, the subscription goes.`) },
        'Stop the daily reports'));
    if (subscription.WeeklyReport)
        buttons.push(el('button', { type: 'button', onclick: () => remove(1, 'the weekly schedule',
            `Delete the weekly schedule of \u201c${name}\u201d? Without a schedule left, the subscription goes.`) },
        'Stop the weekly report'));
    if (subscription.MonthlyReport)
        buttons.push(el('button', { type: 'button', onclick: () => remove(2, 'the monthly schedule',
            `Delete the monthly schedule of \u201c${name}\u201d? Without a schedule left, the subscription goes.`) },
        'Stop the monthly report'));
    buttons.push(el('button', { type: 'button', class: 'danger', id: 'delete-subscription', onclick: () => remove(3, 'the subscription',
        `Delete the subscription \u201c${name}\u201d with all its schedules? Its kept runs stay.`) },
    'Delete the subscription'));
    return el('section', { class: 'panel', 'aria-labelledby': 'delete-title' },
        el('h2', { id: 'delete-title' }, 'Delete'),
        el('div', { class: 'actions' }, buttons), result);
}
