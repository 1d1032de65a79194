#pragma once

#include "MailSettings.h"
#include "PluginQuorvexCommon.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class ILocalPluginCommunication;

struct SiteCamera
{
    QString id;
    QString name;
    QStringList rules;
    bool heatmap = false; // records heatmap data
    int fovWidth = 0; // field of view in pixels; 0: the size of its snapshot picture
    int fovHeight = 0;
};

struct SiteArea
{
    QString id;
    QString name;
    QString station; // owning station; empty means this one
    QList<SiteCamera> cameras;
};

// What the operator tunes of the report plug-in's runs (the "reports" object of the site file).
struct SiteReportSettings
{
    int heatmapSnapshotTimeoutSeconds = PluginQuorvexCommon::Setting::DefaultHeatmapSnapshotTimeoutSeconds;
    int heatmapDrawingLimit = PluginQuorvexCommon::Setting::DefaultHeatmapDrawingLimit;
    int chartTimeoutSeconds = PluginQuorvexCommon::Setting::DefaultChartTimeoutSeconds;
    // Days back a schedule's due times missed while the host was stopped are still run; 0 runs none.
    int catchUpDays = PluginQuorvexCommon::Setting::DefaultCatchUpDays;
    // Report runs going on at once; the others wait in the host's run queue.
    static constexpr int DefaultConcurrentRuns = 2;
    int concurrentRuns = DefaultConcurrentRuns;
};

// How long the run ledger keeps what report runs made (the "runs" object of the site file).
struct SiteRunSettings
{
    static constexpr int DefaultKeepDays = 30;
    // The kept files of a run and its record go once the run is this many days old; 0 keeps nothing.
    int keepDays = DefaultKeepDays;
    // A run that fails or delivers only part is mailed to its subscription's sender, at most once
    // per subscription in this many minutes.
    bool failureNotices = true;
    int noticeIntervalMinutes = 60;
};

// Where the client API and the console listen (the "api" object of the site file). Beyond
// 127.0.0.1 only with TLS: the token and the subscriptions' mail addresses must not cross a
// network in the clear.
struct SiteApiSettings
{
    static constexpr const char* Loopback = "127.0.0.1";

    QString listenAddress = QLatin1String(Loopback);
    QString certificateFile; // PEM; empty: plain HTTP
    QString keyFile;         // PEM private key of the certificate, readable by its owner only
    bool metricsWithoutToken = false; // /metrics answers without the token (it holds no secret)
    bool usesTls() const { return !certificateFile.isEmpty(); }
};

// Where the counting data lives (the "eventDatabase" object of the site file). Without a url the
// host keeps it in the SQLite file of its data folder.
struct SiteEventDatabaseSettings
{
    static constexpr int DefaultPort = 5432;

    bool usesServer() const { return !url.isEmpty(); }

    QString url; // postgresql://user@host:port/database as written; never holds a password
    QString host; // a host name, an address, or a folder holding the server's Unix socket
    int port = DefaultPort;
    QString user; // empty: the operating system's user name
    QString database;
    QString sslMode; // libpq's sslmode; empty: libpq's default
    QString passwordFile; // absolute; empty: PLUGINSERVER_EVENTDB_PASSWORD, ~/.pgpass or none
    int connectTimeoutSeconds = 10;
    int queryTimeoutSeconds = 60;
    // After a failed connection, queries fail at once for this long before the next attempt.
    int reconnectSeconds = 10;
};

// Another station of the site, reached through the relay.
struct SiteStation
{
    QString name;
    QString host;
    quint16 relayPort = 0;
};

// The site this host serves: its own station, the counting areas and the other stations,
// read from the site file or, without one, a one-station demo site.
class SiteConfig
{
public:
    static constexpr quint16 DefaultRelayPort = 8643;
    static constexpr int DefaultRelayTimeoutSeconds = 60;
    // Shorter secrets are refused: the stations' proof is only as strong as the secret.
    static constexpr int MinimumSecretLength = 16;

    static SiteConfig demo();
    // Errors name the file and the key path: "site file F: areas[1].cameras[0].id: ...".
    static bool load(const QString& path, SiteConfig* site, QString* error);
    // The site file at path, or the demo site when path is empty.
    static bool loadOrDemo(const QString& path, SiteConfig* site, QString* error);
    // baseDir resolves a relative secretFile.
    static bool parse(const QByteArray& json, const QString& baseDir, SiteConfig* site, QString* error);

    // The station secret from PLUGINSERVER_STATION_SECRET, else from secretFile (which must be
    // readable by its owner only). Empty without either; an error when other stations need it.
    bool loadStationSecret(QByteArray* secret, QString* error) const;
    // A file holding a secret: refused unless it exists and only its owner may read it. what names
    // it in the error ("the SMTP password file F"). The secret is the file's first line without
    // its line break, or the whole content when the file has no line break.
    static constexpr qint64 MaxSecretFileBytes = 64 * 1024;
    static bool readSecretFile(const QString& path, const QString& what, QByteArray* secret, QString* error);
    // The event database server's password from PLUGINSERVER_EVENTDB_PASSWORD, else from the
    // passwordFile of "eventDatabase" (readable by its owner only). Empty without either.
    bool loadEventDatabasePassword(QString* password, QString* error) const;

    const SiteStation* station(const QString& name) const;
    // The relay path of an area: empty for this station's own, else the owning station's name.
    QString relayPath(const SiteArea& area) const;
    // The areas in the form the people-counting plug-in's setSite takes.
    QVariantMap footfallSite() const;
    // Gives the people-counting plug-in the site's areas.
    bool handAreasTo(ILocalPluginCommunication& communication, QString* error) const;
    // The heatmap cameras of this station's own areas, each once.
    QList<SiteCamera> heatmapCameras() const;

    QString stationName;
    quint16 relayPort = DefaultRelayPort;
    QString relayListenAddress; // empty: every interface
    int relayTimeoutSeconds = DefaultRelayTimeoutSeconds;
    QString secretFile;
    QList<SiteArea> areas;
    QList<SiteStation> stations;
    SiteReportSettings reports;
    SiteRunSettings runs;
    SiteEventDatabaseSettings eventDatabase;
    SiteApiSettings api;
    MailSettings mail;
    bool fromFile = false;
    QString filePath; // the site file; empty for the demo site
    QString baseDir;  // its folder; relative paths in the file are relative to this
};
