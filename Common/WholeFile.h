#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

class QSaveFile;

// Files that readers must never see cut short (exported reports, mails in the outbox, report
// pictures): written to a temporary file beside the target and renamed over it only once every
// byte is on the disk. On a full disk the target keeps what it held, and the temporary file goes.
namespace WholeFile {

// Ends a QSaveFile the caller has written: flushes it, syncs it to the disk and renames it over
// its target. False, with *error "cannot write PATH: REASON" (REASON from the system, such as
// "No space left on device"), when any step or an earlier write failed; the temporary file is
// then removed and the target left as it was.
bool commit(QSaveFile& file, QString* error);

// Writes bytes as the whole content of path, as above. extraMode: such as QIODevice::Text.
bool write(const QString& path, const QByteArray& bytes, QString* error,
           QIODevice::OpenMode extraMode = QIODevice::NotOpen);

// Writes bytes as the whole content of a scratch file (a run's work files, gone once the run
// ends): renamed over path only once written whole, like write, but never synced to the disk,
// since after a crash nothing reads it again. Same errors as write.
bool writeScratch(const QString& path, const QByteArray& bytes, QString* error,
                  QIODevice::OpenMode extraMode = QIODevice::NotOpen);

} // namespace WholeFile
