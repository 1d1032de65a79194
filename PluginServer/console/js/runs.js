// The run ledger: every report run newest first, and one run whole with its kept files.
import { el, append, page, formatTime, formatSize, markReady, labelCells, currentView, redrawKeepingPlace } from './dom.js';
import { get, post, subscriptions, encode, reportTimeoutMs, hostTimeZone } from './api.js';
import { triggerWords, folderAdvice } from './schedules.js';

// The states the runs page filters by; a run in any other state the ledger gives shows with its
// own word.
const outcomes = ['delivered', 'partial', 'failed', 'queued', 'running', 'interrupted', 'missed'];
const runsPerPage = 50;
// While a run is under way the page looks again this often, without moving the reader's place.
const refreshMs = 5000;

function windowWords(run) {
    return run.windowStart ? `${formatTime(run.windowStart)} to ${formatTime(run.windowEnd)}` : 'no data period';
}

function runRow(run) {
    const title = run.subscriptionName || run.subscriptionId;
    return el('tr', { 'data-run': run.id },
        el('td', {}, el('a', { href: `#/runs/${encode(run.id)}`, 'aria-label': `Run of ${title}, started ${formatTime(run.started)}` }, formatTime(run.started))),
        el('td', {}, title),
        el('td', {}, triggerWords(run.trigger)),
        el('td', {}, windowWords(run)),
        el('td', {}, el('span', { class: `outcome ${run.outcome}` }, run.outcome)),
        el('td', {}, String((run.files || []).length)));
}

// A day picked in the filter as the host's local midnight, for the ledger's ISO times.
function dayStart(day, nextDay = false) {
    const [year, month, date] = day.split('-').map(Number);
    const local = new Date(year, month - 1, date + (nextDay ? 1 : 0));
    const pad = (n) => String(n).padStart(2, '0');
    return `${local.getFullYear()}-${pad(local.getMonth() + 1)}-${pad(local.getDate())}T00:00:00`;
}

