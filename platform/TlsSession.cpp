#include "TlsSession.h"
#include "TlsCertificate.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace {

// A session may be resumed by data connections for as long as a control connection can live
// with transfers running; the identity context keeps it to that control connection anyway.
constexpr long SessionLifetimeSeconds = 24 * 60 * 60;
constexpr int ReadChunk = 16 * 1024;

QString ReasonText(unsigned long code)
{
    char const *reason = ERR_reason_error_string(code);
    if (reason != nullptr)
        return QString::fromLatin1(reason);
    return QStringLiteral("TLS error %1").arg(code, 0, 16);
}

SSL_CTX *NewContext(const SSL_METHOD *method)
{
    SSL_CTX *context = SSL_CTX_new(method);
    if (context == nullptr)
        throw ETlsError("Cannot make a TLS context: " + ReasonText(ERR_get_error()).toStdString());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // SECURITY: renegotiation lets a peer restart key exchange inside a session at will and has a
    // history of attacks; refuse it.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Idle connections then hold no record buffers.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    return context;
}

} // namespace

TTlsContext::TTlsContext(SSL_CTX *context, bool server)
    : FContext(context)
    , FServer(server)
{
}

TTlsContext::~TTlsContext()
{
    SSL_CTX_free(FContext);
}

std::shared_ptr<TTlsContext> TTlsContext::NewServer(const TTlsCertificate &certificate)
{
    std::shared_ptr<TTlsContext> result(new TTlsContext(NewContext(TLS_server_method()), true));
    SSL_CTX *context = result->FContext;
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_timeout(context, SessionLifetimeSeconds);
    if (!certificate.Usable() ||
        SSL_CTX_use_cert_and_key(context, certificate.Leaf(), certificate.Key(),
                                 certificate.Chain(), 1) != 1) {
        QString const reason =
            certificate.Usable() ? ReasonText(ERR_get_error()) : certificate.Reason;
        ERR_clear_error();
        throw ETlsError("Cannot use the TLS certificate: " + reason.toStdString());
    }
    return result;
}

std::shared_ptr<TTlsContext> TTlsContext::NewClient()
{
    std::shared_ptr<TTlsContext> result(new TTlsContext(NewContext(TLS_client_method()), false));
    SSL_CTX_set_verify(result->FContext, SSL_VERIFY_NONE, nullptr);
    return result;
}

TTlsSession::TTlsSession(std::shared_ptr<const TTlsContext> context)
    : FContext(std::move(context))
{
    QByteArray identity;
    if (FContext->IsServer()) {
        identity.resize(SSL_MAX_SID_CTX_LENGTH);
        if (RAND_bytes(reinterpret_cast<unsigned char *>(identity.data()), int(identity.size())) !=
            1)
            throw ETlsError("Cannot make a TLS session identity: no random bytes");
    }
    Setup(identity);
}

TTlsSession::TTlsSession(std::shared_ptr<const TTlsContext> context, const TTlsSession &control)
    : FContext(std::move(context))
{
    Q_ASSERT(FContext->IsServer() && !control.FIdentity.isEmpty());
    FDataConnection = true;
    Setup(control.FIdentity);
    // A data connection resumes its control connection's session and needs no tickets of its own.
    // Clients do not read an upload's connection, and one closed with tickets left unread is
    // reset by its system, which drops its last bytes and close_notify on the way.
    SSL_set_num_tickets(FSsl, 0);
}

TTlsSession::~TTlsSession()
{
    // OpenSSL drops the session from the cache when a connection goes without our close_notify.
    // An aborted transfer is routine, so a data connection keeps the control connection's
    // session resumable for the next one; a control connection's session goes with it.
    if (FDataConnection && FState != tsFailed)
        SSL_set_shutdown(FSsl, SSL_get_shutdown(FSsl) | SSL_SENT_SHUTDOWN);
    else if (FContext->IsServer())
        SSL_CTX_remove_session(FContext->Native(), SSL_get0_session(FSsl));
    SSL_free(FSsl); // frees both memory buffers with it
}

