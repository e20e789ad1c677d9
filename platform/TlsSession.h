#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <stdexcept>

#include <openssl/types.h>

class TTlsCertificate;

// A TLS failure while building a context; the message says what OpenSSL refused.
class ETlsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What the sessions of one server (or one test client) share: credentials, the protocol floor of
// TLS 1.2, no renegotiation, and the cache and ticket keys that data connections resume from.
class TTlsContext
{
public:
    // Throws ETlsError when OpenSSL refuses the certificate.
    static std::shared_ptr<TTlsContext> NewServer(const TTlsCertificate &certificate);
    // A client that checks no certificate, for tests and measurements.
    static std::shared_ptr<TTlsContext> NewClient();

    ~TTlsContext();
    TTlsContext(const TTlsContext &) = delete;
    TTlsContext &operator=(const TTlsContext &) = delete;

    SSL_CTX *Native() const { return FContext; }
    bool IsServer() const { return FServer; }

private:
    TTlsContext(SSL_CTX *context, bool server);

    SSL_CTX *FContext;
    bool FServer;
};

enum TTlsState {
    tsHandshaking,
    tsEstablished,
    // One close_notify has passed, sent or received.
    tsClosing,
    // Both close_notify alerts have passed.
    tsClosed,
    tsFailed,
};

// One TLS connection over memory buffers, for the socket to hold under the engine: the socket
// feeds it every ciphertext byte it receives and sends whatever ciphertext it has pending, the
// engine's plaintext goes in through Write and out through Read, and Close queues the
// close_notify that must leave before the TCP close. It does no I/O, keeps no timer (its owner
// bounds a stalled handshake) and never blocks. A data connection's session is made from its
// control connection's session and must report ResumedFrom it before any transfer byte moves.
class TTlsSession
{
public:
    // A server session with an identity of its own (a control connection), or a client session.
    explicit TTlsSession(std::shared_ptr<const TTlsContext> context);
    // A server session that can resume only sessions that control (or its data connections)
    // established.
    TTlsSession(std::shared_ptr<const TTlsContext> context, const TTlsSession &control);
    ~TTlsSession();
    TTlsSession(const TTlsSession &) = delete;
    TTlsSession &operator=(const TTlsSession &) = delete;

    // Begins the handshake; a client session then has its hello pending.
    void StartHandshake();
    // Ciphertext that arrived; advances the handshake and decrypts what it can.
    void Feed(const char *data, qsizetype len);
    void Feed(const QByteArray &data) { Feed(data.constData(), data.size()); }
    // The peer's end of stream: the end after a close_notify in either direction, else a cut
    // that fails the session.
    void FeedEndOfStream();

    // Ciphertext waiting to be sent.
    qsizetype PendingCiphertext() const;
    // Takes up to size pending ciphertext bytes; returns the count taken.
    qsizetype TakeCiphertext(char *buffer, qsizetype size);
    QByteArray TakeCiphertext();

    // Plaintext to encrypt; held until the handshake is done. False once our close_notify has
    // gone out or the session failed.
    bool Write(const char *data, qsizetype len);
    bool Write(const QByteArray &data) { return Write(data.constData(), data.size()); }
    // Plaintext written before the handshake was done.
    qsizetype HeldPlaintext() const { return FHeld.size(); }
    // What backpressure counts: pending ciphertext plus held plaintext.
    qsizetype QueuedBytes() const { return PendingCiphertext() + HeldPlaintext(); }

    // Decrypted bytes not yet read.
    qsizetype PlaintextAvailable() const { return FPlain.size() - FPlainHead; }
    qsizetype Read(char *buffer, qsizetype size);
    QByteArray ReadAll();

    // Queues our close_notify (after everything written before it). During the handshake there
    // is nothing to close gracefully and the session just ends.
    void Close();

    TTlsState State() const { return FState; }
    bool Established() const { return FState == tsEstablished; }
    bool CloseNotifySent() const { return FCloseSent; }
    bool CloseNotifyReceived() const { return FCloseReceived; }
    // The negotiated protocol ("TLSv1.3") once the handshake is done.
    QByteArray Version() const { return FVersion; }
    // Why the session failed; empty unless State() is tsFailed.
    QString ErrorText() const { return FError; }
    // True when the handshake resumed a TLS session that control's connection established.
    bool ResumedFrom(const TTlsSession &control) const;

    // The OpenSSL handle, for checks this class does not wrap.
    SSL *Native() const { return FSsl; }

private:
    void Setup(const QByteArray &identity);
    void Advance();
    bool Handshake();
    void ReadRecords();
    void Fail(const QString &error);
    void FailFromOpenSsl(int result);
    void NoteCloseReceived();
    static void OnInfo(const SSL *ssl, int where, int value);

    std::shared_ptr<const TTlsContext> FContext;
    SSL *FSsl = nullptr;
    BIO *FIn = nullptr;
    BIO *FOut = nullptr;
    // The session identity context; data connections carry their control connection's.
    QByteArray FIdentity;
    bool FDataConnection = false;
    TTlsState FState = tsHandshaking;
    bool FStarted = false;
    bool FCloseSent = false;
    bool FCloseReceived = false;
    bool FRenegotiationSeen = false;
    QByteArray FVersion;
    QString FError;
    QByteArray FHeld;
    // Bytes from FPlainHead on are unread.
    QByteArray FPlain;
    qsizetype FPlainHead = 0;
};
