/*
 * Reads the site file, a JSON object, into a SiteConfig, and offers that configuration to the rest
 * of the server. parse runs readDocument, then passes one SiteReader through the station keys, the
 * settings objects (reports, runs, eventDatabase, api, mail), the "stations" list and the areas
 * with their cameras. SiteReader keeps only the first defect. The readers keep going on fallback
 * values, so parse builds a local result and copies it to *site only when no defect was recorded.
 * Relative file names resolve against the site file's folder. footfallSite and handAreasTo pass
 * the areas to the people-counting plug-in, and heatmapCameras picks this station's heatmap
 * cameras.
 */
#include "SiteConfig.h"

#include "ILocalPluginCommunication.h"
#include "PluginQuorvexCommon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace {

// Builds the dotted path used in error messages: ("", "station") gives "station" and ("api",
// "keyFile") gives "api.keyFile".
QString keyPath(const QString& parent, const char* key)
{
    return parent.isEmpty() ? QLatin1String(key) : parent + QLatin1Char('.') + QLatin1String(key);
}

// With keyPath, this gives messages such as "areas[2].cameras[0].id": ("areas", 2) gives
// "areas[2]".
QString indexPath(const QString& parent, int index)
{
    return parent + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

// Reads typed values out of the document, remembering the first defect with its key path.
// Keys it is not asked for are left alone, so settings of later services do not break it.
class SiteReader
{
public:
    enum Presence { Required, Optional };

    bool failed() const { return !error.isEmpty(); }
    // Only the first defect is kept and later calls are ignored. The reported error is therefore
    // the first one met in reading order.
    void fail(const QString& path, const QString& what)
    {
        if (error.isEmpty())
            error = path + QStringLiteral(": ") + what;
    }

    // Returns the trimmed text. A missing key gives the fallback, and a defect only when it is
    // Required. A non-string, or a blank string when mayBeEmpty is false, records a defect and
    // gives the fallback. With mayBeEmpty, "   " yields an empty string.
    QString string(const QJsonObject& object, const QString& parent, const char* key, Presence presence,
                   const QString& fallback = QString(), bool mayBeEmpty = false)
    {
        const QString path = keyPath(parent, key);
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined()) {
            if (presence == Required)
                fail(path, QStringLiteral("missing"));
            return fallback;
        }
        if (!value.isString() || (!mayBeEmpty && value.toString().trimmed().isEmpty())) {
            fail(path, mayBeEmpty ? QStringLiteral("must be a string") : QStringLiteral("must be a non-empty string"));
            return fallback;
        }
        return value.toString().trimmed();
    }

    int integer(const QJsonObject& object, const QString& parent, const char* key, int minimum, int maximum,
                int fallback)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined())
            return fallback;
        // The floor test rejects fractions, so 2.5 fails and 3.0 gives 3. Both range bounds are
        // inclusive. A missing key is never an error here; the caller's fallback stands.
        const double number = value.toDouble(-1.5);
        if (!value.isDouble() || std::floor(number) != number || number < minimum || number > maximum) {
            fail(keyPath(parent, key),
                 QStringLiteral("must be a whole number from %1 to %2").arg(minimum).arg(maximum));
            return fallback;
        }
        return int(number);
    }

    bool boolean(const QJsonObject& object, const QString& parent, const char* key, bool fallback)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined())
            return fallback;
        // A wrong type records a defect, and toBool then returns the fallback, because the value
        // is not a bool.
        if (!value.isBool())
            fail(keyPath(parent, key), QStringLiteral("must be true or false"));
        return value.toBool(fallback);
    }

    // A missing optional list gives an empty array, so the caller's loop runs zero times.
    QJsonArray array(const QJsonObject& object, const QString& parent, const char* key, Presence presence)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined()) {
            if (presence == Required)
                fail(keyPath(parent, key), QStringLiteral("missing"));
            return QJsonArray();
        }
        if (!value.isArray()) {
            fail(keyPath(parent, key), QStringLiteral("must be a list"));
            return QJsonArray();
        }
        return value.toArray();
    }

    // A non-object records a defect and yields an empty object. Reads from that object then fall
    // back, and their defects are dropped behind this first one.
    QJsonObject object(const QJsonValue& value, const QString& path)
    {
        if (!value.isObject())
            fail(path, QStringLiteral("must be an object"));
        return value.toObject();
    }

    QString error;
};

