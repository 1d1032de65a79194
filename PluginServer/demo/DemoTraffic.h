#pragma once

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QVector>

class EventDatabase;

// Plausible, repeatable per-minute people counts for demo sites and benchmarks: a shop's
// opening hours, a daily curve with morning, lunch and evening peaks, busier Fridays and
// Saturdays, exits some minutes after the entries, and the occupancy that leaves.
class DemoTraffic
{
public:
    struct Settings
    {
        QStringList cameraIds;
        QStringList ruleNames { QStringLiteral("Door") };
        QDate firstDay;
        QDate lastDay;
        quint64 seed = 1;
        double visitorsPerDay = 1200; // mean entries through one rule of a camera on a weekday
        // The minutes from this one on are not written, so that today ends at the present;
        // invalid: every day whole.
        QDateTime until;
    };

    // The counts of one rule of one camera over one day, one entry per minute from firstMinute
    // (epoch seconds) while the camera counts: from opening until the last visitor has left.
    struct DaySeries
    {
        qint64 firstMinute = 0;
        QVector<qint64> in;
        QVector<qint64> out;
        QVector<qint64> stay;
    };

    explicit DemoTraffic(const Settings& settings);

    // Depends only on the seed, the camera id, the rule's position and the date.
    DaySeries day(int cameraIndex, int ruleIndex, const QDate& date) const;

    // Writes every series under the keys <rule>_1min_in, _out and _stay in one transaction, the
    // minutes before until only.
    bool writeTo(EventDatabase& database, QString* error, qint64* rowCount = nullptr) const;

    // Local opening hours of a date; entries stop at closing, exits go on for a quarter hour.
    static QTime openingTime(const QDate& date);
    static QTime closingTime(const QDate& date);
    static constexpr int ClosingMinutes = 15;

private:
    Settings m_settings;
};
