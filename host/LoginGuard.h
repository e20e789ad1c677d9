#pragma once

#include "EventsList.h"
#include "FtpSrv.h"
#include "SettingsKeys.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <functional>
#include <optional>

// The log-in defences that look beyond one connection, kept in memory only: an address with too
// many refused log-ins in a while is banned for a while, and one address may hold only so many
// connections. Every limit is read from the settings at its use.
class TLoginGuard
{
public:
    // Milliseconds on a clock that never goes back.
    using TClock = std::function<qint64()>;

    TLoginGuard(TEventsList &events, const TServerSettings &settings, TClock clock = SteadyClock);

    // The reply that refuses a new connection, or nothing when it may go on.
    std::optional<QByteArray> ConnectRefusal(const TFtpServer &server,
                                             const TFtpCtrlSocket *client);
    // Counts a refused log-in against the client's address, bans the address when that makes
    // too many, and says how the refusal is answered on the client's connection.
    void LoginRefused(const TFtpCtrlSocket *client, TFtpLoginRefusal &refusal);
    bool IsBanned(const QByteArray &address);

    static qint64 SteadyClock();

private:
    struct TRecord
    {
        QList<qint64> Failures; // in the order they happened
        qint64 BannedUntil = 0;
    };

    qint64 WindowMs() const;
    void ForgetOld(TRecord &record, qint64 now) const;
    void SweepRecords(qint64 now);

    TEventsList &FEvents;
    const TServerSettings &FSettings;
    TClock FClock;
    QHash<QByteArray, TRecord> FRecords;
    // The record count at which the records that hold nothing any more are dropped.
    qsizetype FSweepAt = 1024;
};