QString position(const QByteArray& text, int offset)
{
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

// A settings object of the site file, such as "reports": false when it is not there. A misspelt
// key would silently keep its default; it is named instead.
bool settingsObject(SiteReader& reader, const QJsonObject& root, const QString& path, const QStringList& known,
                    QJsonObject* object)
{
    // An absent object returns false, so the caller keeps its defaults. A present non-object still
    // returns true, with an empty object and a recorded defect.
    const QJsonValue entry = root.value(path);
    if (entry.isUndefined())
        return false;
    *object = reader.object(entry, path);
    // Every unknown key is checked, but only the first one ends up in the error.
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (!known.contains(it.key()))
            reader.fail(path + QLatin1Char('.') + it.key(),
                        QStringLiteral("unknown key (known: %1)").arg(known.join(QLatin1String(", "))));
    }
    return true;
}

// Each current value is passed as the fallback, so keys left out keep their defaults. catchUpDays
// alone may be 0.
void readReportSettings(SiteReader& reader, const QJsonObject& root, SiteReportSettings* settings)
{
    using namespace PluginQuorvexCommon::Setting;
    const QString path = QStringLiteral("reports");
    QJsonObject reports;
    if (!settingsObject(reader, root, path,
                        { HeatmapSnapshotTimeoutSeconds, HeatmapDrawingLimit, ChartTimeoutSeconds, CatchUpDays,
                          QStringLiteral("concurrentRuns") },
                        &reports))
        return;
    settings->heatmapSnapshotTimeoutSeconds = reader.integer(reports, path, HeatmapSnapshotTimeoutSeconds, 1, 3600,
                                                             settings->heatmapSnapshotTimeoutSeconds);
    settings->heatmapDrawingLimit = reader.integer(reports, path, HeatmapDrawingLimit, 1, 64, settings->heatmapDrawingLimit);
    settings->chartTimeoutSeconds = reader.integer(reports, path, ChartTimeoutSeconds, 1, 86400,
                                                   settings->chartTimeoutSeconds);
    settings->catchUpDays = reader.integer(reports, path, CatchUpDays, 0, 366, settings->catchUpDays);
    settings->concurrentRuns = reader.integer(reports, path, "concurrentRuns", 1, 64, settings->concurrentRuns);
}

// noticeIntervalMinutes reaches at most 7 * 24 * 60 = 10080, one week.
void readRunSettings(SiteReader& reader, const QJsonObject& root, SiteRunSettings* settings)
{
    const QString path = QStringLiteral("runs");
    QJsonObject runs;
    if (!settingsObject(reader, root, path,
                        { QStringLiteral("keepDays"), QStringLiteral("failureNotices"),
                          QStringLiteral("noticeIntervalMinutes") },
                        &runs))
        return;
    settings->keepDays = reader.integer(runs, path, "keepDays", 0, 3650, settings->keepDays);
    settings->failureNotices = reader.boolean(runs, path, "failureNotices", settings->failureNotices);
    settings->noticeIntervalMinutes =
        reader.integer(runs, path, "noticeIntervalMinutes", 1, 7 * 24 * 60, settings->noticeIntervalMinutes);
}

