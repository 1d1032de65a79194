// The site: its areas with their cameras and owning station, and the other stations with
// whether the relay reaches them now.
import { el, page, markReady, labelCells, currentView } from './dom.js';
import { site } from './api.js';

export async function showSite() {
    const view = currentView();
    page('Site', el('p', {}, 'Asking the other stations\u2026'));
    const answer = await site(true);
    if (view !== currentView())
        return;
    page(`Site of station \u201c${answer.station}\u201d`,
        el('section', {}, el('h2', {}, 'Areas'), areasPart(answer.areas || [])),
        el('section', {}, el('h2', {}, 'Other stations'), stationsPart(answer.stations || [])));
    markReady('site');
}

function areasPart(areas) {
    const cameraList = (area) => el('ul', { class: 'plain' }, (area.cameras || []).map((camera) =>
        el('li', {}, camera.name, camera.heatmap ? ' \u2013 heatmap' : '', el('span', { class: 'id' }, ` ${camera.id}`))));
    const rows = areas.map((area) => el('tr', {},
        el('th', { scope: 'row' }, area.name, el('span', { class: 'id' }, ` ${area.id}`)),
        el('td', {}, area.ownStation ? `${area.station} (this station)` : area.station),
        el('td', {}, cameraList(area))));
    return el('div', { class: 'scroll' }, labelCells(el('table', { class: 'list cards' },
        el('thead', {}, el('tr', {}, ['Area', 'Station', 'Cameras'].map((title) => el('th', { scope: 'col' }, title)))),
        el('tbody', {}, rows))));
}

function stationsPart(stations) {
    if (!stations.length)
        return el('p', {}, 'This station reports on its own areas only.');
    const rows = stations.map((station) => el('tr', {},
        el('th', { scope: 'row' }, station.name),
        el('td', {}, `${station.host}:${station.relayPort}`),
        el('td', {}, el('span', { class: `outcome ${station.reachable ? 'delivered' : 'failed'}` },
            station.reachable ? 'reached' : 'not reached')),
        el('td', { class: 'detail' }, station.detail)));
    return el('div', { class: 'scroll' }, labelCells(el('table', { class: 'list cards' },
        el('thead', {}, el('tr', {}, ['Station', 'Address', 'Relay', 'Detail'].map((title) => el('th', { scope: 'col' }, title)))),
        el('tbody', {}, rows))));
}
