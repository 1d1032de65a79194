// A subscription's keys, as the host names them and in its order: what a new subscription starts
// with, the kind of value each holds and the switch a setting depends on. The form, the list and
// the checks take the keys from here, so a key added to the host is added once on the page.
export const subscriptionKeys = [
    { key: 'ExportConfigId', kind: 'text', initial: '' },
    { key: 'ReportType', kind: 'number', initial: 0 },
    { key: 'ReportName', kind: 'text', initial: '' },
    { key: 'ExportAreaIds', kind: 'areas', initial: [] },
    { key: 'SendMail', kind: 'toggle', initial: false },
    { key: 'SenderName', kind: 'text', initial: '' },
    { key: 'SenderMailAddr', kind: 'text', initial: '' },
    { key: 'ReceiverMailAddrs', kind: 'addresses', initial: [] },
    { key: 'ExportFiles', kind: 'toggle', initial: true },
    { key: 'ExportPath', kind: 'text', initial: '', switchedBy: 'ExportFiles' },
    { key: 'ExportChart', kind: 'toggle', initial: true },
    { key: 'ChartFormat', kind: 'number', initial: 1, switchedBy: 'ExportChart' },
    { key: 'ExportCSV', kind: 'toggle', initial: true },
    { key: 'SpecifyTimeFrame', kind: 'toggle', initial: false },
    { key: 'SpecifyStartTime', kind: 'time', initial: '08:00:00', switchedBy: 'SpecifyTimeFrame' },
    { key: 'SpecifyEndTime', kind: 'time', initial: '20:00:00', switchedBy: 'SpecifyTimeFrame' },
    { key: 'FrequentlyReport', kind: 'toggle', initial: false },
    { key: 'ActionFrequency', kind: 'number', initial: 60, switchedBy: 'FrequentlyReport' },
    { key: 'DailyReport', kind: 'toggle', initial: true },
    { key: 'DailyReportTime', kind: 'time', initial: '06:30:00', switchedBy: 'DailyReport' },
    { key: 'WeeklyReport', kind: 'toggle', initial: false },
    { key: 'WeeklyReportDay', kind: 'number', initial: 1, switchedBy: 'WeeklyReport' },
    { key: 'MonthlyReport', kind: 'toggle', initial: false },
    { key: 'MonthlyReportType', kind: 'number', initial: 0, switchedBy: 'MonthlyReport' },
    { key: 'MonthlyReportDay', kind: 'number', initial: 1, switchedBy: 'MonthlyReport' },
    { key: 'ReportInterval', kind: 'number', initial: 60 },
];

// A new subscription: every key at its initial value (lists copied, so no two share one).
export function newSubscription() {
    return Object.fromEntries(subscriptionKeys.map(({ key, initial }) =>
        [key, Array.isArray(initial) ? [...initial] : initial]));
}

// Whether the setting of key counts: it has no switch, or its switch is on.
export function switchedOn(subscription, key) {
    const entry = subscriptionKeys.find((candidate) => candidate.key === key);
    return !entry?.switchedBy || Boolean(subscription[entry.switchedBy]);
}

// How a subscription is called on the page: its name, else its identifier.
export function subscriptionTitle(subscription) {
    return subscription.ReportName || subscription.ExportConfigId;
}
