/*
 * Loads a PEM certificate chain and its private key, first making a self-signed pair when neither
 * file is there. Load settles the paths, decides between refusing, making and reading, and ends in
 * Read, which parses both files, checks that they belong together and then adds the notices.
 * Failures are not thrown: they leave a text in Reason and a null FKey, which is what Usable
 * tests. The helpers depend on OpenSSL's error queue of the current thread, so they read it right
 * after a failed call and clear it before going on.
 */
#include "TlsCertificate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QUrl>

#include <functional>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The free function is a template argument, so the deleter holds no state and the smart pointers
// stay as small as plain ones.
template<auto Free>
struct TFree
{
    template<typename T>
    void operator()(T *p) const
    {
        Free(p);
    }
};
using TKeyPtr = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY_free>>;
using TX509Ptr = std::unique_ptr<X509, TFree<X509_free>>;
using TBioPtr = std::unique_ptr<BIO, TFree<BIO_free>>;

// Sets the end date in FillCertificate and is quoted in the notice from Load, so the two cannot
// differ.
constexpr int ValidDays = 825;
// A PEM chain is a few kilobytes; the cap keeps a wrong path (a device, a huge file) harmless.
constexpr qint64 MaxPemFileSize = 1 << 20;

// Takes the newest entry of the error queue and empties the queue, so a later check does not
// mistake an old error for its own. Call it once per failure: a second call finds nothing and
// gives "unknown error".
QString OpenSslText()
{
    unsigned long const code = ERR_peek_last_error();
    char const *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? QString::fromLatin1(reason) : QStringLiteral("unknown error");
}

QString SystemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// With folder /etc/app, "../tls/key.pem" becomes /etc/tls/key.pem, while an absolute file name
// such as /srv/key.pem ignores the folder.
QString InFolder(const QString &folder, const QString &file)
{
    return QDir::cleanPath(QDir(folder).absoluteFilePath(file));
}

// A dangling symbolic link counts as present, so making a pair never replaces it.
bool Present(const QString &path)
{
    // exists() follows links and is false for a dangling one, hence the second test.
    QFileInfo const info(path);
    return info.exists() || info.isSymLink();
}

bool ReadPemFile(const QString &path, QByteArray &bytes, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    // Asking for one byte more than the cap shows an oversized file without reading it all:
    // 1048576 bytes pass, while a longer file yields 1048577 and is refused. The file's reported
    // size is not used, as a device may report 0.
    bytes = file.read(MaxPemFileSize + 1);
    if (bytes.size() > MaxPemFileSize) {
        error = QStringLiteral("it is larger than 1 MiB");
        return false;
    }
    return true;
}

// Repeats until all bytes are out, since write may take only a part: if 500 of 1200 bytes are
// taken, the next call starts at offset 500 with 700 left. On failure errno is still that of the
// failed write, which WriteFileAtomically reports.
bool WriteAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

// Writes a temporary file beside the target and renames it over, so a crash leaves no half file.
// mkstemp creates it with mode 0600, so a key is never readable by others, not even briefly.
QString WriteFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode)
{
    // The temporary file shares the target's folder because rename cannot cross file systems.
    // mkstemp fills in the X's in place, so the same buffer then holds the real name for rename
    // and unlink.
    QByteArray const target = QFile::encodeName(path);
    QByteArray temporary = target + ".XXXXXX";
    int const fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return SystemText(errno);
    // The chain stops at the first failure. fsync comes before the rename, so the new name does
    // not appear ahead of the data it stands for.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // Saved at once, because close may overwrite errno. The value counts only if a step above
    // failed; a failing close or rename stores its own.
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // rename replaces whatever has the target's name, so keeping existing files depends on Load
    // testing Present first. The empty string returned here means success.
    if (ok && ::rename(temporary.constData(), target.constData()) == 0)
        return {};
    if (ok)
        error = errno;
    ::unlink(temporary.constData());
    return SystemText(error);
}

// Runs a PEM writer, which must return 1 on success, against a memory buffer. An empty result
// means failure.
QByteArray PemOf(const std::function<int(BIO *)> &write)
{
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        return {};
    char *data = nullptr;
    long const size = BIO_get_mem_data(bio.get(), &data);
    // The data still belongs to the BIO, so it is copied before the BIO is freed on return.
    return QByteArray(data, size);
}

// Gives the ASCII form of a host name, so "bücher.example" becomes "xn--bcher-kva.example". A name
// with any other character, such as "my_host", gives an empty string, which callers take as "no
// usable name".
QString DnsName(const QString &hostName)
{
    QString const ace = QString::fromLatin1(QUrl::toAce(hostName));
    for (QChar const c : ace) {
        if (!c.isLetterOrNumber() && c != '-' && c != '.')
            return {};
    }
    return ace;
}