void TTlsSession::Setup(const QByteArray &identity)
{
    FSsl = SSL_new(FContext->Native());
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    if (FSsl == nullptr || FIn == nullptr || FOut == nullptr) {
        BIO_free(FIn);
        BIO_free(FOut);
        SSL_free(FSsl);
        ERR_clear_error();
        throw ETlsError("Cannot make a TLS session: out of memory");
    }
    // An empty memory buffer reads as "try again", not as end of stream.
    BIO_set_mem_eof_return(FIn, -1);
    BIO_set_mem_eof_return(FOut, -1);
    SSL_set_bio(FSsl, FIn, FOut);
    SSL_set_app_data(FSsl, this);
    SSL_set_info_callback(FSsl, &TTlsSession::OnInfo);
    FIdentity = identity;
    if (FContext->IsServer()) {
        // SECURITY: one cache serves every client, so each control connection gets an identity
        // context of its own; OpenSSL resumes only sessions whose context matches, and a data
        // connection can pick up no other client's session.
        SSL_set_session_id_context(FSsl, reinterpret_cast<const unsigned char *>(identity.data()),
                                   unsigned(identity.size()));
        SSL_set_accept_state(FSsl);
    } else {
        SSL_set_connect_state(FSsl);
    }
}

void TTlsSession::OnInfo(const SSL *ssl, int where, int value)
{
    // With renegotiation off, OpenSSL answers a peer's new hello with a no_renegotiation warning
    // and carries on; the session is ended instead, so no peer can keep trying.
    if ((where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT &&
        (value & 0xff) == SSL_AD_NO_RENEGOTIATION)
        static_cast<TTlsSession *>(SSL_get_app_data(ssl))->FRenegotiationSeen = true;
}

void TTlsSession::StartHandshake()
{
    if (FStarted)
        return;
    FStarted = true;
    Advance();
}

void TTlsSession::Feed(const char *data, qsizetype len)
{
    if (FState == tsFailed || FCloseReceived || FState == tsClosed)
        return;
    FStarted = true;
    while (len > 0) {
        int const part = int(std::min<qsizetype>(len, INT_MAX));
        BIO_write(FIn, data, part);
        data += part;
        len -= part;
    }
    Advance();
}

void TTlsSession::FeedEndOfStream()
{
    if (FState == tsFailed || FCloseReceived)
        return;
    // After our close_notify nothing more is expected; a peer may close without answering it.
    if (FCloseSent) {
        FState = tsClosed;
        return;
    }
    Fail(FState == tsHandshaking ? QStringLiteral("connection closed during the TLS handshake")
                                 : QStringLiteral("connection closed without TLS close_notify"));
}

void TTlsSession::Advance()
{
    if (FState == tsHandshaking && !Handshake())
        return;
    if (FState != tsFailed && FState != tsClosed)
        ReadRecords();
}

bool TTlsSession::Handshake()
{
    ERR_clear_error();
    int const result = SSL_do_handshake(FSsl);
    if (result != 1) {
        if (SSL_get_error(FSsl, result) != SSL_ERROR_WANT_READ)
            FailFromOpenSsl(result);
        return false;
    }
    FState = tsEstablished;
    FVersion = SSL_get_version(FSsl);
    QByteArray const held = std::exchange(FHeld, {});
    Write(held);
    return FState == tsEstablished;
}

void TTlsSession::ReadRecords()
{
    char buffer[ReadChunk];
    size_t lastPending = BIO_ctrl_pending(FIn) + 1;
    // Each turn consumes input or yields plaintext, so the loop ends with the input.
    while (!FCloseReceived) {
        ERR_clear_error();
        int const result = SSL_read(FSsl, buffer, sizeof buffer);
        if (result > 0) {
            FPlain.append(buffer, result);
            continue;
        }
        int const error = SSL_get_error(FSsl, result);
        if (error == SSL_ERROR_ZERO_RETURN) {
            NoteCloseReceived();
        } else if (error != SSL_ERROR_WANT_READ) {
            FailFromOpenSsl(result);
            return;
        } else {
            size_t const pending = BIO_ctrl_pending(FIn);
            if (pending == 0 || pending >= lastPending)
                break;
            lastPending = pending;
        }
    }
    if (FRenegotiationSeen)
        Fail(QStringLiteral("TLS renegotiation refused"));
}

void TTlsSession::NoteCloseReceived()
{
    FCloseReceived = true;
    FState = FCloseSent ? tsClosed : tsClosing;
}

void TTlsSession::FailFromOpenSsl(int result)
{
    unsigned long const code = ERR_peek_error();
    if (code != 0)
        Fail(ReasonText(code));
    else
        Fail(QStringLiteral("TLS error %1").arg(SSL_get_error(FSsl, result)));
}

void TTlsSession::Fail(const QString &error)
{
    // The error queue is shared by every session on the thread; leave nothing for the next.
    ERR_clear_error();
    FState = tsFailed;
    FError = error;
    FHeld.clear();
}

qsizetype TTlsSession::PendingCiphertext() const
{
    return qsizetype(BIO_ctrl_pending(FOut));
}

qsizetype TTlsSession::TakeCiphertext(char *buffer, qsizetype size)
{
    int const want = int(std::min<qsizetype>({size, PendingCiphertext(), INT_MAX}));
    if (want <= 0)
        return 0;
    return BIO_read(FOut, buffer, want);
}

QByteArray TTlsSession::TakeCiphertext()
{
    QByteArray bytes(PendingCiphertext(), Qt::Uninitialized);
    bytes.resize(TakeCiphertext(bytes.data(), bytes.size()));
    return bytes;
}

bool TTlsSession::Write(const char *data, qsizetype len)
{
    if (FState == tsFailed || FCloseSent || FState == tsClosed)
        return false;
    if (FState == tsHandshaking) {
        FHeld.append(data, len);
        return true;
    }
    while (len > 0) {
        int const part = int(std::min<qsizetype>(len, INT_MAX / 2));
        ERR_clear_error();
        // Memory buffers never fill, so a write takes all of its bytes or fails.
        int const result = SSL_write(FSsl, data, part);
        if (result <= 0) {
            FailFromOpenSsl(result);
            return false;
        }
        data += result;
        len -= result;
    }
    return true;
}

qsizetype TTlsSession::Read(char *buffer, qsizetype size)
{
    qsizetype const count = std::min(size, PlaintextAvailable());
    if (count <= 0)
        return 0;
    std::copy_n(FPlain.constData() + FPlainHead, count, buffer);
    FPlainHead += count;
    if (FPlainHead == FPlain.size()) {
        FPlain.clear();
        FPlainHead = 0;
    }
    return count;
}

QByteArray TTlsSession::ReadAll()
{
    QByteArray bytes(PlaintextAvailable(), Qt::Uninitialized);
    Read(bytes.data(), bytes.size());
    return bytes;
}

void TTlsSession::Close()
{
    if (FState == tsFailed || FCloseSent || FState == tsClosed)
        return;
    FCloseSent = true;
    if (FState == tsHandshaking) {
        FHeld.clear();
        FState = tsClosed;
        return;
    }
    ERR_clear_error();
    int const result = SSL_shutdown(FSsl);
    if (result < 0) {
        FailFromOpenSsl(result);
        return;
    }
    FState = FCloseReceived ? tsClosed : tsClosing;
}

bool TTlsSession::ResumedFrom(const TTlsSession &control) const
{
    if (FState == tsHandshaking || FState == tsFailed || !SSL_session_reused(FSsl))
        return false;
    SSL_SESSION const *session = SSL_get0_session(FSsl);
    unsigned int length = 0;
    unsigned char const *identity = SSL_SESSION_get0_id_context(session, &length);
    return !control.FIdentity.isEmpty() && FIdentity == control.FIdentity &&
           QByteArray::fromRawData(reinterpret_cast<const char *>(identity), int(length)) ==
               control.FIdentity;
}