export async function showRuns(query) {
    const view = currentView();
    const subscriptionFilter = query.get('subscription') || '';
    const outcomeFilter = query.get('outcome') || '';
    const fromFilter = query.get('from') || '';
    const toFilter = query.get('to') || '';
    const pageNumber = Math.max(1, Number.parseInt(query.get('page'), 10) || 1);
    const subscriptionSelect = el('select', { id: 'filter-subscription', name: 'subscription' },
        el('option', { value: '' }, 'all'));
    const outcomeSelect = el('select', { id: 'filter-outcome', name: 'outcome' },
        el('option', { value: '' }, 'all'), outcomes.map((outcome) => el('option', { value: outcome }, outcome)));
    outcomeSelect.value = outcomeFilter;
    const fromInput = el('input', { type: 'date', id: 'filter-from', name: 'from', value: fromFilter });
    const toInput = el('input', { type: 'date', id: 'filter-to', name: 'to', value: toFilter });
    const filters = el('form', { class: 'filters' },
        el('div', { class: 'field' }, el('label', { for: subscriptionSelect.id }, 'Subscription'), subscriptionSelect),
        el('div', { class: 'field' }, el('label', { for: outcomeSelect.id }, 'Outcome'), outcomeSelect),
        el('div', { class: 'field' }, el('label', { for: fromInput.id }, 'Started from'), fromInput),
        el('div', { class: 'field' }, el('label', { for: toInput.id }, 'to (the whole day)'), toInput),
        el('button', { type: 'submit' }, 'Show'));
    const address = (number) => {
        const next = new URLSearchParams();
        if (subscriptionSelect.value)
            next.set('subscription', subscriptionSelect.value);
        if (outcomeSelect.value)
            next.set('outcome', outcomeSelect.value);
        if (fromInput.value)
            next.set('from', fromInput.value);
        if (toInput.value)
            next.set('to', toInput.value);
        if (number > 1)
            next.set('page', String(number));
        return `#/runs${next.toString() ? `?${next}` : ''}`;
    };
    filters.addEventListener('submit', (event) => {
        event.preventDefault();
        location.hash = address(1);
    });
    const body = el('tbody', {}, el('tr', {}, el('td', { colspan: 6 }, 'Loading\u2026')));
    const headingRow = el('tr', {});
    const table = el('table', { class: 'list cards', id: 'runs' },
        el('caption', { class: 'visually-hidden' }, 'Report runs, newest first'), el('thead', {}, headingRow), body);
    const count = el('p', { id: 'run-count', role: 'status' });
    const pager = el('nav', { class: 'pager', 'aria-label': 'Pages of runs' });
    page('Runs', filters, count, el('div', { class: 'scroll' }, table), pager);

    const path = new URLSearchParams({ limit: String(runsPerPage), offset: String((pageNumber - 1) * runsPerPage) });
    if (subscriptionFilter)
        path.set('subscription', subscriptionFilter);
    if (outcomeFilter)
        path.set('outcome', outcomeFilter);
    if (fromFilter)
        path.set('since', dayStart(fromFilter));
    if (toFilter)
        path.set('before', dayStart(toFilter, true));
    const [answer, list, timeZone] = await Promise.all([get(`/api/v1/runs?${path}`), subscriptions().catch(() => []), hostTimeZone()]);
    if (view !== currentView())
        return;
    const ids = new Set();
    for (const subscription of list) {
        ids.add(subscription.ExportConfigId);
        subscriptionSelect.append(el('option', { value: subscription.ExportConfigId }, subscription.ReportName || subscription.ExportConfigId));
    }
    if (subscriptionFilter && !ids.has(subscriptionFilter))
        subscriptionSelect.append(el('option', { value: subscriptionFilter }, subscriptionFilter));
    subscriptionSelect.value = subscriptionFilter;
    const zone = timeZone ? ` (${timeZone})` : '';
    headingRow.replaceChildren(...[`Started${zone}`, 'Subscription', 'Started by', 'Data period', 'Outcome', 'Files']
        .map((title) => el('th', { scope: 'col' }, title)));

    const draw = (current) => {
        const runs = current.runs || [];
        const total = current.total ?? runs.length;
        body.replaceChildren(...runs.map(runRow));
        if (!runs.length)
            body.append(el('tr', {}, el('td', { colspan: 6 }, 'No run recorded.')));
        const first = (pageNumber - 1) * runsPerPage;
        count.textContent = runs.length
            ? `Runs ${first + 1} to ${first + runs.length} of ${total}, newest first`
            : `${total} run${total === 1 ? '' : 's'}`;
        const pages = Math.max(1, Math.ceil(total / runsPerPage));
        const go = (number, label, id) => (number < 1 || number > pages
            ? el('span', { class: 'disabled', id }, label)
            : el('a', { href: address(number), id }, label));
        pager.replaceChildren(...(pages > 1 ? [go(pageNumber - 1, 'Newer runs', 'page-previous'),
            el('span', {}, ` Page ${pageNumber} of ${pages} `), go(pageNumber + 1, 'Older runs', 'page-next')] : []));
        labelCells(table);
    };
    draw(answer);
    markReady('runs');
    // Only the first page changes as runs start and end; it is looked at again while one is under way.
    const refresh = async (shown) => {
        if (view !== currentView())
            return;
        let current = shown;
        if (pageNumber === 1 && (shown.runs || []).some((run) => run.outcome === 'running' || run.outcome === 'queued')) {
            try {
                current = await get(`/api/v1/runs?${path}`);
                if (view === currentView())
                    redrawKeepingPlace(body, 'run', () => draw(current));
            } catch {
                current = shown;
            }
        }
        if (view === currentView())
            setTimeout(() => refresh(current), refreshMs);
    };
    setTimeout(() => refresh(answer), refreshMs);
}

// A kept file, fetched with the token (a plain link could not carry it).
async function fileBlob(run, name) {
    return get(`/api/v1/runs/${encode(run.id)}/files/${encode(name)}`, { blob: true });
}

function downloadButton(run, file) {
    return el('button', { type: 'button', class: 'small', onclick: async (event) => {
        const button = event.currentTarget;
        button.disabled = true;
        try {
            const url = URL.createObjectURL(await fileBlob(run, file.name));
            const link = el('a', { href: url, download: file.name });
            document.body.append(link);
            link.click();
            link.remove();
            setTimeout(() => URL.revokeObjectURL(url), 60000);
        } catch (failure) {
            button.after(el('span', { class: 'field-error' }, ` ${failure.message}`));
        } finally {
            button.disabled = false;
        }
    }, 'aria-label': `Download ${file.name}` }, 'Download');
}

