// Handshakes per second and bulk throughput of the TLS layer, server and client in one process
// over memory buffers: what the layer costs, without sockets or the event loop.

#include "TlsCertificate.h"
#include "TlsSession.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run does not distort the result.
double SecondsSince(TClock::time_point start)
{
    return std::chrono::duration<double>(TClock::now() - start).count();
}

// Carries ciphertext both ways until neither side has output left. A handshake needs several
// turns, because feeding one side can make it produce its next flight for the other.
void Pump(TTlsSession &a, TTlsSession &b)
{
    while (a.PendingCiphertext() > 0 || b.PendingCiphertext() > 0) {
        b.Feed(a.TakeCiphertext());
        a.Feed(b.TakeCiphertext());
    }
}

// The two contexts are shared by all the measurements, while the sessions are made anew in each,
// so the cost of loading the certificate stays out of the figures.
struct TBench
{
    std::shared_ptr<TTlsContext> Server;
    std::shared_ptr<TTlsContext> Client;
};

std::unique_ptr<TTlsSession> NewClient(const TBench &bench, int maxVersion)
{
    auto client = std::make_unique<TTlsSession>(bench.Client);
    // The cap is set on the single session, so one client context serves both the TLS 1.2 and the
    // TLS 1.3 runs. It must come before the handshake, which settles the version.
    SSL_set_max_proto_version(client->Native(), maxVersion);
    return client;
}

bool Connect(TTlsSession &server, TTlsSession &client)
{
    server.StartHandshake();
    client.StartHandshake();
    Pump(server, client);
    // Both ends are asked, since one side can finish its part while the other has failed.
    return server.Established() && client.Established();
}

// Full handshakes: each a new control connection.
void FullHandshakes(const TBench &bench, int maxVersion, const char *name)
{
    int count = 0;
    auto const start = TClock::now();
    while (SecondsSince(start) < 2.0) {
        TTlsSession server(bench.Server);
        auto const client = NewClient(bench, maxVersion);
        if (!Connect(server, *client))
            std::printf("handshake failed: %s\n", qPrintable(server.ErrorText()));
        ++count;
    }
    std::printf("%-40s %9.0f /s\n", name, count / SecondsSince(start));
}

// Data connections resuming one control connection's session, as PROT P transfers do.
void ResumedHandshakes(const TBench &bench, int maxVersion, const char *name)
{
    TTlsSession control(bench.Server);
    auto const controlClient = NewClient(bench, maxVersion);
    Connect(control, *controlClient);
    // In TLS 1.3 the session tickets follow the handshake, so some server data is passed to the
    // client before its session is taken for resumption.
    control.Write("200 x\r\n");
    Pump(control, *controlClient);
    // SSL_get1_session adds a reference, so the session outlives its use by each client below and
    // has to be released with SSL_SESSION_free.
    SSL_SESSION *session = SSL_get1_session(controlClient->Native());
    int count = 0;
    int resumed = 0;
    auto const start = TClock::now();
    while (SecondsSince(start) < 2.0) {
        TTlsSession data(bench.Server, control);
        auto const client = NewClient(bench, maxVersion);
        // The session is offered before Connect, as the client's first handshake message carries
        // it.
        SSL_set_session(client->Native(), session);
        Connect(data, *client);
        // Counted apart from the handshakes, so the printed line shows whether the rate really
        // belongs to resumed connections.
        resumed += data.ResumedFrom(control) ? 1 : 0;
        client->Close();
        Pump(data, *client);
        ++count;
    }
    SSL_SESSION_free(session);
    std::printf("%-40s %9.0f /s  (%d of %d resumed)\n", name, count / SecondsSince(start), resumed,
                count);
}