// "DNS:host,IP:127.0.0.1,IP:::1": a host name holds letters, digits, '-' and '.' only, so the
// list cannot be split anywhere else.
QByteArray AlternativeNames(const TTlsSubjectNames &names)
{
    QByteArrayList entries;
    QString const dns = DnsName(names.HostName);
    if (!dns.isEmpty())
        entries << "DNS:" + dns.toLatin1();
    // The loop works on copies, so the caller's addresses keep their scope. A scope has to go
    // because an address like fe80::1%eth0 is not one a certificate can hold.
    for (QHostAddress address : names.Addresses) {
        address.setScopeId({});
        entries << "IP:" + address.toString().toLatin1();
    }
    return entries.join(',');
}

// Builds an extension from OpenSSL's configuration syntax and appends it. The certificate is
// passed as both issuer and subject because it signs itself; "hash" takes the public key from it,
// so the key must be set before.
bool AddExtension(X509 *x509, int nid, const QByteArray &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData());
    bool const ok = extension != nullptr && X509_add_ext(x509, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added; null is
    // allowed.
    X509_EXTENSION_free(extension);
    return ok;
}

bool SetRandomSerial(X509 *x509)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // For example 0x9c becomes 0x1c and then 0x5c. A set top bit would need an extra zero byte in
    // the encoding, and a zero first byte would shorten the number.
    bytes[0] = (bytes[0] & 0x7f) | 0x40; // positive, and always 16 bytes long
    BIGNUM *number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    bool const ok =
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x509)) != nullptr;
    BN_free(number);
    return ok;
}

bool SetSubject(X509 *x509, const TTlsSubjectNames &names)
{
    // OpenSSL refuses a common name of more than 64 characters. The full name still goes into the
    // alternative names.
    QString commonName = DnsName(names.HostName).left(64);
    if (commonName.isEmpty())
        commonName = QStringLiteral("localhost");
    // This points into the certificate, so the entry is added in place. It must be there before
    // the name is copied to the issuer, as both have to be equal in a self-signed certificate.
    X509_NAME *name = X509_get_subject_name(x509);
    QByteArray const text = commonName.toLatin1();
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char *>(text.constData()), -1,
                                      -1, 0) == 1 &&
           X509_set_issuer_name(x509, name) == 1;
}

