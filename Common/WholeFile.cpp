#include "WholeFile.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cstdio>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace WholeFile {

namespace {

bool fail(QSaveFile& file, const QString& reason, QString* error)
{
    *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), reason);
    // Nothing of a failed write may take the target's place: the temporary file is removed.
    if (file.isOpen()) {
        file.cancelWriting();
        file.commit();
    }
    return false;
}

} // namespace

bool commit(QSaveFile& file, QString* error)
{
    if (!file.isOpen())
        return fail(file, file.errorString(), error);
    if (file.error() != QFileDevice::NoError || !file.flush())
        return fail(file, file.errorString(), error);
    // QSaveFile ignores a failed sync; a disk that runs full while the data goes out reports it here.
    if (::fsync(file.handle()) != 0)
        return fail(file, QString::fromLocal8Bit(std::strerror(errno)), error);
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

bool write(const QString& path, const QByteArray& bytes, QString* error, QIODevice::OpenMode extraMode)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | extraMode)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.write(bytes) != bytes.size())
        return fail(file, file.errorString(), error);
    return commit(file, error);
}

bool writeScratch(const QString& path, const QByteArray& bytes, QString* error, QIODevice::OpenMode extraMode)
{
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    file.setAutoRemove(true);
    const auto failed = [&](const QString& reason) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, reason);
        return false;
    };
    if (!file.open())
        return failed(file.errorString());
    file.setTextModeEnabled(extraMode.testFlag(QIODevice::Text));
    if (file.write(bytes) != bytes.size() || !file.flush())
        return failed(file.errorString());
    file.close();
    if (file.error() != QFileDevice::NoError)
        return failed(file.errorString());
    // rename(2) replaces an existing target in one step; QFile::rename would refuse it.
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    file.setAutoRemove(false);
    return true;
}

} // namespace WholeFile
