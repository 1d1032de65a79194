// The console's start: the one-time sign-in, the token check and the sections behind "#/...".
import { el, page, status, newView } from './dom.js';
import { token, signIn, forgetToken, whenUnauthorised } from './api.js';
import { showSignIn } from './signin.js';
import { showSubscriptions } from './subscriptions.js';
import { showSubscriptionForm } from './subscriptionForm.js';
import { showRuns, showRun } from './runs.js';
import { showSite } from './site.js';

function route() {
    newView();
    const [path, queryText = ''] = location.hash.replace(/^#/, '').split('?');
    const parts = path.split('/').filter(Boolean).map(decodeURIComponent);
    const query = new URLSearchParams(queryText);
    const section = parts[0] || 'subscriptions';
    for (const link of document.querySelectorAll('#nav a'))
        link.toggleAttribute('aria-current', link.dataset.section === section);
    if (section === 'subscriptions' && parts[1] === 'new')
        return showSubscriptionForm(null);
    if (section === 'subscriptions' && parts[1] === 'edit' && parts[2])
        return showSubscriptionForm(parts[2]);
    if (section === 'runs' && parts[1])
        return showRun(parts[1]);
    if (section === 'runs')
        return showRuns(query);
    if (section === 'site')
        return showSite();
    return showSubscriptions(query);
}

async function render() {
    if (!token()) {
        showSignIn('', signedIn);
        return;
    }
    document.getElementById('nav').hidden = false;
    try {
        await route();
    } catch (failure) {
        // A refused token has brought the sign-in page already.
        if (failure.status !== 401)
            page('Something went wrong', el('p', { class: 'field-error' }, failure.message),
                el('p', {}, el('a', { href: '#/subscriptions' }, 'Back to the subscriptions')));
    }
}

function signedIn() {
    if (location.hash === '' || location.hash === '#/' || location.hash.startsWith('#signin='))
        history.replaceState(null, '', `${location.pathname}#/subscriptions`);
    render();
}

// A sign-in address: its one-time code leaves the address bar (and the history) before anything
// else happens, and is traded for the token. False when the trade failed.
async function takeSignInCode() {
    const match = /^#signin=([A-Za-z0-9_-]+)$/.exec(location.hash);
    if (!match)
        return true;
    history.replaceState(null, '', `${location.pathname}#/subscriptions`);
    try {
        await signIn(match[1]);
        status('Signed in.');
        return true;
    } catch (failure) {
        forgetToken();
        showSignIn(failure.message, signedIn);
        return false;
    }
}

async function navigate() {
    if (await takeSignInCode())
        render();
}

function start() {
    whenUnauthorised((reason) => showSignIn(`The host refused the token (${reason}). Sign in again.`, signedIn));
    document.getElementById('sign-out').addEventListener('click', () => {
        forgetToken();
        showSignIn('Signed out.', signedIn);
    });
    // A sign-in address pasted into a tab that shows the console arrives as a new fragment.
    window.addEventListener('hashchange', navigate);
    navigate();
}

start();
