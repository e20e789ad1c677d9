/*
 * Counts refused log-ins per peer address and derives bans, closed connections and reply delays
 * from them. LoginRefused stamps the address's record and, at the limit, replaces the stamps with
 * the end of a ban, which ConnectRefusal checks when that address connects again. Old entries are
 * dropped when a record is looked up or swept, so no timer is needed.
 */
#include "LoginGuard.h"

#include <QDeadlineTimer>

#include <algorithm>

TLoginGuard::TLoginGuard(TEventsList &events, const TServerSettings &settings, TClock clock)
    : FEvents(events)
    , FSettings(settings)
    , FClock(std::move(clock))
{
}

qint64 TLoginGuard::SteadyClock()
{
    return QDeadlineTimer::current().deadline();
}

qint64 TLoginGuard::WindowMs() const
{
    // BanMinutes serves twice: as the span in which failures add up and as the length of the ban.
    return qint64(FSettings.ReadInt("BanMinutes")) * 60 * 1000;
}

void TLoginGuard::ForgetOld(TRecord &record, qint64 now) const
{
    const qint64 from = now - WindowMs();
    // The stamps ascend, so everything before the first one still inside the window can go.
    const auto kept = std::find_if(record.Failures.cbegin(), record.Failures.cend(),
                                   [from](qint64 at) { return at > from; });
    record.Failures.erase(record.Failures.cbegin(), kept);
    // A value of 0 stands for no ban, and a ban ends at the very millisecond it names.
    if (record.BannedUntil != 0 && record.BannedUntil <= now)
        record.BannedUntil = 0;
}

void TLoginGuard::SweepRecords(qint64 now)
{
    if (FRecords.size() < FSweepAt)
        return;
    for (auto it = FRecords.begin(); it != FRecords.end();) {
        ForgetOld(*it, now);
        if (it->Failures.isEmpty() && it->BannedUntil == 0)
            it = FRecords.erase(it);
        else
            ++it;
    }
    // SECURITY: sweeping again only once the records have doubled keeps the cost per refused
    // log-in constant, however many addresses an attacker uses.
    FSweepAt = std::max<qsizetype>(1024, FRecords.size() * 2);
}

bool TLoginGuard::IsBanned(const QByteArray &address)
{
    const auto it = FRecords.find(address);
    if (it == FRecords.end())
        return false;
    ForgetOld(*it, FClock());
    return it->BannedUntil != 0;
}

std::optional<QByteArray> TLoginGuard::ConnectRefusal(const TFtpServer &server,
                                                      const TFtpCtrlSocket *client)
{
    if (IsBanned(client->PeerAddr))
        return QByteArray("421 Too many failed log-ins; try again later.");
    const int limit = FSettings.ReadInt("MaxClientsPerAddress");
    if (limit <= 0)
        return std::nullopt;
    // Connections that have already closed and wait to be freed hold no slot.
    const auto sameAddress = std::count_if(
        server.Clients.cbegin(), server.Clients.cend(), [client](const TFtpCtrlSocket *other) {
            return other->PeerAddr == client->PeerAddr && other->State() == wsConnected;
        });
    // With a limit of 3, a count of 3 passes and 4 is refused.
    if (sameAddress > limit)
        return QByteArray("421 Too many connections from your address.");
    return std::nullopt;
}

void TLoginGuard::LoginRefused(const TFtpCtrlSocket *client, TFtpLoginRefusal &refusal)
{
    refusal.DelayMs = FSettings.ReadInt("LoginFailureDelay");
    const int maxFailures = FSettings.ReadInt("MaxLoginFailures");
    // A limit of 0 turns closing off, but the delay above still applies.
    refusal.Close = maxFailures > 0 && client->LoginFailures >= maxFailures;

    const int banFailures = FSettings.ReadInt("BanFailures");
    if (banFailures <= 0)
        return;
    const qint64 now = FClock();
    // The sweep can erase records, so it must finish before a reference into the hash is taken.
    SweepRecords(now);
    TRecord &record = FRecords[client->PeerAddr];
    ForgetOld(record, now);
    // A ban already running is neither lengthened nor announced again.
    if (record.BannedUntil != 0)
        return;
    record.Failures.append(now);
    // With BanFailures 5 and BanMinutes 10, four refusals only leave stamps; a fifth within ten
    // minutes starts a ban of ten minutes.
    if (record.Failures.size() < banFailures)
        return;
    const int minutes = FSettings.ReadInt("BanMinutes");
    // Counting starts from zero once the ban is over.
    record.Failures.clear();
    record.BannedUntil = now + qint64(minutes) * 60 * 1000;
    FEvents.Add("! " + client->PeerAddr + " banned for " + QByteArray::number(minutes) +
                " minutes");
}
