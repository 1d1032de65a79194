// The host's client API, from the page: the token of this tab (sessionStorage, so it goes with
// the tab and never into a URL or a cookie), sent as a bearer token with every call.

const tokenKey = 'pluginserver-api-token';
// Every call has a time limit; a report made at once may take as long as the host lets it.
export const defaultTimeoutMs = 30000;
export const reportTimeoutMs = 600000;

export class ApiError extends Error {
    constructor(status, message, body) {
        super(message);
        this.status = status;
        this.body = body;
    }
}

export function token() {
    return sessionStorage.getItem(tokenKey);
}

export function setToken(value) {
    sessionStorage.setItem(tokenKey, value);
}

export function forgetToken() {
    sessionStorage.removeItem(tokenKey);
}

let unauthorised = () => {};
// Called when the host refuses the token: the page then asks for it again.
export function whenUnauthorised(handler) {
    unauthorised = handler;
}

async function send(method, path, { body, timeoutMs = defaultTimeoutMs, withToken = true, blob = false } = {}) {
    const headers = {};
    if (withToken)
        headers.Authorization = `Bearer ${token() || ''}`;
    if (body !== undefined)
        headers['Content-Type'] = 'application/json';
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    let response;
    try {
        response = await fetch(path, {
            method, headers, body: body === undefined ? undefined : JSON.stringify(body),
            signal: abort.signal, cache: 'no-store', credentials: 'omit',
        });
    } catch (failure) {
        throw new ApiError(0, abort.signal.aborted
            ? `the host did not answer within ${Math.round(timeoutMs / 1000)} s`
            : `the host cannot be reached (${failure.message})`);
    } finally {
        clearTimeout(timer);
    }
    if (response.ok && blob)
        return response.blob();
    const text = await response.text();
    let json = null;
    try {
        json = text ? JSON.parse(text) : null;
    } catch {
        json = null;
    }
    if (response.status === 401 && withToken) {
        forgetToken();
        unauthorised(json?.error || 'the host refused the token');
    }
    if (!response.ok)
        throw new ApiError(response.status, json?.error || text || `HTTP ${response.status}`, json);
    return json;
}

export function get(path, options) {
    return send('GET', path, options);
}

export function post(path, body, options) {
    return send('POST', path, { ...options, body });
}

// A plug-in request; its final reply ({code, name, payload}).
export async function request(name, params, options) {
    const answer = await post('/api/v1/requests', { name, params }, options);
    const replies = answer?.replies || [];
    return replies[replies.length - 1] || { code: '-1', payload: null };
}

export async function signIn(code) {
    const answer = await send('POST', '/api/v1/sign-in', { body: { code }, withToken: false });
    setToken(answer.token);
}

// The subscriptions as the plug-in lists them.
export async function subscriptions() {
    const reply = await request('LoadExportConfig', { MacAddrs: [] });
    if (reply.code !== '0')
        throw new ApiError(200, `the report plug-in answered code ${reply.code}`);
    return reply.payload?.ExportConfigList || [];
}

let siteAnswer = null;
// The site; the areas change only when the host restarts, so one answer serves the tab.
export async function site(fresh = false) {
    if (!siteAnswer || fresh)
        siteAnswer = get('/api/v1/site').catch((failure) => { siteAnswer = null; throw failure; });
    return siteAnswer;
}

// The host's time zone by name ("Europe/Berlin"): every time the console shows is the host's local
// time. Empty when the host does not say.
export async function hostTimeZone() {
    try {
        return (await site()).timeZone || '';
    } catch {
        return '';
    }
}

export function encode(id) {
    return encodeURIComponent(id);
}
