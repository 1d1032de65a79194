// The sign-in page: the API token, asked for once per tab.
import { el, page, newView } from './dom.js';
import { site, setToken, forgetToken } from './api.js';

export function showSignIn(message, onSignedIn) {
    // Pages still loading for the refused token stay hidden behind it.
    newView();
    const input = el('input', {
        id: 'token', name: 'token', type: 'password', autocomplete: 'off', required: true, spellcheck: 'false',
        'aria-describedby': 'token-help',
    });
    const error = el('p', { id: 'signin-error', class: 'field-error', role: 'alert' }, message || '');
    const form = el('form', { class: 'signin', novalidate: true },
        el('label', { for: 'token' }, 'API token'),
        input,
        el('p', { id: 'token-help', class: 'help' },
            'The token is in the data folder\u2019s api-token file. Or sign in with the address that ',
            el('code', {}, 'pluginserver console'), ' prints.'),
        error,
        el('button', { type: 'submit' }, 'Sign in'));
    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        const value = input.value.trim();
        if (!value) {
            error.textContent = 'Enter the token.';
            input.focus();
            return;
        }
        setToken(value);
        try {
            await site(true); // checks the token and keeps the answer for the pages
            onSignedIn();
        } catch (failure) {
            // A refused token brings this page back with the host's reason (see main.js).
            if (failure.status === 401)
                return;
            forgetToken();
            error.textContent = failure.message;
            input.focus();
        }
    });
    page('Sign in', form);
    document.getElementById('nav').hidden = true;
    input.focus();
}
