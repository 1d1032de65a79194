// The subscriptions: a table of all of them, searched by name or area, sorted and shown a page at a
// time, with their schedules in words, when each runs next and how its last run went. The host
// gives the whole list, next and last runs included, in one answer.
import { el, page, formatTime, markReady, labelCells, currentView, redrawKeepingPlace } from './dom.js';
import { get, site, encode } from './api.js';
import { scheduleWords, reportTypeWords, scheduleNames } from './schedules.js';
import { subscriptionTitle } from './subscriptionKeys.js';

const pageSize = 50;
// While a run is under way the list looks again this often; the reader's search, sort, page and
// scroll position stay as they are.
const refreshMs = 5000;

const sorts = {
    name: (a, b) => subscriptionTitle(a).localeCompare(subscriptionTitle(b)),
    next: (a, b) => (Date.parse(a.nextRun?.due) || Infinity) - (Date.parse(b.nextRun?.due) || Infinity),
    last: (a, b) => (Date.parse(b.lastRun?.started) || 0) - (Date.parse(a.lastRun?.started) || 0),
};

function areaWords(subscription, areaNames) {
    const ids = subscription.ExportAreaIds || [];
    return ids.length ? ids.map((id) => areaNames.get(id) || id).join(', ') : 'all areas';
}

function row(subscription, areaNames, timeZone) {
    const id = subscription.ExportConfigId;
    const next = subscription.nextRun;
    const last = subscription.lastRun;
    return el('tr', { 'data-id': id },
        el('th', { scope: 'row' }, el('a', { href: `#/subscriptions/edit/${encode(id)}` }, subscriptionTitle(subscription))),
        el('td', {}, reportTypeWords(subscription.ReportType)),
        el('td', {}, areaWords(subscription, areaNames)),
        el('td', {}, scheduleWords(subscription, timeZone)),
        el('td', { class: 'next-run' }, next ? `${formatTime(next.due)}, ${scheduleNames[next.schedule] || next.schedule}` : 'none'),
        el('td', { class: 'last-run' }, last
            ? el('a', { href: `#/runs/${encode(last.id)}`, class: `outcome ${last.outcome}` },
                `${last.outcome}, ${formatTime(last.started)}`)
            : 'none yet'),
        el('td', {}, el('a', { href: `#/runs?subscription=${encode(id)}`, 'aria-label': `Runs of ${subscriptionTitle(subscription)}` }, 'Runs')));
}

export async function showSubscriptions(query = new URLSearchParams()) {
    const view = currentView();
    const search = el('input', { type: 'search', id: 'subscription-search', value: query.get('search') || '', autocomplete: 'off' });
    const sort = el('select', { id: 'subscription-sort' },
        el('option', { value: 'name' }, 'name'), el('option', { value: 'next' }, 'next run, soonest first'),
        el('option', { value: 'last' }, 'last run, newest first'));
    sort.value = sorts[query.get('sort')] ? query.get('sort') : 'name';
    let pageNumber = Math.max(1, Number.parseInt(query.get('page'), 10) || 1);
    const headingRow = el('tr', {});
    const table = el('table', { class: 'list cards', id: 'subscriptions' },
        el('caption', { class: 'visually-hidden' }, 'Subscriptions'), el('thead', {}, headingRow));
    const body = el('tbody', {}, el('tr', {}, el('td', { colspan: 7 }, 'Loading\u2026')));
    table.append(body);
    const count = el('p', { id: 'subscription-count', role: 'status' });
    const pager = el('nav', { class: 'pager', 'aria-label': 'Pages of subscriptions' });
    page('Subscriptions',
        el('p', { class: 'actions' }, el('a', { class: 'button', href: '#/subscriptions/new' }, 'Add a subscription')),
        el('form', { class: 'filters', role: 'search', onsubmit: (event) => event.preventDefault() },
            el('div', { class: 'field' }, el('label', { for: search.id }, 'Search by name or area'), search),
            el('div', { class: 'field' }, el('label', { for: sort.id }, 'Sort by'), sort)),
        count, el('div', { class: 'scroll' }, table), pager);

    let list = [];
    let timeZone = '';
    let areaNames = new Map();
    // The reader's choices go into the address, so a reload or the back button keeps them.
    const remember = () => {
        const next = new URLSearchParams();
        if (search.value.trim())
            next.set('search', search.value.trim());
        if (sort.value !== 'name')
            next.set('sort', sort.value);
        if (pageNumber > 1)
            next.set('page', String(pageNumber));
        history.replaceState(null, '', `#/subscriptions${next.toString() ? `?${next}` : ''}`);
    };
    const draw = () => {
        const words = search.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
        const shown = list.filter((subscription) => {
            const text = `${subscriptionTitle(subscription)} ${subscription.ExportConfigId} ${areaWords(subscription, areaNames)}`.toLowerCase();
            return words.every((word) => text.includes(word));
        });
        shown.sort(sorts[sort.value]);
        const pages = Math.max(1, Math.ceil(shown.length / pageSize));
        pageNumber = Math.min(pageNumber, pages);
        const first = (pageNumber - 1) * pageSize;
        const zone = timeZone ? ` (${timeZone})` : '';
        headingRow.replaceChildren(...['Name', 'Type', 'Areas', 'What and when', `Next run${zone}`, `Last run${zone}`, 'Runs']
            .map((title) => el('th', { scope: 'col' }, title)));
        body.replaceChildren(...shown.slice(first, first + pageSize).map((subscription) => row(subscription, areaNames, timeZone)));
        if (!shown.length)
            body.append(el('tr', {}, el('td', { colspan: 7 }, list.length ? 'No subscription matches the search.' : 'No subscription yet.')));
        count.textContent = shown.length === list.length
            ? `${list.length} subscription${list.length === 1 ? '' : 's'}`
            : `${shown.length} of ${list.length} subscriptions match`;
        const go = (number, label, id) => el('button', { type: 'button', class: 'link', id, disabled: number < 1 || number > pages,
            onclick: () => { pageNumber = number; remember(); draw(); } }, label);
        pager.replaceChildren(...(pages > 1 ? [go(pageNumber - 1, 'Previous page', 'page-previous'),
            el('span', { 'aria-current': 'page' }, ` Page ${pageNumber} of ${pages} `), go(pageNumber + 1, 'Next page', 'page-next')] : []));
        labelCells(table);
    };
    search.addEventListener('input', () => { pageNumber = 1; remember(); draw(); });
    sort.addEventListener('change', () => { pageNumber = 1; remember(); draw(); });

    const load = async () => {
        const [answer, siteAnswer] = await Promise.all([get('/api/v1/subscriptions'), site().catch(() => ({ areas: [] }))]);
        list = answer.subscriptions || [];
        timeZone = answer.timeZone || '';
        areaNames = new Map((siteAnswer.areas || []).map((area) => [area.id, area.name]));
    };
    await load();
    if (view !== currentView())
        return;
    draw();
    markReady('subscriptions');
    const refresh = async () => {
        if (view !== currentView())
            return;
        if (list.some((subscription) => subscription.lastRun?.outcome === 'running' || subscription.lastRun?.outcome === 'queued')
            || list.some((subscription) => Date.parse(subscription.nextRun?.due) <= Date.now())) {
            try {
                await load();
                if (view === currentView())
                    redrawKeepingPlace(body, 'id', draw);
            } catch {
                // The next look may succeed; the page keeps what it shows.
            }
        }
        if (view === currentView())
            setTimeout(refresh, refreshMs);
    };
    setTimeout(refresh, refreshMs);
}