void readApiSettings(SiteReader& reader, const QJsonObject& root, const QString& baseDir, SiteApiSettings* settings)
{
    const QString path = QStringLiteral("api");
    QJsonObject api;
    if (!settingsObject(reader, root, path,
                        { QStringLiteral("listenAddress"), QStringLiteral("certificateFile"), QStringLiteral("keyFile"),
                          QStringLiteral("metricsWithoutToken") },
                        &api))
        return;
    settings->listenAddress = reader.string(api, path, "listenAddress", SiteReader::Optional, settings->listenAddress);
    settings->metricsWithoutToken = reader.boolean(api, path, "metricsWithoutToken", settings->metricsWithoutToken);
    const QString certificate = reader.string(api, path, "certificateFile", SiteReader::Optional);
    const QString key = reader.string(api, path, "keyFile", SiteReader::Optional);
    // Stops on any earlier defect, so the address and TLS checks below never run on fallback
    // values.
    if (reader.failed())
        return;
    // Host names such as "localhost" give a null address, so only literal IP addresses pass.
    if (QHostAddress(settings->listenAddress).isNull()) {
        reader.fail(path + QStringLiteral(".listenAddress"), QStringLiteral("must be an IP address"));
        return;
    }
    // Exactly one of the two given: the error names the one that is missing.
    if (certificate.isEmpty() != key.isEmpty()) {
        reader.fail(path + (certificate.isEmpty() ? QStringLiteral(".certificateFile") : QStringLiteral(".keyFile")),
                    QStringLiteral("missing: TLS needs both certificateFile and keyFile"));
        return;
    }
    // Plain HTTP is allowed only on the loopback address. The comparison is textual against
    // SiteApiSettings::Loopback, so another spelling of the same address is refused.
    if (certificate.isEmpty() && settings->listenAddress != QLatin1String(SiteApiSettings::Loopback)) {
        reader.fail(path + QStringLiteral(".listenAddress"),
                    QStringLiteral("listening on %1 needs TLS: give api.certificateFile and api.keyFile (PEM files), "
                                   "or listen on %2 only")
                        .arg(settings->listenAddress, QLatin1String(SiteApiSettings::Loopback)));
        return;
    }
    if (!certificate.isEmpty()) {
        // Relative names resolve against the site file's folder. Absolute names are kept as they
        // are.
        settings->certificateFile = QDir(baseDir).absoluteFilePath(certificate);
        settings->keyFile = QDir(baseDir).absoluteFilePath(key);
    }
}

// The "eventDatabase" object: a PostgreSQL server's URL, split into what the driver takes. A
// password in the URL would end up in logs and backups of the site file, so it is refused.
void readEventDatabaseSettings(SiteReader& reader, const QJsonObject& root, const QString& baseDir,
                               SiteEventDatabaseSettings* settings)
{
    const QString path = QStringLiteral("eventDatabase");
    QJsonObject object;
    if (!settingsObject(reader, root, path,
                        { QStringLiteral("url"), QStringLiteral("passwordFile"),
                          QStringLiteral("connectTimeoutSeconds"), QStringLiteral("queryTimeoutSeconds"),
                          QStringLiteral("reconnectSeconds") },
                        &object))
        return;
    // Once "eventDatabase" is present, "url" is required.
    const QString url = reader.string(object, path, "url", SiteReader::Required);
    const QString passwordFile = reader.string(object, path, "passwordFile", SiteReader::Optional);
    // libpq takes no connect timeout below 2 seconds.
    settings->connectTimeoutSeconds =
        reader.integer(object, path, "connectTimeoutSeconds", 2, 600, settings->connectTimeoutSeconds);
    settings->queryTimeoutSeconds =
        reader.integer(object, path, "queryTimeoutSeconds", 1, 86400, settings->queryTimeoutSeconds);
    settings->reconnectSeconds = reader.integer(object, path, "reconnectSeconds", 1, 3600, settings->reconnectSeconds);
    if (reader.failed())
        return;
    const QString urlPath = path + QStringLiteral(".url");
    // StrictMode makes malformed URLs invalid instead of letting the parser repair them.
    const QUrl parsed(url, QUrl::StrictMode);
    const bool postgres = parsed.scheme() == QLatin1String("postgresql") || parsed.scheme() == QLatin1String("postgres");
    if (!parsed.isValid() || !postgres) {
        reader.fail(urlPath, QStringLiteral("must be postgresql://USER@HOST:PORT/DATABASE"));
        return;
    }
    if (!parsed.password().isEmpty()) {
        reader.fail(urlPath, QStringLiteral("must not hold a password: give eventDatabase.passwordFile or set "
                                            "PLUGINSERVER_EVENTDB_PASSWORD"));
        return;
    }
    // Drops the leading slash: "/events" gives "events". A path of "/" or "/a/b" is rejected.
    const QString database = parsed.path().mid(1);
    if (database.isEmpty() || database.contains(QLatin1Char('/'))) {
        reader.fail(urlPath, QStringLiteral("must name the database: postgresql://USER@HOST:PORT/DATABASE"));
        return;
    }
    // The URL's host is the default, and a "host" query item replaces it. A repeated parameter
    // keeps its last value.
    settings->host = parsed.host();
    const QUrlQuery query(parsed);
    for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
        if (item.first == QLatin1String("host")) {
            settings->host = item.second;
        } else if (item.first == QLatin1String("sslmode")) {
            settings->sslMode = item.second;
        } else {
            reader.fail(urlPath, QStringLiteral("unknown parameter \"%1\" (known: host, sslmode)").arg(item.first));
            return;
        }
    }
    // Checked after the query items, so either the authority or ?host= can supply the server.
    if (settings->host.isEmpty()) {
        reader.fail(urlPath, QStringLiteral("must name the server: a host, or ?host=/folder/of/the/socket"));
        return;
    }
    settings->url = url;
    settings->port = parsed.port(SiteEventDatabaseSettings::DefaultPort);
    settings->user = parsed.userName();
    settings->database = database;
    // Without passwordFile, the field keeps whatever it held before.
    if (!passwordFile.isEmpty())
        settings->passwordFile = QDir(baseDir).absoluteFilePath(passwordFile);
}