// Comma-separated values, quoted fields with doubled quotes, as the report's CSV files are written.
function parseCsv(textContent) {
    const rows = [];
    let row = [];
    let cell = '';
    let quoted = false;
    for (let i = 0; i < textContent.length; ++i) {
        const c = textContent[i];
        if (quoted) {
            if (c === '"' && textContent[i + 1] === '"') {
                cell += '"';
                ++i;
            } else if (c === '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c === '"') {
            quoted = true;
        } else if (c === ',') {
            row.push(cell);
            cell = '';
        } else if (c === '\n' || c === '\r') {
            if (c === '\r' && textContent[i + 1] === '\n')
                ++i;
            row.push(cell);
            rows.push(row);
            row = [];
            cell = '';
        } else {
            cell += c;
        }
    }
    if (cell || row.length) {
        row.push(cell);
        rows.push(row);
    }
    return rows;
}

const shownCsvRows = 200;

async function fileView(run, file) {
    const lower = file.name.toLowerCase();
    const figure = el('figure', { class: 'kept-file' });
    const caption = el('figcaption', {}, `${file.name} (${formatSize(file.size)}) `, downloadButton(run, file));
    try {
        if (/\.(png|jpe?g)$/.test(lower)) {
            const url = URL.createObjectURL(await fileBlob(run, file.name));
            const picture = el('img', { src: url, alt: file.name, class: 'chart' });
            figure.append(picture, caption);
        } else if (lower.endsWith('.csv')) {
            const rows = parseCsv(await (await fileBlob(run, file.name)).text());
            const [head = [], ...rest] = rows;
            const table = el('table', { class: 'csv' },
                el('caption', { class: 'visually-hidden' }, file.name),
                el('thead', {}, el('tr', {}, head.map((cell, index) => el('th', { scope: 'col' },
                    cell || el('span', { class: 'visually-hidden' }, `Column ${index + 1}`))))),
                el('tbody', {}, rest.slice(0, shownCsvRows).map((cells) => el('tr', {}, cells.map((cell) => el('td', {}, cell))))));
            // append() of the page's own helper: the DOM's would show a left-out line as "null".
            // A wide table scrolls on a narrow screen: keyboard users reach it with Tab and scroll it.
            append(figure, [el('div', { class: 'scroll', tabindex: 0, role: 'region', 'aria-label': `${file.name}, as a table` }, table),
                rest.length > shownCsvRows ? el('p', { class: 'help' }, `The first ${shownCsvRows} of ${rest.length} rows.`) : null,
                caption]);
        } else {
            figure.append(caption);
        }
    } catch (failure) {
        figure.append(caption, el('p', { class: 'field-error' }, `Not shown: ${failure.message}`));
    }
    return figure;
}

// Each target as it stands now: its result in the latest attempt that tried it (the first
// delivery, then each re-send in turn).
function currentTargets(run) {
    const key = (target) => `${target.kind}\n${target.target}\n${target.file || ''}`;
    const now = new Map((run.targets || []).map((target) => [key(target), target]));
    for (const resend of run.resends || []) {
        for (const target of resend.targets || []) now.set(key(target), target);
    }
    return [...now.values()];
}

function facts(run, timeZone) {
    const targets = currentTargets(run);
    const made = targets.filter((target) => target.ok).length;
    return [
        el('dl', { class: 'facts' },
            el('dt', {}, 'Subscription'), el('dd', {}, el('a', { href: `#/subscriptions/edit/${encode(run.subscriptionId)}` }, run.subscriptionName || run.subscriptionId)),
            el('dt', {}, 'Started by'), el('dd', {}, triggerWords(run.trigger)),
            el('dt', {}, 'Data period'), el('dd', {}, `${windowWords(run)}${timeZone ? ` (${timeZone})` : ''}`),
            el('dt', {}, 'Ran'), el('dd', {}, `${formatTime(run.started)} \u2026 ${run.ended ? formatTime(run.ended) : run.outcome === 'queued' ? 'waiting for its turn' : 'still running'}`),
            el('dt', {}, 'Outcome'), el('dd', {}, el('span', { class: `outcome ${run.outcome}`, id: 'run-outcome' }, run.outcome)),
            el('dt', {}, 'Deliveries'), el('dd', {}, `${made} of ${targets.length} made`)),
        (run.missing || []).length
            ? el('section', {}, el('h2', {}, 'Not made'), el('ul', { class: 'missing' }, run.missing.map((what) => el('li', {}, what))))
            : null,
    ];
}

// A target's detail; a failed export also says what to do about it.
function detailWords(target) {
    if (target.ok || target.kind === 'mail' || !target.detail)
        return target.detail || '';
    const reason = target.detail.split(': ').pop();
    return `${target.detail}. To do: ${folderAdvice(reason)}, then send again.`;
}

function deliveries(run, resendArea) {
    const targets = currentTargets(run);
    return [
        el('section', {}, el('h2', {}, 'Deliveries'),
            targets.length ? el('div', { class: 'scroll' }, labelCells(el('table', { class: 'list cards' },
                el('thead', {}, el('tr', {}, ['To', 'File', 'Result', 'Detail'].map((title) => el('th', { scope: 'col' }, title)))),
                el('tbody', {}, targets.map((target) => el('tr', {},
                    el('td', {}, target.kind === 'mail' ? `mail to ${target.target}` : `folder ${target.target}`),
                    el('td', {}, target.file || ''),
                    el('td', {}, el('span', { class: `outcome ${target.ok ? 'delivered' : 'failed'}` }, target.ok ? 'delivered' : 'failed')),
                    el('td', { class: 'detail' }, detailWords(target)))))))) : el('p', {}, 'Nothing was delivered.'),
            resendArea),
        (run.resends || []).length
            ? el('section', {}, el('h2', {}, 'Sent again'), el('ul', {}, run.resends.map((resend) => {
                const took = (resend.targets || []).filter((target) => target.ok).length;
                return el('li', {}, `${formatTime(resend.at)}: ${took} of ${(resend.targets || []).length} delivered`);
            })))
            : null,
        (run.notices || []).length
            ? el('section', {}, el('h2', {}, 'Failure notices'), el('ul', {}, run.notices.map((notice) =>
                el('li', {}, `${formatTime(notice.at)} to ${notice.address}: ${notice.status}${notice.detail ? ` (${notice.detail})` : ''}`))))
            : null,
    ];
}

// Send again goes where the run went: its folder and receivers, as they were then.
function resendWhere(failed) {
    const folders = [...new Set(failed.filter((t) => t.kind !== 'mail').map((t) => t.target))];
    const receivers = [...new Set(failed.filter((t) => t.kind === 'mail').map((t) => t.target))];
    const parts = [];
    if (folders.length)
        parts.push(`the run\u2019s folder ${folders.join(', ')}`);
    if (receivers.length)
        parts.push(`the run\u2019s receivers ${receivers.join(', ')}`);
    return `Sending again delivers to ${parts.join(' and ')}.`;
}

// What the subscription says now that the run's targets do not: a changed subscription does not
// change where this run is sent again.
function changedSince(failed, subscription) {
    const folders = failed.filter((t) => t.kind !== 'mail').map((t) => t.target);
    const receivers = failed.filter((t) => t.kind === 'mail').map((t) => t.target);
    const notes = [];
    const folderNow = subscription.ExportPath;
    if (folders.length && folderNow && !folders.some((folder) => folder.startsWith(folderNow)))
        notes.push(`the export folder ${folderNow}`);
    const newReceivers = (subscription.ReceiverMailAddrs || []).filter((address) => !receivers.includes(address));
    if (receivers.length && newReceivers.length)
        notes.push(`the receivers ${newReceivers.join(', ')}`);
    return notes.length ? `The subscription now names ${notes.join(' and ')}; its next runs go there, this one does not.` : '';
}

export async function showRun(id) {
    const view = currentView();
    page('Run', el('p', {}, 'Loading\u2026'));
    const [run, timeZone] = await Promise.all([get(`/api/v1/runs/${encode(id)}`), hostTimeZone()]);
    if (view !== currentView())
        return;
    const resendArea = el('div', { class: 'resend' });
    const failedTargets = currentTargets(run).filter((target) => !target.ok);
    if (failedTargets.length && (run.outcome === 'failed' || run.outcome === 'partial')) {
        const result = el('p', { class: 'result', role: 'status', id: 'resend-result' });
        const button = el('button', { type: 'button', id: 'resend' }, `Send again to the ${failedTargets.length} failed target${failedTargets.length > 1 ? 's' : ''}`);
        button.addEventListener('click', async () => {
            button.disabled = true;
            result.textContent = 'Sending again\u2026';
            try {
                const after = await post(`/api/v1/runs/${encode(run.id)}/resend`, {}, { timeoutMs: reportTimeoutMs });
                const stillFailed = currentTargets(after).filter((target) => !target.ok).length;
                result.textContent = `Sent again: the run is now ${after.outcome}${stillFailed ? `, ${stillFailed} target(s) still failed` : ''}.`;
                setTimeout(() => showRun(run.id), 1500);
            } catch (failure) {
                result.textContent = `Not sent again: ${failure.message}.`;
            } finally {
                button.disabled = false;
            }
        });
        resendArea.append(el('p', { class: 'help', id: 'resend-where' }, resendWhere(failedTargets)), button, result);
        subscriptions().then((list) => {
            const now = list.find((subscription) => subscription.ExportConfigId === run.subscriptionId);
            const note = now && changedSince(failedTargets, now);
            if (note && view === currentView())
                document.getElementById('resend-where')?.append(` ${note}`);
        }).catch(() => {});
    }
    const files = run.files || [];
    const filesSection = el('section', {}, el('h2', {}, 'Files'),
        files.length ? null : el('p', {}, 'No file is kept.'));
    // The deliveries always stand in one place, before the files, whatever the run's outcome.
    page(`Run of \u201c${run.subscriptionName || run.subscriptionId}\u201d`, ...facts(run, timeZone),
        ...deliveries(run, resendArea), filesSection,
        el('p', {}, el('a', { href: `#/runs?subscription=${encode(run.subscriptionId)}` }, 'Every run of this subscription')));
    // Pictures first, then the tables, each as it arrives.
    const ordered = [...files].sort((a, b) => Number(/\.csv$/i.test(a.name)) - Number(/\.csv$/i.test(b.name)));
    const views = await Promise.all(ordered.map((file) => fileView(run, file)));
    if (view !== currentView())
        return;
    filesSection.append(...views);
    markReady('run');
}
