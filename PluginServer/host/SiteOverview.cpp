/*
 * Builds the console's site JSON. areasAndStation describes the configured areas and cameras. A
 * StationProbe opens one TCP connection per configured station at once and notes for each whether
 * it connected or failed. When every station has settled, or the timeout fires, finish adds the
 * stations array and calls done once. describe only creates the probe, which holds a reference to
 * the site and frees itself after finishing.
 */
#include "SiteOverview.h"

#include "SiteConfig.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

QJsonObject areasAndStation(const SiteConfig& site)
{
    QJsonArray areas;
    for (const SiteArea& area : site.areas) {
        QJsonArray cameras;
        for (const SiteCamera& camera : area.cameras)
            cameras.append(QJsonObject { { QStringLiteral("id"), camera.id },
                                         { QStringLiteral("name"), camera.name },
                                         { QStringLiteral("heatmap"), camera.heatmap },
                                         { QStringLiteral("rules"), QJsonArray::fromStringList(camera.rules) } });
        // An area naming no station, or this station's own name, counts as this station's and is
        // shown with its name.
        const bool own = area.station.isEmpty() || area.station == site.stationName;
        areas.append(QJsonObject { { QStringLiteral("id"), area.id },
                                   { QStringLiteral("name"), area.name },
                                   { QStringLiteral("station"), own ? site.stationName : area.station },
                                   { QStringLiteral("ownStation"), own },
                                   { QStringLiteral("cameras"), cameras } });
    }
    return QJsonObject { { QStringLiteral("station"), site.stationName }, { QStringLiteral("areas"), areas } };
}

// One probe of every station: a TCP connection to its relay port, which says the station's host
// is up and its relay listens (not that it would take this station's secret).
class StationProbe : public QObject
{
public:
    StationProbe(const SiteConfig& site, int timeoutMs, std::function<void(const QJsonObject&)> done)
        : m_site(site)
        , m_timeoutMs(timeoutMs)
        , m_done(std::move(done))
    {
        m_elapsed.start();
        // Results are pushed in the same order as site.stations, so finish can pair them by index.
        // Each socket is a child of the probe and goes with it.
        for (const SiteStation& station : site.stations) {
            auto* socket = new QTcpSocket(this);
            m_results.push_back({ socket, false, false, QString() });
            const size_t index = m_results.size() - 1;
            connect(socket, &QTcpSocket::connected, this, [this, index] {
                settle(index, true, QStringLiteral("relay port answered in %1 ms").arg(m_elapsed.elapsed()));
            });
            connect(socket, &QAbstractSocket::errorOccurred, this, [this, index, socket] {
                settle(index, false, socket->errorString());
            });
            socket->connectToHost(station.host, station.relayPort);
        }
        // The timeout ends the probe even when some stations never answer.
        QTimer::singleShot(timeoutMs, this, [this] { finish(); });
        // With no stations, finish still comes on a later loop turn, never from inside describe.
        if (m_results.empty())
            QTimer::singleShot(0, this, [this] { finish(); });
    }

private:
    struct Result
    {
        QTcpSocket* socket;
        bool settled;
        bool reached;
        QString detail;
    };

    // The first signal per station wins; any later one from the same socket is ignored. The
    // connection is dropped at once because only reachability is reported. When the last station
    // settles, finish runs without waiting for the timeout.
    void settle(size_t index, bool reached, const QString& detail)
    {
        Result& result = m_results[index];
        if (result.settled)
            return;
        result = { result.socket, true, reached, detail };
        result.socket->abort();
        for (const Result& other : m_results)
            if (!other.settled)
                return;
        finish();
    }

    void finish()
    {
        // Both the timeout and the last settle can reach finish; only the first builds and
        // reports.
        if (m_finished)
            return;
        m_finished = true;
        QJsonObject overview = areasAndStation(m_site);
        QJsonArray stations;
        for (int i = 0; i < m_site.stations.size(); ++i) {
            const SiteStation& station = m_site.stations[i];
            const Result& result = m_results[size_t(i)];
            stations.append(QJsonObject {
                { QStringLiteral("name"), station.name },
                { QStringLiteral("host"), station.host },
                { QStringLiteral("relayPort"), int(station.relayPort) },
                { QStringLiteral("reachable"), result.settled && result.reached },
                { QStringLiteral("detail"),
                  result.settled ? result.detail : QStringLiteral("no answer within %1 s").arg(m_timeoutMs / 1000.0) } });
        }
        overview.insert(QStringLiteral("stations"), stations);
        m_done(overview);
        // Deleted after returning to the event loop, which also frees the sockets and cancels the
        // pending timeout.
        deleteLater();
    }

    const SiteConfig& m_site;
    int m_timeoutMs;
    std::function<void(const QJsonObject&)> m_done;
    QElapsedTimer m_elapsed;
    std::vector<Result> m_results;
    bool m_finished = false;
};

} // namespace

namespace SiteOverview {

void describe(const SiteConfig& site, int timeoutMs, std::function<void(const QJsonObject&)> done)
{
    // Nothing keeps the probe; it deletes itself once done has been called.
    new StationProbe(site, timeoutMs, std::move(done));
}

} // namespace SiteOverview
