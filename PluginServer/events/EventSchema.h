#pragma once

#include "EventConnections.h"

#include <QString>

class QSqlDatabase;

// The tables of the event database: made on an empty database, upgraded from an older schema.
namespace EventSchema {

// In one transaction; where names the file or server in the error.
bool ensureSchema(QSqlDatabase& db, EventConnections::Kind kind, const QString& where, QString* error);
// The version of the tables the database has, 0 when it has none; reads only.
bool readVersion(QSqlDatabase& db, EventConnections::Kind kind, int* version, QString* error);

} // namespace EventSchema