// The "mail" object: an SMTP server, else the outbox folder. The password belongs in the
// environment or an owner-only file, never in the site file.
void readMailSettings(SiteReader& reader, const QJsonObject& root, const QString& baseDir, MailSettings* settings)
{
    const QString path = QStringLiteral("mail");
    QJsonObject mail;
    if (!settingsObject(reader, root, path,
                        { QStringLiteral("outboxDir"), QStringLiteral("smtpUrl"), QStringLiteral("user"),
                          QStringLiteral("passwordFile"), QStringLiteral("caFile"), QStringLiteral("timeoutSeconds") },
                        &mail))
        return;
    // Resolves relative names against the site file's folder but leaves an empty value empty.
    // Otherwise "not used" would turn into the folder itself.
    const auto file = [&](const char* key) {
        const QString value = reader.string(mail, path, key, SiteReader::Optional, QString(), true);
        return value.isEmpty() ? value : QDir(baseDir).absoluteFilePath(value);
    };
    // An empty value means the setting is not used, as it always has.
    settings->outboxDir = file("outboxDir");
    settings->smtpUrl = reader.string(mail, path, "smtpUrl", SiteReader::Optional, QString(), true);
    settings->user = reader.string(mail, path, "user", SiteReader::Optional, QString(), true);
    settings->passwordFile = file("passwordFile");
    settings->caFile = file("caFile");
    settings->timeoutSeconds = reader.integer(mail, path, "timeoutSeconds", 1, 3600, settings->timeoutSeconds);
    // With no smtpUrl, mail goes to the outbox. user, passwordFile and caFile are then kept
    // without further checks.
    if (reader.failed() || settings->smtpUrl.isEmpty())
        return;
    const QString urlPath = path + QStringLiteral(".smtpUrl");
    const QUrl url(settings->smtpUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("smtp") && scheme != QLatin1String("smtps"))) {
        reader.fail(urlPath, QStringLiteral("must be smtp://host[:port] or smtps://host[:port]"));
        return;
    }
    // userInfo covers both the user name and the password, so either one in the URL is refused.
    if (!url.userInfo().isEmpty())
        reader.fail(urlPath, QStringLiteral("must not hold a user or password; use \"user\" and %1 or \"passwordFile\"")
                                 .arg(QLatin1String(MailSettings::PasswordVariable)));
}

// The document itself: valid JSON whose top level is an object.
bool readDocument(const QByteArray& json, QJsonObject* root, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // The parser reports a byte offset, which position turns into a line and column for the
    // message.
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not valid JSON at %1: %2")
                     .arg(position(json, parseError.offset), parseError.errorString());
        return false;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("the top level must be an object");
        return false;
    }
    *root = document.object();
    return true;
}

