// What a subscription's settings mean, in words, and the checks the page makes before the host
// makes its own (the host's answer is the one that counts).
import { switchedOn } from './subscriptionKeys.js';

export const weekdays = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];

// A time of day as the page shows it, hh:mm; empty without one.
export function clock(time) {
    return (time || '').slice(0, 5);
}

// A time of day moved by some minutes, wrapping at midnight as the host's schedules do.
function later(time, minutes) {
    const [hours, mins] = clock(time || '00:00').split(':').map(Number);
    const total = (((hours * 60 + mins + minutes) % 1440) + 1440) % 1440;
    return `${String(Math.floor(total / 60)).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}

// Every run starts two minutes after the moment it stands for, so that the last minute's counts are in.
const startDelay = 2;

function weekdayOf(day) {
    // 8 to 13 run on the day 7 less, as the host's weekly schedule counts them.
    if (day >= 1 && day <= 7)
        return weekdays[day - 1];
    if (day >= 8 && day <= 13)
        return weekdays[day - 8];
    return null;
}

// The part of each day a report covers, when the subscription keeps to one.
function frame(s) {
    if (!s.SpecifyTimeFrame)
        return null;
    const from = clock(s.SpecifyStartTime);
    const to = clock(s.SpecifyEndTime);
    return { from, to, crosses: to <= from };
}

function frameWords(range) {
    return range.crosses ? `from ${range.from} to ${range.to} the next morning` : `from ${range.from} to ${range.to}`;
}

const daysBack = ['the same day', 'the day before', 'two days before'];

function dailyWords(s, zone) {
    const time = clock(s.DailyReportTime) || '00:00';
    const due = later(time, startDelay);
    const range = frame(s);
    // A run reports the day of its time unless the frame has not ended by then; a time in the day's
    // last two minutes starts its run after midnight.
    const today = Boolean(range && !range.crosses && time > range.from);
    const back = (today ? 0 : 1) + (due < time ? 1 : 0);
    return `every day at ${due}${zone}, ${daysBack[back]}${range ? ` ${frameWords(range)}` : ''}`;
}

function everyMinutesWords(s, zone) {
    const minutes = Number(s.ActionFrequency);
    const range = frame(s);
    const part = range ? ` ${frameWords(range)}` : '';
    if (!Number.isInteger(minutes) || minutes < 1)
        return `every ${s.ActionFrequency} minutes (never due: not a whole number of minutes)`;
    const first = minutes < 1440 ? later('00:00', minutes + startDelay) : null;
    const second = minutes * 2 < 1440 ? later('00:00', minutes * 2 + startDelay) : null;
    const times = [first, second].filter(Boolean);
    return `every ${minutes} minutes${times.length ? ` (${times.join(', ')}, \u2026)` : ''}${zone}, the day so far${part}; `
        + `at 00:02, the whole day before${part}`;
}

function weeklyWords(s, zone) {
    const day = weekdayOf(s.WeeklyReportDay);
    if (!day)
        return `every week (never due: day ${s.WeeklyReportDay})`;
    const range = frame(s);
    if (range)
        return `every ${day} at ${later(range.to, startDelay)}${zone}, the seven days up to that ${day}, each ${frameWords(range)}`;
    return `every ${day} at 00:02${zone}, the seven days before`;
}

function monthlyWords(s, zone) {
    const range = frame(s);
    const at = range ? later(range.to, startDelay) : '00:02';
    if (s.MonthlyReportType === 0 || s.MonthlyReportType === 1) {
        return range
            ? `on the 1st of every month at ${at}${zone}, from the 2nd of the month before up to that day, each day ${frameWords(range)}`
            : `on the 1st of every month at ${at}${zone}, the month before`;
    }
    const day = s.MonthlyReportDay;
    const when = day >= 29 ? `on day ${day} of every month (or its last day)` : `on day ${day} of every month`;
    return range
        ? `${when} at ${at}${zone}, from the day after day ${day} of the month before up to that day, each day ${frameWords(range)}`
        : `${when} at ${at}${zone}, from day ${day} of the month before to the day before`;
}

// Each schedule of a subscription in words: when its runs start and which data each reports, in
// the host's time zone (named when known).
export function scheduleSentences(subscription, timeZone = '') {
    const zone = timeZone ? ` (${timeZone})` : '';
    const sentences = [];
    if (subscription.DailyReport)
        sentences.push(dailyWords(subscription, zone));
    if (subscription.WeeklyReport)
        sentences.push(weeklyWords(subscription, zone));
    if (subscription.MonthlyReport)
        sentences.push(monthlyWords(subscription, zone));
    if (subscription.FrequentlyReport)
        sentences.push(everyMinutesWords(subscription, zone));
    return sentences;
}

export function scheduleWords(subscription, timeZone = '') {
    const sentences = scheduleSentences(subscription, timeZone);
    return sentences.length ? sentences.join('; and ') : 'no schedule';
}

// The schedule kinds as the run ledger names them, in words.
export const scheduleNames = {
    'daily': 'the daily report',
    'weekly': 'the weekly report',
    'monthly': 'the monthly report',
    'every-minutes': 'the report every few minutes',
};

// A run's outcome as the ledger records it, with what it did not make: "partial: charts not made".
export function outcomeWords(run) {
    const missing = run.missing || [];
    return missing.length ? `${run.outcome}: ${missing.join(', ')} not made` : run.outcome;
}

// What a person can do about a folder the host cannot write into, by the system's reason.
export function folderAdvice(reason) {
    if (/permission denied|read-only/i.test(reason))
        return 'let the host\u2019s user write there, or pick another folder';
    if (/not a directory|file exists/i.test(reason))
        return 'a file stands where a folder should be: move the file, or pick another folder';
    if (/no space left/i.test(reason))
        return 'free space on that disk, or pick a folder on another disk';
    return 'check the folder, or pick another one';
}

// Who or what started a run, in words.
export function triggerWords(trigger) {
    const words = {
        'send-now': 'sent now by hand',
        'by hand': 'a past period, by hand',
        'test-mail': 'a test mail',
        'catch-up': 'made late, after the host was stopped',
    };
    return words[trigger] || (scheduleNames[trigger] ? `the schedule: ${scheduleNames[trigger]}` : trigger || 'unknown');
}

export function reportTypeWords(type) {
    return type === 1 ? 'heatmap' : type === 0 ? 'counting' : `unknown (${type})`;
}

// The same rule as the host's: one @, no spaces or specials, a dotted domain without empty parts.
export function isMailAddress(text) {
    if (!text || text.length > 254 || text.split('@').length !== 2)
        return false;
    const [local, domain] = text.split('@');
    if (!local || local.length > 64 || !domain || domain.startsWith('.') || domain.endsWith('.') || domain.includes('..'))
        return false;
    return ![...text].some((c) => c.charCodeAt(0) <= 0x20 || c.charCodeAt(0) === 0x7f || '<>()[]\\,;:"'.includes(c));
}

const timePattern = /^([01]\d|2[0-3]):[0-5]\d(:[0-5]\d)?$/;

export function isTime(text) {
    return timePattern.test(text);
}

// "6:30" is taken as 06:30; the host wants hh:mm:ss.
export function fullTime(text) {
    const match = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
    if (!match)
        return text.trim();
    return `${match[1].padStart(2, '0')}:${match[2]}:${match[3] || '00'}`;
}

// What its hint promises the identifier is: letters, digits and dashes.
export const identifierPattern = /^[A-Za-z0-9-]+$/;

// An identifier made from a name: "Entrance, daily!" becomes "entrance-daily".
export function suggestIdentifier(name) {
    return name.normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase()
        .replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 64);
}

// Every problem the page sees with a subscription, as [{key, reason}] (the host's shape), in the
// order of the form; empty when it sees none. taken holds the identifiers other subscriptions have.
export function checkSubscription(s, taken = new Set()) {
    const wholeNumberIn = (value, low, high) => Number.isInteger(value) && value >= low && value <= high;
    const most = 2147483647;
    const problems = [];
    const problem = (key, reason) => problems.push({ key, reason });
    if (!s.ReportName)
        problem('ReportName', 'is empty: give the report a name');
    if (!s.ExportConfigId)
        problem('ExportConfigId', 'is empty: use letters, digits and dashes');
    else if (!identifierPattern.test(s.ExportConfigId))
        problem('ExportConfigId', 'may hold only letters, digits and dashes');
    else if (taken.has(s.ExportConfigId))
        problem('ExportConfigId', 'is taken by another subscription: pick another');
    for (const key of ['SpecifyStartTime', 'SpecifyEndTime'])
        if (switchedOn(s, key) && !isTime(s[key]))
            problem(key, 'must be a time of day such as 08:00');
    if (switchedOn(s, 'ActionFrequency') && !wholeNumberIn(s.ActionFrequency, 1, most))
        problem('ActionFrequency', 'must be a whole number of minutes, 1 or more');
    if (switchedOn(s, 'DailyReportTime') && !isTime(s.DailyReportTime))
        problem('DailyReportTime', 'must be a time of day such as 07:00');
    if (switchedOn(s, 'WeeklyReportDay') && !wholeNumberIn(s.WeeklyReportDay, 1, 7))
        problem('WeeklyReportDay', 'pick a day of the week');
    if (switchedOn(s, 'MonthlyReportDay') && s.MonthlyReportType === 2 && !wholeNumberIn(s.MonthlyReportDay, 1, 31))
        problem('MonthlyReportDay', 'must be a day from 1 to 31');
    if (!wholeNumberIn(s.ReportInterval, 1, most))
        problem('ReportInterval', 'must be a whole number of minutes, 1 or more');
    if (s.ExportPath && !s.ExportPath.startsWith('/'))
        problem('ExportPath', 'must be a full folder path starting with /');
    if (s.SendMail && !s.SenderMailAddr)
        problem('SenderMailAddr', 'is needed to send by mail');
    else if (s.SenderMailAddr && !isMailAddress(s.SenderMailAddr))
        problem('SenderMailAddr', 'is not a mail address such as reports@example.com');
    const wrongReceiver = s.ReceiverMailAddrs.find((address) => !isMailAddress(address));
    if (s.SendMail && s.ReceiverMailAddrs.length === 0)
        problem('ReceiverMailAddrs', 'are needed to send by mail: name at least one');
    else if (wrongReceiver !== undefined)
        problem('ReceiverMailAddrs', `hold "${wrongReceiver}", which is not a mail address`);
    return problems;
}
