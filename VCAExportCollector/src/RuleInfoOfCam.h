#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

// One camera of a counting area and the counting rules selected for the area on it.
struct RuleInfoOfCam
{
    QString camID; // as the event database knows it
    QString camName;
    QStringList ruleNameList;

    QVariant toVariant() const;
    // Overwrites every member; absent keys read as empty.
    void fromVariant(const QVariant& variant);
};