// The top-level keys of this station: its name, its relay and its secret.
void readStationSettings(SiteReader& reader, const QJsonObject& root, const QString& baseDir, SiteConfig* result)
{
    // The top-level relayPort may be 0, while entries in "stations" need 1 to 65535.
    result->stationName = reader.string(root, QString(), "station", SiteReader::Required);
    result->relayPort = quint16(reader.integer(root, QString(), "relayPort", 0, 65535, SiteConfig::DefaultRelayPort));
    result->relayListenAddress = reader.string(root, QString(), "relayListenAddress", SiteReader::Optional);
    // An empty relayListenAddress skips the check.
    if (!result->relayListenAddress.isEmpty() && QHostAddress(result->relayListenAddress).isNull())
        reader.fail(QStringLiteral("relayListenAddress"), QStringLiteral("must be an IP address"));
    result->relayTimeoutSeconds =
        reader.integer(root, QString(), "relayTimeoutSeconds", 1, 86400, SiteConfig::DefaultRelayTimeoutSeconds);
    const QString secretFile = reader.string(root, QString(), "secretFile", SiteReader::Optional);
    if (!secretFile.isEmpty())
        result->secretFile = QDir(baseDir).absoluteFilePath(secretFile);
}

// The other stations; their names, which the areas may refer to.
QSet<QString> readStations(SiteReader& reader, const QJsonObject& root, SiteConfig* result)
{
    const QJsonArray stations = reader.array(root, QString(), "stations", SiteReader::Optional);
    QSet<QString> stationNames;
    // The loop stops at the first defect. Later entries are neither read nor checked.
    for (int i = 0; i < stations.size() && !reader.failed(); ++i) {
        const QString path = indexPath(QStringLiteral("stations"), i);
        const QJsonObject object = reader.object(stations[i], path);
        SiteStation station;
        station.name = reader.string(object, path, "name", SiteReader::Required);
        station.host = reader.string(object, path, "host", SiteReader::Required);
        station.relayPort = quint16(reader.integer(object, path, "relayPort", 1, 65535, SiteConfig::DefaultRelayPort));
        // Breaks before the name checks, so duplicates are compared only among names that were
        // read correctly.
        if (reader.failed())
            break;
        // A clashing station is still appended. The recorded defect makes parse discard the whole
        // result.
        if (station.name == result->stationName)
            reader.fail(path + QStringLiteral(".name"),
                        QStringLiteral("\"%1\" is this station's own name").arg(station.name));
        else if (stationNames.contains(station.name))
            reader.fail(path + QStringLiteral(".name"), QStringLiteral("\"%1\" is named twice").arg(station.name));
        stationNames.insert(station.name);
        result->stations.append(station);
    }
    return stationNames;
}

// The name defaults to the id. cameraIds belongs to one area, so the same camera id may appear in
// different areas.
SiteCamera readCamera(SiteReader& reader, const QJsonObject& cameraObject, const QString& cameraPath,
                      QSet<QString>* cameraIds)
{
    SiteCamera camera;
    camera.id = reader.string(cameraObject, cameraPath, "id", SiteReader::Required);
    camera.name = reader.string(cameraObject, cameraPath, "name", SiteReader::Optional, camera.id);
    if (!reader.failed() && cameraIds->contains(camera.id))
        reader.fail(cameraPath + QStringLiteral(".id"),
                    QStringLiteral("\"%1\" is already a camera of this area").arg(camera.id));
    cameraIds->insert(camera.id);
    camera.heatmap = reader.boolean(cameraObject, cameraPath, "heatmap", false);
    const QJsonValue fov = cameraObject.value(QLatin1String("fov"));
    if (!fov.isUndefined() && !reader.failed()) {
        const QString fovPath = cameraPath + QStringLiteral(".fov");
        const QJsonObject fovObject = reader.object(fov, fovPath);
        // A missing width or height falls back to 0, which the range 1 to 65535 can never give. 0
        // therefore means "not given" in the test below.
        camera.fovWidth = reader.integer(fovObject, fovPath, "width", 1, 65535, 0);
        camera.fovHeight = reader.integer(fovObject, fovPath, "height", 1, 65535, 0);
        if (!reader.failed() && (camera.fovWidth == 0 || camera.fovHeight == 0))
            reader.fail(fovPath, QStringLiteral("needs both width and height"));
    }
    // "rules" is required and must hold at least one entry.
    const QJsonArray rules = reader.array(cameraObject, cameraPath, "rules", SiteReader::Required);
    if (!reader.failed() && rules.isEmpty())
        reader.fail(cameraPath + QStringLiteral(".rules"), QStringLiteral("must name at least one rule"));
    for (int k = 0; k < rules.size() && !reader.failed(); ++k) {
        if (!rules[k].isString() || rules[k].toString().trimmed().isEmpty())
            reader.fail(indexPath(cameraPath + QStringLiteral(".rules"), k),
                        QStringLiteral("must be a non-empty string"));
        // A bad entry is still appended, but the recorded defect ends the loop and parse discards
        // the result.
        camera.rules.append(rules[k].toString().trimmed());
    }
    return camera;
}

