#pragma once

#include "RunLedger.h"

#include <QJsonObject>
#include <QList>
#include <QTextStream>

// How the commands show report runs: a table of runs, newest first, or one run whole.
namespace RunPrinter {

void printTable(const QList<RunRecord>& runs, QTextStream& out);
void printRun(const RunRecord& run, QTextStream& out);
// The run of a host's answer, as RunRecord::toJson gave it: what printRun shows of it.
RunRecord fromJson(const QJsonObject& json);

} // namespace RunPrinter
