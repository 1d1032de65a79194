#pragma once

#include <QDate>
#include <QString>
#include <QTime>

// One row of a counts file: "camera id,rule key,yyyy-MM-dd hh:mm,value", fields possibly quoted.
namespace CountRows {

// More than a camera's counter can reach in one minute; a larger value is a broken export, and
// summed over a month it must not overflow.
constexpr qint64 MaxValue = 100000;

struct Row
{
    QString cameraId;
    QString ruleKey;
    QDate date; // the local minute
    QTime time;
    qint64 value = 0;
};

// A header line: four fields, the third not a time and the fourth not a number.
bool isHeader(const QString& line);
// error says what is wrong, quoting at most the start of a field.
bool parse(const QString& line, Row* row, QString* error);

} // namespace CountRows