void readAreas(SiteReader& reader, const QJsonObject& root, const QSet<QString>& stationNames, SiteConfig* result)
{
    const QJsonArray areas = reader.array(root, QString(), "areas", SiteReader::Optional);
    QSet<QString> areaIds;
    for (int i = 0; i < areas.size() && !reader.failed(); ++i) {
        const QString path = indexPath(QStringLiteral("areas"), i);
        const QJsonObject object = reader.object(areas[i], path);
        SiteArea area;
        area.id = reader.string(object, path, "id", SiteReader::Required);
        area.name = reader.string(object, path, "name", SiteReader::Optional, area.id);
        // An empty or missing station means the area belongs to this station.
        area.station = reader.string(object, path, "station", SiteReader::Optional, QString(), true);
        if (reader.failed())
            break;
        // An area with a duplicate id reports only that defect; its station is not checked as
        // well.
        if (areaIds.contains(area.id))
            reader.fail(path + QStringLiteral(".id"), QStringLiteral("\"%1\" is used by an earlier area").arg(area.id));
        else if (!area.station.isEmpty() && area.station != result->stationName && !stationNames.contains(area.station))
            reader.fail(path + QStringLiteral(".station"),
                        QStringLiteral("\"%1\" is neither this station nor one of \"stations\"").arg(area.station));
        areaIds.insert(area.id);

        // "cameras" is optional, so an area with no cameras is accepted.
        const QJsonArray cameras = reader.array(object, path, "cameras", SiteReader::Optional);
        QSet<QString> cameraIds;
        for (int j = 0; j < cameras.size() && !reader.failed(); ++j) {
            const QString cameraPath = indexPath(path + QStringLiteral(".cameras"), j);
            area.cameras.append(readCamera(reader, reader.object(cameras[j], cameraPath), cameraPath, &cameraIds));
        }
        result->areas.append(area);
    }
}

SiteCamera demoCamera(const char* id, const char* name, bool heatmap = false)
{
    // Every demo camera gets the single rule "Door" and no field of view.
    SiteCamera camera { QLatin1String(id), QLatin1String(name), { QStringLiteral("Door") } };
    camera.heatmap = heatmap;
    return camera;
}

} // namespace

// Built in code and not from a file. fromFile and filePath are not set here, unlike in parse and
// load.
SiteConfig SiteConfig::demo()
{
    SiteConfig site;
    site.stationName = QStringLiteral("demo");
    site.areas = {
        { QStringLiteral("area-1"), QStringLiteral("Entrance"), QString(),
          { demoCamera("cam-1", "Entrance left", true), demoCamera("cam-2", "Entrance right", true) } },
        { QStringLiteral("area-2"), QStringLiteral("Food court"), QString(),
          { demoCamera("cam-3", "Food court north"), demoCamera("cam-4", "Food court south") } },
        { QStringLiteral("area-3"), QStringLiteral("Car park exit"), QString(),
          { demoCamera("cam-5", "Car park lane 1"), demoCamera("cam-6", "Car park lane 2") } },
    };
    return site;
}

// An empty path gives the demo site. Any other path must load, with no fallback to the demo.
bool SiteConfig::loadOrDemo(const QString& path, SiteConfig* site, QString* error)
{
    if (!path.isEmpty())
        return load(path, site, error);
    *site = demo();
    return true;
}

// filePath is set only on success. Parse errors are prefixed with the path.
bool SiteConfig::load(const QString& path, SiteConfig* site, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the site file %1: %2").arg(path, file.errorString());
        return false;
    }
    // The folder that parse uses to resolve the relative file names in the site file.
    const QString baseDir = QFileInfo(path).absolutePath();
    if (!parse(file.readAll(), baseDir, site, error)) {
        *error = QStringLiteral("site file %1: %2").arg(path, *error);
        return false;
    }
    site->filePath = path;
    return true;
}

