#pragma once

// Names and enums shared by the report plug-in's modules: request names, map keys, and the
// enums that travel in maps and streams as plain 32-bit integers.

namespace PluginQuorvexCommon {

enum ReportType : int { CountingReport = 0, HeatmapReport = 1 };
enum ChartFormat : int { JPG = 0, PNG = 1 };
enum MonthlyReportType : int { CalendarMonth = 0, CalendarMonthAlt = 1, DayOfMonth = 2 };

constexpr char PluginId[] = "5A1C7E3B90D24F6A8B3E1D07C4F2A965";
constexpr char SerialKey[] = "ORMALUX_QUORVEX_SERIAL_ID";
constexpr char FootfallPluginId[] = "7D2E94A1C6B84F03A5E9B1C2D8F07E46";

// Client requests.
namespace Request {
constexpr char LoadExportConfig[] = "LoadExportConfig";
constexpr char SendTestEmail[] = "SendTestEmail";
constexpr char SendReportNow[] = "SendReportNow";
constexpr char AddReportConfig[] = "AddReportConfig";
constexpr char DeleteReportConfig[] = "DeleteReportConfig";
constexpr char UpdateReportConfig[] = "UpdateReportConfig";
// A subscription's next due times per schedule, with the data window of each.
constexpr char QueryNextRuns[] = "QueryNextRuns";
// Runs per schedule "QueryNextRuns" answers when "Count" is absent, and the most it answers.
constexpr int DefaultNextRunsCount = 5;
constexpr int MaxNextRunsCount = 100;
// Runs now the window a daily, weekly or monthly schedule reports for the day, week or month
// holding "Date" (yyyy-MM-dd); "Schedule" names the schedule as the run ledger does.
constexpr char RunPastWindow[] = "RunPastWindow";
// Blocking, station to station.
constexpr char QueryReportOfArea[] = "QueryReportOfArea";
}

// Keys of a subscription's map form.
namespace Key {
constexpr char ExportConfigId[] = "ExportConfigId";
constexpr char ReportType[] = "ReportType";
constexpr char ReportName[] = "ReportName";
constexpr char ExportAreaIds[] = "ExportAreaIds";
constexpr char SendMail[] = "SendMail";
constexpr char SenderName[] = "SenderName";
constexpr char SenderMailAddr[] = "SenderMailAddr";
constexpr char ReceiverMailAddrs[] = "ReceiverMailAddrs";
constexpr char ExportFiles[] = "ExportFiles";
constexpr char ExportPath[] = "ExportPath";
constexpr char ExportChart[] = "ExportChart";
constexpr char ChartFormat[] = "ChartFormat";
constexpr char ExportCSV[] = "ExportCSV";
constexpr char SpecifyTimeFrame[] = "SpecifyTimeFrame";
constexpr char SpecifyStartTime[] = "SpecifyStartTime";
constexpr char SpecifyEndTime[] = "SpecifyEndTime";
constexpr char FrequentlyReport[] = "FrequentlyReport";
constexpr char ActionFrequency[] = "ActionFrequency";
constexpr char DailyReport[] = "DailyReport";
constexpr char DailyReportTime[] = "DailyReportTime";
constexpr char WeeklyReport[] = "WeeklyReport";
constexpr char WeeklyReportDay[] = "WeeklyReportDay";
constexpr char MonthlyReport[] = "MonthlyReport";
constexpr char MonthlyReportType[] = "MonthlyReportType";
constexpr char MonthlyReportDay[] = "MonthlyReportDay";
constexpr char ReportInterval[] = "ReportInterval";

// Request payloads.
constexpr char MacAddrs[] = "MacAddrs";
constexpr char ScheduleType[] = "ScheduleType";
constexpr char ExportConfigList[] = "ExportConfigList";
constexpr char ClientServerOnSameSystem[] = "ClientServerOnSameSystem";
constexpr char ReportTypeGroup[] = "ReportTypeGroup";
constexpr char ExportType[] = "ExportType";
constexpr char Count[] = "Count";
constexpr char Schedules[] = "Schedules";
// A subscription map not stored (yet): the next runs of a form being edited.
constexpr char Subscription[] = "Subscription";
// Every stored subscription's next runs in one answer, as "Subscriptions": [{"ExportConfigId", "Schedules"}].
constexpr char AllSubscriptions[] = "AllSubscriptions";
constexpr char Subscriptions[] = "Subscriptions";
constexpr char Schedule[] = "Schedule";
constexpr char Date[] = "Date";
// A refused past window: its data period and when its scheduled run falls due (ISO 8601).
constexpr char WindowStart[] = "WindowStart";
constexpr char WindowEnd[] = "WindowEnd";
constexpr char Due[] = "Due";
// The final reply of a report run the host keeps a record of: the run's id in that record.
constexpr char RunId[] = "RunId";
}

// Settings the host may give the plug-in (from its site file), with the plug-in's defaults.
namespace Setting {
// Seconds a heatmap snapshot may take before it counts as failed.
constexpr char HeatmapSnapshotTimeoutSeconds[] = "heatmapSnapshotTimeoutSeconds";
constexpr int DefaultHeatmapSnapshotTimeoutSeconds = 60;
// Snapshots drawing at once; each draws in its own browser page of about 100 MB.
constexpr char HeatmapDrawingLimit[] = "heatmapDrawingLimit";
constexpr int DefaultHeatmapDrawingLimit = 4;
// Seconds the chart program may run before it is stopped and the run goes on without charts.
constexpr char ChartTimeoutSeconds[] = "chartTimeoutSeconds";
constexpr int DefaultChartTimeoutSeconds = 120;
// Days back a missed due time of a schedule is still run after a stop of the host; older ones are
// recorded as missed. 0 runs none.
constexpr char CatchUpDays[] = "catchUpDays";
constexpr int DefaultCatchUpDays = 7;
}

// Result codes of request replies.
namespace Code {
constexpr char Success[] = "0";
constexpr char Failure[] = "-1";
constexpr char InvalidData[] = "-8";
constexpr char StoreFailed[] = "-9";
constexpr char ConfigNotFound[] = "-10";
// The subscription has no schedule of the kind asked for.
constexpr char ScheduleNotFound[] = "-11";
// The window asked for is not over: its scheduled run has not fallen due.
constexpr char WindowNotOver[] = "-12";
}

} // namespace PluginQuorvexCommon

namespace HeatmapSnapshotGeneratorCommon {

// Image format of chart images and heatmap snapshots.
enum ESNAPSHOT_FORMAT { SNAPSHOT_PNG = 0, SNAPSHOT_JPG = 1 };

// The four layers of a heatmap snapshot.
enum HeatmapType { CustomerActivity = 0, DwellReport = 1, DurationOfStay = 2, NumberOfStay = 3 };

} // namespace HeatmapSnapshotGeneratorCommon
