// The subscriptions: a table of all of them, with their schedules in words, when each runs next
// and how its last run went.
import { el, page, formatTime, markReady, labelCells, currentView } from './dom.js';
import { get, subscriptions, site, encode } from './api.js';
import { scheduleWords, reportTypeWords } from './schedules.js';
import { subscriptionTitle } from './subscriptionKeys.js';

// Next runs are asked for a few at a time once the table shows, so a long list appears at once.
const nextRunsAtOnce = 4;

function nextRunCell(cell, id) {
    return async () => {
        try {
            const answer = await get(`/api/v1/subscriptions/${encode(id)}/next-runs?count=1`);
            const due = (answer.Schedules || []).flatMap((schedule) =>
                (schedule.Runs || []).map((run) => ({ due: run.Due, schedule: schedule.Schedule })));
            due.sort((a, b) => Date.parse(a.due) - Date.parse(b.due));
            cell.textContent = due.length ? `${formatTime(due[0].due)} (${due[0].schedule})` : 'never';
        } catch (failure) {
            cell.textContent = 'unknown';
            cell.title = failure.message;
        }
    };
}

async function runQueue(jobs, atOnce) {
    const workers = Array.from({ length: atOnce }, async () => {
        while (jobs.length)
            await jobs.shift()();
    });
    await Promise.all(workers);
}

export async function showSubscriptions() {
    const view = currentView();
    const table = el('table', { class: 'list cards' },
        el('caption', { class: 'visually-hidden' }, 'Subscriptions'),
        el('thead', {}, el('tr', {},
            ['Name', 'Type', 'Areas', 'Schedules', 'Next run', 'Last run', ''].map((title) => el('th', { scope: 'col' }, title)))));
    const body = el('tbody', {}, el('tr', {}, el('td', { colspan: 7 }, 'Loading\u2026')));
    table.append(body);
    page('Subscriptions',
        el('p', { class: 'actions' }, el('a', { class: 'button', href: '#/subscriptions/new' }, 'Add a subscription')),
        el('div', { class: 'scroll' }, table));

    // The newest runs tell each subscription's last one.
    const [list, runs] = await Promise.all([
        subscriptions(),
        get('/api/v1/runs?limit=1000').then((answer) => answer.runs || []).catch(() => []),
    ]);
    if (view !== currentView())
        return;
    const lastRun = new Map();
    for (const run of runs)
        if (!lastRun.has(run.subscriptionId) && run.trigger !== 'test-mail')
            lastRun.set(run.subscriptionId, run);

    body.replaceChildren();
    if (!list.length)
        body.append(el('tr', {}, el('td', { colspan: 7 }, 'No subscription yet.')));
    const areaCells = [];
    const nextRuns = [];
    list.sort((a, b) => String(a.ReportName).localeCompare(String(b.ReportName)));
    for (const subscription of list) {
        const id = subscription.ExportConfigId;
        const areasCell = el('td', {}, (subscription.ExportAreaIds || []).join(', ') || 'all areas');
        areaCells.push([areasCell, subscription.ExportAreaIds || []]);
        const nextCell = el('td', { class: 'next-run' }, '\u2026');
        nextRuns.push(nextRunCell(nextCell, id));
        const last = lastRun.get(id);
        const lastCell = el('td', {}, last
            ? el('a', { href: `#/runs/${encode(last.id)}`, class: `outcome ${last.outcome}` },
                `${last.outcome}, ${formatTime(last.started)}`)
            : 'none kept');
        body.append(el('tr', { 'data-id': id },
            el('th', { scope: 'row' }, el('a', { href: `#/subscriptions/edit/${encode(id)}` }, subscriptionTitle(subscription))),
            el('td', {}, reportTypeWords(subscription.ReportType)),
            areasCell,
            el('td', {}, scheduleWords(subscription)),
            nextCell,
            lastCell,
            el('td', {}, el('a', { href: `#/runs?subscription=${encode(id)}` }, 'Runs'))));
    }
    labelCells(table);
    markReady('subscriptions');

    site().then((answer) => {
        const names = new Map((answer.areas || []).map((area) => [area.id, area.name]));
        for (const [cell, ids] of areaCells)
            if (ids.length)
                cell.textContent = ids.map((id) => names.get(id) || id).join(', ');
    }).catch(() => {});
    await runQueue(nextRuns, nextRunsAtOnce);
}
