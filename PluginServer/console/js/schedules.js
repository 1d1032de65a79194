// What a subscription's settings mean, in words, and the checks the page makes before the host
// makes its own (the host's answer is the one that counts).
import { switchedOn } from './subscriptionKeys.js';

export const weekdays = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];

// A time of day as the page shows it, hh:mm; empty without one.
export function clock(time) {
    return (time || '').slice(0, 5);
}

function weekly(day) {
    // 8 to 13 run on the day 7 less, as the host's weekly schedule counts them.
    if (day >= 1 && day <= 7)
        return `weekly on ${weekdays[day - 1]}`;
    if (day >= 8 && day <= 13)
        return `weekly on ${weekdays[day - 8]}`;
    return `weekly (never due: day ${day})`;
}

function monthly(type, day) {
    if (type === 0 || type === 1)
        return 'monthly on the 1st';
    return day >= 29 ? `monthly on day ${day} (or the last day)` : `monthly on day ${day}`;
}

export function scheduleWords(subscription) {
    const words = [];
    if (subscription.FrequentlyReport)
        words.push(`every ${subscription.ActionFrequency} minutes`);
    if (subscription.DailyReport)
        words.push(`daily at ${clock(subscription.DailyReportTime) || '00:00'}`);
    if (subscription.WeeklyReport)
        words.push(weekly(subscription.WeeklyReportDay));
    if (subscription.MonthlyReport)
        words.push(monthly(subscription.MonthlyReportType, subscription.MonthlyReportDay));
    return words.length ? words.join(', ') : 'no schedule';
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

// The problem the page sees with a subscription, as {key, reason} (the host's shape), or null.
export function checkSubscription(s) {
    const wholeNumberIn = (value, low, high) => Number.isInteger(value) && value >= low && value <= high;
    const most = 2147483647;
    if (!s.ExportConfigId)
        return { key: 'ExportConfigId', reason: 'must not be empty' };
    if (!s.ReportName)
        return { key: 'ReportName', reason: 'must not be empty' };
    if (s.ExportPath && !s.ExportPath.startsWith('/'))
        return { key: 'ExportPath', reason: 'must be an absolute folder path' };
    if (s.SendMail || s.SenderMailAddr) {
        if (s.SendMail && !s.SenderMailAddr)
            return { key: 'SenderMailAddr', reason: 'must be a mail address' };
        if (s.SenderMailAddr && !isMailAddress(s.SenderMailAddr))
            return { key: 'SenderMailAddr', reason: 'must be a mail address' };
    }
    if (s.SendMail && s.ReceiverMailAddrs.length === 0)
        return { key: 'ReceiverMailAddrs', reason: 'name at least one receiver' };
    const wrongReceiver = s.ReceiverMailAddrs.find((address) => !isMailAddress(address));
    if (wrongReceiver !== undefined)
        return { key: 'ReceiverMailAddrs', reason: `"${wrongReceiver}" is not a mail address` };
    for (const key of ['SpecifyStartTime', 'SpecifyEndTime'])
        if (switchedOn(s, key) && !isTime(s[key]))
            return { key, reason: 'must be a time of day hh:mm or hh:mm:ss' };
    if (switchedOn(s, 'ActionFrequency') && !wholeNumberIn(s.ActionFrequency, 1, most))
        return { key: 'ActionFrequency', reason: 'must be a whole number of minutes, 1 or more' };
    if (switchedOn(s, 'DailyReportTime') && !isTime(s.DailyReportTime))
        return { key: 'DailyReportTime', reason: 'must be a time of day hh:mm or hh:mm:ss' };
    if (switchedOn(s, 'WeeklyReportDay') && !wholeNumberIn(s.WeeklyReportDay, 1, 7))
        return { key: 'WeeklyReportDay', reason: 'pick a day of the week' };
    if (switchedOn(s, 'MonthlyReportDay') && s.MonthlyReportType === 2 && !wholeNumberIn(s.MonthlyReportDay, 1, 31))
        return { key: 'MonthlyReportDay', reason: 'must be a day from 1 to 31' };
    if (!wholeNumberIn(s.ReportInterval, 1, most))
        return { key: 'ReportInterval', reason: 'must be a whole number of minutes, 1 or more' };
    return null;
}
