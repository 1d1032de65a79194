// One subscription's form: every key, grouped as what is reported, when, and how it is delivered.
// The page checks what it can; the host checks again, and its answer is shown at the field it names.
import { el, page, status, confirmDialog, markReady, currentView } from './dom.js';
import { request, subscriptions, site, get, encode, reportTimeoutMs } from './api.js';
import { weekdays, checkSubscription, clock, fullTime, isMailAddress, scheduleWords } from './schedules.js';
import { subscriptionKeys, newSubscription, subscriptionTitle } from './subscriptionKeys.js';

const codeMeaning = {
    '-1': 'the report plug-in could not do it',
    '-8': 'the host found a value it cannot take',
    '-9': 'the host could not store the subscriptions',
    '-10': 'the subscription no longer exists',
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

// Shows the host's (or the page's) reason at the field of key; false when the form has no such field.
function showProblem(form, key, reason) {
    const input = form.querySelector(`[name="${CSS.escape(key)}"]`);
    const error = form.querySelector(`#error-${CSS.escape(key)}`);
    if (!input || !error)
        return false;
    error.textContent = reason;
    input.setAttribute('aria-invalid', 'true');
    input.focus();
    return true;
}

function clearProblems(form) {
    for (const node of form.querySelectorAll('.field-error'))
        node.textContent = '';
    for (const node of form.querySelectorAll('[aria-invalid]'))
        node.removeAttribute('aria-invalid');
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
function layout(inputs, areas, existing, general, saveButton, onTestMail) {
    return el('form', { class: 'subscription', novalidate: true },
        el('fieldset', { class: 'group' }, el('legend', {}, 'What'),
            field('ReportName', 'Name', inputs.ReportName, 'Shown in mail subjects; also the name of the export folder.'),
            field('ExportConfigId', 'Identifier', inputs.ExportConfigId,
                existing ? 'The identifier cannot change.' : 'Letters, digits and dashes; it cannot change later.'),
            field('ReportType', 'Report', inputs.ReportType),
            areas),
        el('fieldset', { class: 'group' }, el('legend', {}, 'When'),
            pair(inputs, ['DailyReport', 'Daily'], ['DailyReportTime', 'at (hh:mm)', 'The report starts 2 minutes later.']),
            pair(inputs, ['WeeklyReport', 'Weekly, the past week'], ['WeeklyReportDay', 'on']),
            pair(inputs, ['MonthlyReport', 'Monthly, the past month'], ['MonthlyReportType', 'when'],
                ['MonthlyReportDay', 'day of the month', 'Past the month\u2019s last day: on its last day.']),
            pair(inputs, ['FrequentlyReport', 'The day so far, every'], ['ActionFrequency', 'minutes']),
            pair(inputs, ['SpecifyTimeFrame', 'Only part of each day'], ['SpecifyStartTime', 'from (hh:mm)'],
                ['SpecifyEndTime', 'to (hh:mm)', 'May cross midnight.']),
            field('ReportInterval', 'Time slice of one-day reports, minutes', inputs.ReportInterval)),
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
function saveOnSubmit(form, values, existing, general, saveButton) {
    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        clearProblems(form);
        general.textContent = '';
        const subscription = values();
        const problem = checkSubscription(subscription);
        if (problem) {
            showProblem(form, problem.key, problem.reason);
            return;
        }
        saveButton.disabled = true;
        try {
            const name = existing ? 'UpdateReportConfig' : 'AddReportConfig';
            const reply = await request(name, subscription);
            if (reply.code === '0') {
                status(`Saved \u201c${subscription.ReportName}\u201d: ${scheduleWords(subscription)}.`);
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

export async function showSubscriptionForm(id) {
    const view = currentView();
    page(id ? 'Subscription' : 'Add a subscription', el('p', {}, 'Loading\u2026'));
    const [list, siteAnswer] = await Promise.all([
        id ? subscriptions() : Promise.resolve([]),
        site().catch(() => ({ areas: [] })),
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
    const form = layout(inputs, areas, existing, general, saveButton, () => sendTestMail(form, values()));
    followSwitches(form, inputs);
    saveOnSubmit(form, values, existing, general, saveButton);

    const parts = [form];
    if (existing)
        parts.push(sendNowSection(existing), deleteSection(existing));
    page(existing ? `Subscription \u201c${subscriptionTitle(existing)}\u201d` : 'Add a subscription', ...parts);
    markReady('form');
}

function sendNowSection(subscription) {
    const kind = select([[0, 'today so far (daily)'], [1, 'the week so far (weekly)'], [2, 'the month so far (monthly)']], 0);
    kind.id = 'send-now-kind';
    const button = el('button', { type: 'button', id: 'send-now' }, 'Send now');
    const result = el('p', { id: 'send-now-result', class: 'result', role: 'status' });
    button.addEventListener('click', async () => {
        button.disabled = true;
        result.replaceChildren('Making the report\u2026');
        try {
            const reply = await request('SendReportNow',
                { ExportConfigId: subscription.ExportConfigId, ScheduleType: Number(kind.value) },
                { timeoutMs: reportTimeoutMs });
            // The run this request made, not the subscription's newest: a scheduled run may have ended since.
            const runId = reply.payload?.RunId;
            const run = runId ? await get(`/api/v1/runs/${encode(runId)}`) : null;
            result.replaceChildren(reply.code === '0' ? 'The report went out. ' : `The report failed (code ${reply.code}). `,
                run ? el('a', { href: `#/runs/${encode(run.id)}`, id: 'send-now-run' }, `Open the run (${run.outcome})`) : '');
        } catch (failure) {
            result.replaceChildren(`The report was not made: ${failure.message}.`);
        } finally {
            button.disabled = false;
        }
    });
    return el('section', { class: 'panel', 'aria-labelledby': 'send-now-title' },
        el('h2', { id: 'send-now-title' }, 'Send now'),
        el('div', { class: 'field' }, el('label', { for: kind.id }, 'Report'), kind),
        el('div', { class: 'actions' }, button), result);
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
        'Delete the daily schedules'));
    if (subscription.WeeklyReport)
        buttons.push(el('button', { type: 'button', onclick: () => remove(1, 'the weekly schedule',
            `Delete the weekly schedule of \u201c${name}\u201d? Without a schedule left, the subscription goes.`) },
        'Delete the weekly schedule'));
    if (subscription.MonthlyReport)
        buttons.push(el('button', { type: 'button', onclick: () => remove(2, 'the monthly schedule',
            `Delete the monthly schedule of \u201c${name}\u201d? Without a schedule left, the subscription goes.`) },
        'Delete the monthly schedule'));
    buttons.push(el('button', { type: 'button', class: 'danger', id: 'delete-subscription', onclick: () => remove(3, 'the subscription',
        `Delete the subscription \u201c${name}\u201d with all its schedules? Its kept runs stay.`) },
    'Delete the subscription'));
    return el('section', { class: 'panel', 'aria-labelledby': 'delete-title' },
        el('h2', { id: 'delete-title' }, 'Delete'),
        el('div', { class: 'actions' }, buttons), result);
}