bool FillCertificate(X509 *x509, EVP_PKEY *key, const TTlsSubjectNames &names)
{
    QByteArray const alternativeNames = AlternativeNames(names);
    // Order matters: the public key precedes the key identifier computed from it, and signing
    // comes last because the signature covers all the other fields. X509_sign returns the
    // signature's length, hence the test for more than 0.
    return X509_set_version(x509, X509_VERSION_3) == 1 && SetRandomSerial(x509) &&
           X509_gmtime_adj(X509_getm_notBefore(x509), 0) != nullptr &&
           X509_time_adj_ex(X509_getm_notAfter(x509), ValidDays, 0, nullptr) != nullptr &&
           X509_set_pubkey(x509, key) == 1 && SetSubject(x509, names) &&
           AddExtension(x509, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(x509, NID_key_usage, "critical,digitalSignature") &&
           AddExtension(x509, NID_ext_key_usage, "serverAuth") &&
           AddExtension(x509, NID_subject_key_identifier, "hash") &&
           (alternativeNames.isEmpty() ||
            AddExtension(x509, NID_subject_alt_name, alternativeNames)) &&
           X509_sign(x509, key, EVP_sha256()) > 0;
}

// A self-signed P-256 certificate for the names, as PEM text; the error text when OpenSSL fails.
QString MakeSelfSigned(const TTlsSubjectNames &names, QByteArray &certificatePem,
                       QByteArray &keyPem)
{
    TKeyPtr const key(EVP_EC_gen("P-256"));
    TX509Ptr const x509(X509_new());
    if (!key || !x509 || !FillCertificate(x509.get(), key.get(), names))
        return OpenSslText();
    certificatePem = PemOf([&](BIO *bio) { return PEM_write_bio_X509(bio, x509.get()); });
    keyPem = PemOf([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (certificatePem.isEmpty() || keyPem.isEmpty())
        return OpenSslText();
    return {};
}

QString NamesText(const TTlsSubjectNames &names)
{
    QStringList parts;
    QString const dns = DnsName(names.HostName);
    if (!dns.isEmpty())
        parts << dns;
    for (QHostAddress address : names.Addresses) {
        address.setScopeId({});
        parts << address.toString();
    }
    return parts.join(QStringLiteral(", "));
}

// Asked for a pass phrase: refuse, so loading never waits on a terminal.
int RefusePassPhrase(char *, int, int, void *asked)
{
    *static_cast<bool *>(asked) = true;
    // A negative length makes OpenSSL give up the read; the flag lets ReadKey tell this from a
    // damaged key.
    return -1;
}

// Tells "no further PEM block" from a block that cannot be parsed. It empties the error queue, so
// ask once, directly after the failed read; a second call would answer false.
bool NoPemBlock()
{
    bool const none = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return none;
}

} // namespace

TTlsSubjectNames OwnTlsSubjectNames()
{
    TTlsSubjectNames names;
    names.HostName = QHostInfo::localHostName();
    for (QHostAddress address : QNetworkInterface::allAddresses()) {
        // Dropping the scope before the search merges a link-local address found on two
        // interfaces: fe80::1%eth0 and fe80::1%eth1 give one entry.
        address.setScopeId({});
        if (!names.Addresses.contains(address))
            names.Addresses << address;
    }
    return names;
}

TTlsCertificate TTlsCertificate::Load(const QString &settingsFolder, const QString &certificateFile,
                                      const QString &keyFile, const TTlsSubjectNames &names)
{
    TTlsCertificate result;
    result.CertificatePath = InFolder(settingsFolder, certificateFile);
    result.KeyPath = InFolder(settingsFolder, keyFile);
    bool const haveCertificate = Present(result.CertificatePath);
    bool const haveKey = Present(result.KeyPath);
    // Half a pair is refused rather than completed, since a new key would not fit the existing
    // certificate, nor a new certificate replace the one made for that key.
    if (haveCertificate && !haveKey) {
        result.Reason = QStringLiteral("TLS key %1 is missing; certificate %2 needs it")
                            .arg(result.KeyPath, result.CertificatePath);
        return result;
    }
    if (!haveCertificate && haveKey) {
        result.Reason =
            QStringLiteral("TLS certificate %1 is missing; remove key %2 to have a new pair made")
                .arg(result.CertificatePath, result.KeyPath);
        return result;
    }
    if (!haveCertificate) {
        QByteArray certificatePem;
        QByteArray keyPem;
        QString error = MakeSelfSigned(names, certificatePem, keyPem);
        QString failedPath = result.KeyPath;
        if (error.isEmpty())
            error = WriteFileAtomically(result.KeyPath, keyPem, 0600);
        if (error.isEmpty()) {
            failedPath = result.CertificatePath;
            // The key is already on disk here. If the certificate cannot follow, the key is
            // removed again; otherwise the next Load would find a lone key and refuse to make a
            // pair.
            error = WriteFileAtomically(result.CertificatePath, certificatePem, 0644);
            if (!error.isEmpty())
                QFile::remove(result.KeyPath);
        }
        if (!error.isEmpty()) {
            result.Reason =
                QStringLiteral("Cannot make a TLS certificate: %1 cannot be written (%2)")
                    .arg(failedPath, error);
            return result;
        }
        result.Notices << QStringLiteral("Made a new self-signed TLS certificate %1 and key %2 "
                                         "for %3, valid for %4 days")
                              .arg(result.CertificatePath, result.KeyPath, NamesText(names))
                              .arg(ValidDays);
    }
    // A new pair is read back from disk too, so it passes the same checks as an existing one and
    // its pointers are set in the same place.
    result.Read();
    return result;
}

// The member initialisers make the pointers null before the assignment runs, so its Release has
// nothing to free.
TTlsCertificate::TTlsCertificate(TTlsCertificate &&other) noexcept
{
    *this = std::move(other);
}

TTlsCertificate &TTlsCertificate::operator=(TTlsCertificate &&other) noexcept
{
    // Without this test, moving an object to itself would free the very objects it is meant to
    // keep.
    if (this == &other)
        return *this;
    Release();
    Reason = std::move(other.Reason);
    Notices = std::move(other.Notices);
    Fingerprint = std::move(other.Fingerprint);
    CertificatePath = std::move(other.CertificatePath);
    KeyPath = std::move(other.KeyPath);
    // Ownership moves with the pointers; the source is left with null, so its destructor frees
    // nothing and it is no longer Usable.
    FLeaf = std::exchange(other.FLeaf, nullptr);
    FChain = std::exchange(other.FChain, nullptr);
    FKey = std::exchange(other.FKey, nullptr);
    return *this;
}

TTlsCertificate::~TTlsCertificate()
{
    Release();
}

// Frees what is held and may be called repeatedly, since the free functions accept null. Pointers
// obtained from Leaf, Key or Chain are not to be used afterwards unless the caller holds its own
// reference.
void TTlsCertificate::Release()
{
    X509_free(FLeaf);
    sk_X509_pop_free(FChain, X509_free);
    EVP_PKEY_free(FKey);
    FLeaf = nullptr;
    FChain = nullptr;
    FKey = nullptr;
}

void TTlsCertificate::Read()
{
    QByteArray certificatePem;
    QByteArray keyPem;
    QString error;
    if (!ReadPemFile(CertificatePath, certificatePem, error)) {
        Reason =
            QStringLiteral("TLS certificate %1 cannot be read: %2").arg(CertificatePath, error);
        return;
    }
    if (!ReadPemFile(KeyPath, keyPem, error)) {
        Reason = QStringLiteral("TLS key %1 cannot be read: %2").arg(KeyPath, error);
        return;
    }
    // Each of these sets Reason itself when it fails. The certificates come first because ReadKey
    // releases them if the key turns out bad.
    if (!ReadCertificates(certificatePem) || !ReadKey(keyPem))
        return;
    if (X509_check_private_key(FLeaf, FKey) != 1) {
        ERR_clear_error();
        Reason = QStringLiteral("TLS key %1 does not match certificate %2")
                     .arg(KeyPath, CertificatePath);
        Release();
        return;
    }
    // Reached only with a matching pair; the notices that follow do not affect Usable.
    NoteFingerprint();
    NoteKeyMode();
}

bool TTlsCertificate::ReadCertificates(const QByteArray &pem)
{
    if (pem.trimmed().isEmpty()) {
        Reason = QStringLiteral("TLS certificate %1 is empty").arg(CertificatePath);
        return false;
    }
    TBioPtr const bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // Blocks of other types are skipped, so the first certificate in the file is the leaf,
    // wherever it stands.
    FLeaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (FLeaf == nullptr) {
        Reason = NoPemBlock() ? QStringLiteral("TLS certificate %1 holds no PEM certificate")
                              : QStringLiteral("TLS certificate %1 holds a damaged certificate");
        Reason = Reason.arg(CertificatePath);
        return false;
    }
    FChain = sk_X509_new_null();
    while (X509 *next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        sk_X509_push(FChain, next);
    // The loop always ends with a failed read. Running out of blocks is the normal end; any other
    // error means a broken certificate, and the whole chain is given up.
    if (!NoPemBlock()) {
        Reason = QStringLiteral("TLS certificate %1 holds a damaged certificate after the first")
                     .arg(CertificatePath);
        Release();
        return false;
    }
    return true;
}

bool TTlsCertificate::ReadKey(const QByteArray &pem)
{
    if (pem.trimmed().isEmpty()) {
        Reason = QStringLiteral("TLS key %1 is empty").arg(KeyPath);
        Release();
        return false;
    }
    TBioPtr const bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    bool asked = false;
    FKey = PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassPhrase, &asked);
    if (FKey != nullptr)
        return true;
    // The queue is emptied first, so the cause is worked out from the flag and the file's text.
    // The searched ending also fits headers such as "EC PRIVATE KEY-----".
    ERR_clear_error();
    if (asked)
        Reason = QStringLiteral("TLS key %1 is protected by a pass phrase; store it without one");
    else if (!pem.contains("PRIVATE KEY-----"))
        Reason = QStringLiteral("TLS key %1 holds no PEM private key");
    else
        Reason = QStringLiteral("TLS key %1 holds a damaged private key");
    Reason = Reason.arg(KeyPath);
    Release();
    return false;
}

void TTlsCertificate::NoteFingerprint()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(FLeaf, EVP_sha256(), digest, &length) != 1)
        ERR_clear_error();
    // The 32 bytes give 95 characters, 64 hex digits and 31 colons; bytes 0a ff would read
    // "0A:FF".
    Fingerprint = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), length).toHex(':').toUpper());
    Notices << QStringLiteral("TLS certificate %1, SHA-256 fingerprint %2")
                   .arg(CertificatePath, Fingerprint);
    // A negative result means the end date has passed. Expiry only adds a notice; the certificate
    // stays in use.
    if (X509_cmp_current_time(X509_get0_notAfter(FLeaf)) < 0)
        Notices << QStringLiteral("TLS certificate %1 has expired; clients will refuse it")
                       .arg(CertificatePath);
}

void TTlsCertificate::NoteKeyMode()
{
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(KeyPath).constData(), &status) != 0)
        return;
    // Mode 0640 leaves the group's read bit and leads to the notice, while 0600 leaves nothing.
    // stat follows links, so the mode is that of the key file itself.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return;
    // The mask drops the file type from the mode, so 0100640 is shown as 0640.
    Notices << QStringLiteral("TLS key %1 can be read by other users (mode %2); "
                              "chmod 600 it to keep it private")
                   .arg(KeyPath, QString::asprintf("%04o", unsigned(status.st_mode & 07777)));
}