// The server encrypts (Write and TakeCiphertext) and the client decrypts (Feed and Read), each
// timed on its own, in writes of blockSize bytes.
void Bulk(const TBench &bench, int maxVersion, qsizetype blockSize, const char *name)
{
    TTlsSession server(bench.Server);
    auto const client = NewClient(bench, maxVersion);
    Connect(server, *client);
    QByteArray const block(blockSize, 'x');
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    // 1 << 29 bytes are 512 MiB: 8192 writes of 64 KiB, or 262144 writes of 2 KiB.
    qint64 const total = qint64(1) << 29;
    double encrypt = 0;
    double decrypt = 0;
    for (qint64 done = 0; done < total; done += block.size()) {
        auto const t0 = TClock::now();
        server.Write(block);
        QByteArray const ciphertext = server.TakeCiphertext();
        auto const t1 = TClock::now();
        client->Feed(ciphertext);
        // One write can span several TLS records, so the client reads until nothing more comes and
        // the next block starts with an empty session.
        while (client->Read(buffer.data(), buffer.size()) > 0) {
        }
        auto const t2 = TClock::now();
        encrypt += std::chrono::duration<double>(t1 - t0).count();
        decrypt += std::chrono::duration<double>(t2 - t1).count();
    }
    double const mib = double(total) / (1 << 20);
    std::printf("%-40s encrypt %7.0f MiB/s, decrypt %7.0f MiB/s  (%s)\n", name, mib / encrypt,
                mib / decrypt, SSL_get_cipher_name(server.Native()));
}

// The second number in statm is the resident size in pages; with 4096-byte pages each counts as 4
// KiB. A file that cannot be opened or parsed gives 0.
long ResidentKiB()
{
    long pages = 0;
    long resident = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Memory of established idle sessions, per server-and-client pair: an upper bound for what one
// server session holds.
void IdleMemory(const TBench &bench)
{
    constexpr int Pairs = 2000;
    // Holds every session until the second measurement, so the growth covers all the pairs at
    // once.
    std::vector<std::unique_ptr<TTlsSession>> sessions;
    long const before = ResidentKiB();
    for (int i = 0; i < Pairs; ++i) {
        sessions.push_back(std::make_unique<TTlsSession>(bench.Server));
        sessions.push_back(NewClient(bench, TLS1_3_VERSION));
        // The server was added just before the client, so it is second from the end.
        Connect(*sessions[sessions.size() - 2], *sessions.back());
    }
    long const after = ResidentKiB();
    // Dividing by many pairs evens out the page-sized steps of the resident size: a growth of
    // 200000 KiB over 2000 pairs prints 100.0.
    std::printf("%-40s %9.1f KiB per pair (server and client)\n", "idle established session",
                double(after - before) / Pairs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    auto const certificate = TTlsCertificate::Load(folder.path(), "b.crt", "b.key",
                                                   {"localhost", {QHostAddress::LocalHost}});
    // Without a usable certificate no server context can be made, so the run ends with the reason.
    if (!certificate.Usable()) {
        std::printf("%s\n", qPrintable(certificate.Reason));
        return 1;
    }
    TBench const bench{TTlsContext::NewServer(certificate), TTlsContext::NewClient()};
    std::printf("%s, P-256 certificate, server and client in one thread\n",
                OpenSSL_version(OPENSSL_VERSION));
    FullHandshakes(bench, TLS1_3_VERSION, "full handshake TLS 1.3 (control)");
    FullHandshakes(bench, TLS1_2_VERSION, "full handshake TLS 1.2 (control)");
    ResumedHandshakes(bench, TLS1_3_VERSION, "resumed handshake TLS 1.3 (data)");
    ResumedHandshakes(bench, TLS1_2_VERSION, "resumed handshake TLS 1.2 (data)");
    IdleMemory(bench);
    Bulk(bench, TLS1_3_VERSION, 64 * 1024, "bulk 512 MiB TLS 1.3, 64 KiB writes");
    Bulk(bench, TLS1_2_VERSION, 64 * 1024, "bulk 512 MiB TLS 1.2, 64 KiB writes");
    Bulk(bench, TLS1_3_VERSION, 16 * 1024, "bulk 512 MiB TLS 1.3, 16 KiB writes");
    Bulk(bench, TLS1_3_VERSION, 2048, "bulk 512 MiB TLS 1.3, 2 KiB writes");
    return 0;
}
