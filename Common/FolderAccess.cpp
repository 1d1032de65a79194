/*
 * Checks whether the host can write into a folder and makes folders, giving each refusal as the
 * system's own error message, with its first letter lowered so it fits inside a sentence. canWrite
 * only looks at the folder: it walks up to the nearest folder that exists and checks it. make
 * creates the whole chain of folders and then confirms that a folder stands at the path.
 */
#include "FolderAccess.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace {

// The system's message as it reads inside a sentence: "permission denied".
QString inSentence(const std::error_code& code)
{
    // The message comes from the standard library's error category; an empty message stays empty
    // instead of indexing past the end.
    QString text = QString::fromStdString(code.message());
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

QString inSentence(std::errc value)
{
    return inSentence(std::make_error_code(value));
}

} // namespace

bool FolderAccess::canWrite(const QString& path, QString* reason)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        *reason = QStringLiteral("not a full folder path");
        return false;
    }
    // The folder itself, or where it would be made: the nearest folder above it that exists.
    QFileInfo here(QDir::cleanPath(path));
    // The loop stops at the root, or at a path that is its own parent, so it ends even when no
    // part of the path exists.
    while (!here.exists() && !here.isRoot() && here.absoluteFilePath() != here.absolutePath())
        here = QFileInfo(here.absolutePath());
    if (!here.isDir()) {
        *reason = inSentence(std::errc::not_a_directory);
        return false;
    }
    if (!here.isWritable()) {
        *reason = inSentence(std::errc::permission_denied);
        return false;
    }
    std::error_code code;
    const std::filesystem::space_info space = std::filesystem::space(here.absoluteFilePath().toStdString(), code);
    // If the space query fails, the code does not refuse; only free space known to be zero
    // refuses.
    if (!code && space.available == 0) {
        *reason = inSentence(std::errc::no_space_on_device);
        return false;
    }
    return true;
}

bool FolderAccess::make(const QString& path, QString* reason)
{
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()), code);
    if (code) {
        *reason = inSentence(code);
        return false;
    }
    // create_directories can succeed without leaving a folder at path, so this check reports "not
    // a directory" in that case.
    if (!QFileInfo(path).isDir()) {
        *reason = inSentence(std::errc::not_a_directory);
        return false;
    }
    return true;
}
