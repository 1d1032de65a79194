// The run ledger: every report run newest first, and one run whole with its kept files.
import { el, page, formatTime, formatSize, markReady, labelCells, currentView } from './dom.js';
import { get, post, subscriptions, encode, reportTimeoutMs } from './api.js';

const outcomes = ['delivered', 'partial', 'failed', 'running', 'interrupted'];

function windowWords(run) {
    return run.windowStart ? `${formatTime(run.windowStart)} \u2026 ${formatTime(run.windowEnd)}` : 'no data window';
}

export async function showRuns(query) {
    const view = currentView();
    const subscriptionFilter = query.get('subscription') || '';
    const outcomeFilter = query.get('outcome') || '';
    const subscriptionSelect = el('select', { id: 'filter-subscription', name: 'subscription' },
        el('option', { value: '' }, 'all'));
    const outcomeSelect = el('select', { id: 'filter-outcome', name: 'outcome' },
        el('option', { value: '' }, 'all'), outcomes.map((outcome) => el('option', { value: outcome }, outcome)));
    outcomeSelect.value = outcomeFilter;
    const filters = el('form', { class: 'filters' },
        el('div', { class: 'field' }, el('label', { for: subscriptionSelect.id }, 'Subscription'), subscriptionSelect),
        el('div', { class: 'field' }, el('label', { for: outcomeSelect.id }, 'Outcome'), outcomeSelect),
        el('button', { type: 'submit' }, 'Show'));
    filters.addEventListener('submit', (event) => {
        event.preventDefault();
        const next = new URLSearchParams();
        if (subscriptionSelect.value)
            next.set('subscription', subscriptionSelect.value);
        if (outcomeSelect.value)
            next.set('outcome', outcomeSelect.value);
        location.hash = `#/runs${next.toString() ? `?${next}` : ''}`;
    });
    const body = el('tbody', {}, el('tr', {}, el('td', { colspan: 6 }, 'Loading\u2026')));
    const table = el('table', { class: 'list cards' },
        el('caption', { class: 'visually-hidden' }, 'Report runs, newest first'),
        el('thead', {}, el('tr', {}, ['Started', 'Subscription', 'Started by', 'Data window', 'Outcome', 'Files']
            .map((title) => el('th', { scope: 'col' }, title)))),
        body);
    page('Runs', filters, el('div', { class: 'scroll' }, table));

    const path = new URLSearchParams({ limit: '200' });
    if (subscriptionFilter)
        path.set('subscription', subscriptionFilter);
    if (outcomeFilter)
        path.set('outcome', outcomeFilter);
    const [answer, list] = await Promise.all([get(`/api/v1/runs?${path}`), subscriptions().catch(() => [])]);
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

    body.replaceChildren();
    const runs = answer.runs || [];
    if (!runs.length)
        body.append(el('tr', {}, el('td', { colspan: 6 }, 'No run recorded.')));
    for (const run of runs)
        body.append(el('tr', {},
            el('td', {}, el('a', { href: `#/runs/${encode(run.id)}` }, formatTime(run.started))),
            el('td', {}, run.subscriptionName || run.subscriptionId),
            el('td', {}, run.trigger),
            el('td', {}, windowWords(run)),
            el('td', {}, el('span', { class: `outcome ${run.outcome}` }, run.outcome)),
            el('td', {}, String((run.files || []).length))));
    labelCells(table);
    markReady('runs');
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
                el('thead', {}, el('tr', {}, head.map((cell) => el('th', { scope: 'col' }, cell)))),
                el('tbody', {}, rest.slice(0, shownCsvRows).map((cells) => el('tr', {}, cells.map((cell) => el('td', {}, cell))))));
            figure.append(el('div', { class: 'scroll' }, table),
                rest.length > shownCsvRows ? el('p', { class: 'help' }, `The first ${shownCsvRows} of ${rest.length} rows.`) : null,
                caption);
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

function facts(run) {
    const targets = currentTargets(run);
    const made = targets.filter((target) => target.ok).length;
    return [
        el('dl', { class: 'facts' },
            el('dt', {}, 'Subscription'), el('dd', {}, el('a', { href: `#/subscriptions/edit/${encode(run.subscriptionId)}` }, run.subscriptionName || run.subscriptionId)),
            el('dt', {}, 'Started by'), el('dd', {}, run.trigger),
            el('dt', {}, 'Data window'), el('dd', {}, windowWords(run)),
            el('dt', {}, 'Ran'), el('dd', {}, `${formatTime(run.started)} \u2026 ${run.ended ? formatTime(run.ended) : 'still running'}`),
            el('dt', {}, 'Outcome'), el('dd', {}, el('span', { class: `outcome ${run.outcome}`, id: 'run-outcome' }, run.outcome)),
            el('dt', {}, 'Deliveries'), el('dd', {}, `${made} of ${targets.length} made`)),
        (run.missing || []).length
            ? el('section', {}, el('h2', {}, 'Not made'), el('ul', { class: 'missing' }, run.missing.map((what) => el('li', {}, what))))
            : null,
    ];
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
                    el('td', { class: 'detail' }, target.detail || ''))))))) : el('p', {}, 'Nothing was delivered.'),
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

export async function showRun(id) {
    const view = currentView();
    page('Run', el('p', {}, 'Loading\u2026'));
    const run = await get(`/api/v1/runs/${encode(id)}`);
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
        resendArea.append(button, result);
    }
    const files = run.files || [];
    const filesSection = el('section', {}, el('h2', {}, 'Files'),
        files.length ? null : el('p', {}, 'No file is kept.'));
    // What failed comes first; a run that delivered everything shows its files first.
    const failedFirst = failedTargets.length > 0;
    page(`Run of \u201c${run.subscriptionName || run.subscriptionId}\u201d`, ...facts(run),
        ...(failedFirst ? [...deliveries(run, resendArea), filesSection] : [filesSection, ...deliveries(run, resendArea)]),
        el('p', {}, el('a', { href: `#/runs?subscription=${encode(run.subscriptionId)}` }, 'Every run of this subscription')));
    // Pictures first, then the tables, each as it arrives.
    const ordered = [...files].sort((a, b) => Number(/\.csv$/i.test(a.name)) - Number(/\.csv$/i.test(b.name)));
    const views = await Promise.all(ordered.map((file) => fileView(run, file)));
    if (view !== currentView())
        return;
    filesSection.append(...views);
    markReady('run');
}
