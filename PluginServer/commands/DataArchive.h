#pragma once

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>

// The archive of a data folder that backup writes and restore reads: a format of our own, small
// enough to check whole before anything is written from it.
//
//   "PSDATA01"                                  magic
//   per entry: kind (1 byte: 1 folder, 2 file), path length (2 bytes), path (UTF-8, relative,
//              '/'-separated), permission bits (4 bytes), for a file its size (8 bytes) and bytes
//   end:       kind 0, the number of entries (8 bytes), SHA-256 of every byte before it
//
// Numbers are big-endian. A path never climbs out of the folder it is restored into.
namespace DataArchive {

constexpr char Magic[] = "PSDATA01";

// SHA-256 through OpenSSL, which uses the processor's SHA instructions: an archive is hashed
// whole, at least once more on restore, so the hash sets the pace.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void addData(const char* data, qint64 size);
    void addData(const QByteArray& bytes) { addData(bytes.constData(), bytes.size()); }
    QByteArray result() const;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};
constexpr int MaxPathBytes = 4096;

enum class Kind : quint8 { End = 0, Folder = 1, File = 2 };

// Writes an archive entry by entry; finish() seals it with the count and the checksum.
class Writer
{
public:
    explicit Writer(QFile& file);
    bool addFolder(const QString& path, QFile::Permissions permissions, QString* error);
    // Copies the open file source in; onBytes is called with the bytes copied as they go.
    bool addFile(const QString& path, QFile& source, QString* error, const std::function<void(qint64)>& onBytes = {});
    bool finish(QString* error);
    qint64 entries() const { return m_entries; }

private:
    bool write(const QByteArray& bytes, QString* error);
    bool writeHeader(Kind kind, const QString& path, QFile::Permissions permissions, QString* error);

    QFile& m_file;
    Sha256 m_hash;
    qint64 m_entries = 0;
};

struct Entry
{
    Kind kind = Kind::End;
    QString path;
    QFile::Permissions permissions;
    qint64 size = 0;
};

// Reads an archive from its start to its end, checking its form, every path and the checksum.
// onEntry, when given, is called for each entry with its content (a file's bytes come through
// onContent in pieces, before the entry's onEntry returns); returning false from either stops the
// read with that callback's error. With no callbacks it is the check alone.
struct Visitor
{
    std::function<bool(const Entry&, QString* error)> onEntry;
    std::function<bool(const Entry&, const QByteArray& piece, QString* error)> onContent;
    std::function<void(qint64 bytesRead)> onBytes;
};
// name: the archive's, for the errors.
bool read(QIODevice& in, const QString& name, const Visitor& visitor, qint64* entryCount, QString* error);

// Whether a path is one an archive may hold: relative, '/'-separated, no empty, "." or ".." part.
bool isSafePath(const QString& path);

} // namespace DataArchive
