#pragma once

#include "IEventDatabaseControl.h"

#include <QVariant>

// Map form of a counting series, as stations exchange it inside a relayed area report.
QVariant sumListResultToVariant(const IEventDatabaseControl::SumListResult& result);
// Overwrites every member of result; absent or unconvertible values read as 0 or invalid.
void sumListResultFromVariant(const QVariant& variant, IEventDatabaseControl::SumListResult& result);
