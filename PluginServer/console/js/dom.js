// Building page content. Text always goes in as text (textContent), never as markup, so a name
// such as "<img src=x onerror=...>" shows as those characters and runs nothing.

// el('p', {class: 'note'}, 'text', child, ...): attributes are set with setAttribute; a function
// given as on<event> becomes a listener; null and false children are skipped.
export function el(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
        if (value === null || value === undefined || value === false)
            continue;
        if (name.startsWith('on') && typeof value === 'function')
            node.addEventListener(name.slice(2), value);
        else if (value === true)
            node.setAttribute(name, '');
        else
            node.setAttribute(name, String(value));
    }
    append(node, children);
    return node;
}

export function append(node, children) {
    for (const child of children.flat()) {
        if (child === null || child === undefined || child === false)
            continue;
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
}

export function clear(node) {
    node.replaceChildren();
    return node;
}

// The main area, emptied, with a heading; focus moves there so keyboard and screen-reader users
// land on the new content.
export function page(title, ...children) {
    const main = document.getElementById('main');
    clear(main);
    document.title = `${title} – Report console`;
    // A message outlives the one change of page it announces, not more.
    if (Date.now() - statusSince > 2000)
        status('');
    const heading = el('h1', {}, title);
    append(main, [heading, ...children]);
    main.focus({ preventScroll: false });
    return main;
}

let shownView = 0;
// Each change of page starts a new view; a page that finishes loading for an older view draws
// nothing more, so a slow answer never covers the page the person went on to.
export function newView() {
    return ++shownView;
}
export function currentView() {
    return shownView;
}

// A section has finished drawing: for tests (data-ready) and for timing it (a performance mark).
export function markReady(section) {
    document.getElementById('main').dataset.ready = section;
    performance.mark(`console-ready-${section}`);
}

let statusTimer = null;
let statusSince = 0;
// A short message in the live region at the top.
export function status(message, kind = 'info') {
    statusSince = Date.now();
    const node = document.getElementById('status');
    node.textContent = message;
    node.className = `status ${kind}`;
    clearTimeout(statusTimer);
    if (message && kind !== 'error')
        statusTimer = setTimeout(() => { node.textContent = ''; node.className = 'status'; }, 6000);
}

// Names each body cell after its column, for the card layout of narrow screens; an empty cell
// gets no name, so a card shows no label without a value.
export function labelCells(table) {
    const titles = [...table.querySelectorAll('thead th')].map((cell) => cell.textContent);
    for (const row of table.querySelectorAll('tbody tr'))
        [...row.children].forEach((cell, index) => {
            if (row.children.length === titles.length && cell.textContent.trim())
                cell.dataset.label = titles[index];
        });
    return table;
}

// Redraws the rows of a table body with draw(), keeping the reader's place: the link that had the
// focus (found again by its row's key and its address) keeps it, and the page does not scroll.
export function redrawKeepingPlace(body, rowKey, draw) {
    const focused = document.activeElement;
    const row = focused && body.contains(focused) ? focused.closest('tr') : null;
    const key = row?.dataset[rowKey];
    const href = focused?.getAttribute?.('href');
    const scroll = window.scrollY;
    draw();
    if (key && href)
        body.querySelector(`tr[data-${rowKey}="${CSS.escape(key)}"] a[href="${CSS.escape(href)}"]`)?.focus({ preventScroll: true });
    window.scrollTo(window.scrollX, scroll);
}

export function formatTime(iso) {
    if (!iso)
        return '';
    // "2024-05-01T06:32:00+02:00" shown as "2024-05-01 06:32" in the host's own local time.
    const match = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})/.exec(iso);
    return match ? `${match[1]} ${match[2]}` : iso;
}

export function formatSize(bytes) {
    if (bytes < 1024)
        return `${bytes} B`;
    if (bytes < 1024 * 1024)
        return `${(bytes / 1024).toFixed(1)} KiB`;
    return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

// A confirmation in a modal dialog (keyboard: Tab between the buttons, Esc cancels).
export function confirmDialog(question, confirmLabel) {
    return new Promise((resolve) => {
        const cancel = el('button', { type: 'button', value: 'cancel' }, 'Cancel');
        const confirm = el('button', { type: 'button', class: 'danger', value: 'confirm' }, confirmLabel);
        const dialog = el('dialog', { class: 'confirm', 'aria-labelledby': 'confirm-question' },
            el('p', { id: 'confirm-question' }, question),
            el('div', { class: 'actions' }, cancel, confirm));
        const close = (answer) => { dialog.close(); dialog.remove(); resolve(answer); };
        cancel.addEventListener('click', () => close(false));
        confirm.addEventListener('click', () => close(true));
        dialog.addEventListener('cancel', (event) => { event.preventDefault(); close(false); });
        document.body.append(dialog);
        dialog.showModal();
        cancel.focus();
    });
}