// Every reader runs even after a defect, and their order decides which defect is reported first.
// Station settings come first so stationName is known when the stations and areas are checked. On
// failure, *site is untouched.
bool SiteConfig::parse(const QByteArray& json, const QString& baseDir, SiteConfig* site, QString* error)
{
    QJsonObject root;
    if (!readDocument(json, &root, error))
        return false;

    SiteReader reader;
    SiteConfig result;
    result.fromFile = true;
    result.baseDir = baseDir;
    readStationSettings(reader, root, baseDir, &result);

    readReportSettings(reader, root, &result.reports);
    readRunSettings(reader, root, &result.runs);
    readEventDatabaseSettings(reader, root, baseDir, &result.eventDatabase);
    readApiSettings(reader, root, baseDir, &result.api);
    readMailSettings(reader, root, baseDir, &result.mail);

    // The stations are read before the areas, whose station names must match this station or a
    // listed station.
    const QSet<QString> stationNames = readStations(reader, root, &result);
    readAreas(reader, root, stationNames, &result);

    if (reader.failed()) {
        *error = reader.error;
        return false;
    }
    *site = result;
    return true;
}

// Returns a pointer into the stations list, or nullptr when no station has that name. The pointer
// stays valid only while the list is unchanged.
const SiteStation* SiteConfig::station(const QString& name) const
{
    for (const SiteStation& station : stations) {
        if (station.name == name)
            return &station;
    }
    return nullptr;
}

// Empty for an area of this station. An area with an empty station also gives empty, because it
// returns area.station, which is empty. Otherwise it returns the other station's name.
QString SiteConfig::relayPath(const SiteArea& area) const
{
    return area.station == stationName ? QString() : area.station;
}

// Carries only ids, names, rules and relayPath. The heatmap and field-of-view settings are not
// passed to the plug-in.
QVariantMap SiteConfig::footfallSite() const
{
    QVariantList areaList;
    for (const SiteArea& area : areas) {
        QVariantList cameraList;
        for (const SiteCamera& camera : area.cameras) {
            cameraList.append(QVariantMap { { QStringLiteral("id"), camera.id },
                                            { QStringLiteral("name"), camera.name },
                                            { QStringLiteral("rules"), camera.rules } });
        }
        areaList.append(QVariantMap { { QStringLiteral("id"), area.id },
                                      { QStringLiteral("name"), area.name },
                                      { QStringLiteral("relayPath"), relayPath(area) },
                                      { QStringLiteral("cameras"), cameraList } });
    }
    return QVariantMap { { QStringLiteral("station"), stationName }, { QStringLiteral("areas"), areaList } };
}

// Fails in two distinct ways: the call to setSite could not be made, or the plug-in made it and
// returned false.
bool SiteConfig::handAreasTo(ILocalPluginCommunication& communication, QString* error) const
{
    const QVariantMap site = footfallSite();
    bool accepted = false;
    if (!communication.InvokePluginMethod(QLatin1String(PluginQuorvexCommon::FootfallPluginId), "setSite",
                                          Q_RETURN_ARG(bool, accepted), { Q_ARG(QVariantMap, site) })) {
        *error = QStringLiteral("the people-counting plug-in %1 is not loaded or cannot take a site")
                     .arg(QLatin1String(PluginQuorvexCommon::FootfallPluginId));
        return false;
    }
    if (!accepted) {
        *error = QStringLiteral("the people-counting plug-in refused the site's areas");
        return false;
    }
    return true;
}

// Keeps the first camera with a given id across this station's areas, since ids need only be
// unique within one area.
QList<SiteCamera> SiteConfig::heatmapCameras() const
{
    QList<SiteCamera> cameras;
    QSet<QString> ids;
    for (const SiteArea& area : areas) {
        // Another station's cameras record on that station.
        if (!relayPath(area).isEmpty())
            continue;
        for (const SiteCamera& camera : area.cameras) {
            if (camera.heatmap && !ids.contains(camera.id)) {
                ids.insert(camera.id);
                cameras.append(camera);
            }
        }
    }
    return cameras;
}
