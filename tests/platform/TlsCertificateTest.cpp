#include "TlsCertificate.h"
#include "TlsSession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <optional>
#include <sys/stat.h>

namespace {

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
}

// Readable in a failure message.
std::string Lines(const QStringList &lines)
{
    return lines.join('\n').toStdString();
}

unsigned FileMode(const QString &path)
{
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777
                                                                     : 0xffff;
}

X509 *ParseCertificate(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x509;
}

// The SHA-256 of the first PEM block's DER bytes, worked out without OpenSSL.
QString FingerprintOfPem(const QByteArray &pem)
{
    qsizetype const begin = pem.indexOf('\n', pem.indexOf("-----BEGIN CERTIFICATE-----")) + 1;
    qsizetype const end = pem.indexOf("-----END CERTIFICATE-----");
    QByteArray const der = QByteArray::fromBase64(pem.mid(begin, end - begin));
    return QString::fromLatin1(
        QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper());
}

QStringList AlternativeNamesOf(X509 *x509)
{
    QStringList names;
    auto *general = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
        GENERAL_NAME const *name = sk_GENERAL_NAME_value(general, i);
        int type = 0;
        auto const *value = static_cast<const ASN1_STRING *>(GENERAL_NAME_get0_value(name, &type));
        QByteArray const bytes(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                               ASN1_STRING_length(value));
        if (type == GEN_DNS)
            names << "DNS:" + QString::fromLatin1(bytes);
        else if (type == GEN_IPADD && bytes.size() == 4)
            names << "IP:" + QHostAddress(qFromBigEndian<quint32>(bytes.constData())).toString();
        else if (type == GEN_IPADD && bytes.size() == 16)
            names << "IP:" + QHostAddress(reinterpret_cast<const quint8 *>(bytes.constData()))
                                 .toString();
    }
    GENERAL_NAMES_free(general);
    return names;
}

// Verifies a certificate that is its own trust anchor, as a client that pins it does.
std::string VerifyPinned(X509 *x509, const char *host)
{
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, x509);
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, x509, nullptr);
    X509_VERIFY_PARAM *parameters = X509_STORE_CTX_get0_param(context);
    if (QHostAddress(QString::fromLatin1(host)).isNull())
        X509_VERIFY_PARAM_set1_host(parameters, host, 0);
    else
        X509_VERIFY_PARAM_set1_ip_asc(parameters, host);
    std::string const result =
        X509_verify_cert(context) == 1
            ? "ok"
            : X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return result;
}

class TlsCertificateTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(FFolder.isValid()); }

    TTlsCertificate Load()
    {
        return TTlsCertificate::Load(FFolder.path(), "ftpserver.crt", "ftpserver.key", FNames);
    }
    QString Path(const QString &name) const { return FFolder.filePath(name); }
    QStringList FolderEntries() const
    {
        return QDir(FFolder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    // A further certificate and key, made in a folder of their own.
    std::pair<QByteArray, QByteArray> OtherPair()
    {
        QTemporaryDir other;
        auto const made = TTlsCertificate::Load(other.path(), "o.crt", "o.key", FNames);
        EXPECT_TRUE(made.Usable()) << made.Reason.toStdString();
        return {ReadFile(made.CertificatePath), ReadFile(made.KeyPath)};
    }

    QTemporaryDir FFolder;
    TTlsSubjectNames const FNames{"ftp.test.example",
                                  {QHostAddress("127.0.0.1"), QHostAddress("::1")}};
};

TEST_F(TlsCertificateTest, MakesAPrivateSelfSignedPairWhenNeitherFileExists)
{
    auto const made = Load();
    ASSERT_TRUE(made.Usable()) << made.Reason.toStdString();
    QString const crt = Path("ftpserver.crt");
    QString const key = Path("ftpserver.key");
    EXPECT_EQ(Lines(made.Notices),
              Lines({"Made a new self-signed TLS certificate " + crt + " and key " + key +
                         " for ftp.test.example, 127.0.0.1, ::1, valid for 825 days",
                     "TLS certificate " + crt + ", SHA-256 fingerprint " + made.Fingerprint}));
    EXPECT_EQ(FileMode(key), 0600u);
    EXPECT_EQ(FolderEntries(), QStringList({"ftpserver.crt", "ftpserver.key"}));

    X509 *x509 = ParseCertificate(ReadFile(crt));
    ASSERT_NE(x509, nullptr);
    EXPECT_EQ(AlternativeNamesOf(x509),
              QStringList({"DNS:ftp.test.example", "IP:127.0.0.1", "IP:::1"}));
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509), X509_get0_notAfter(x509)),
              1);
    EXPECT_EQ(days, 825);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(X509_get_signature_nid(x509), NID_ecdsa_with_SHA256);
    EVP_PKEY *publicKey = X509_get0_pubkey(x509);
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(publicKey, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(x509, publicKey), 1) << "signed by its own key";
    for (const char *host : {"ftp.test.example", "127.0.0.1", "::1"})
        EXPECT_EQ(VerifyPinned(x509, host), "ok") << host;
    EXPECT_NE(VerifyPinned(x509, "other.example"), "ok");
    X509_free(x509);

    EXPECT_NO_THROW(TTlsContext::NewServer(made));
}

TEST_F(TlsCertificateTest, ReloadKeepsTheFilesAndTheFingerprint)
{
    auto const made = Load();
    ASSERT_TRUE(made.Usable()) << made.Reason.toStdString();
    QByteArray const certificateBytes = ReadFile(made.CertificatePath);
    QByteArray const keyBytes = ReadFile(made.KeyPath);

    auto const again = Load();
    ASSERT_TRUE(again.Usable()) << again.Reason.toStdString();
    EXPECT_EQ(again.Fingerprint, made.Fingerprint);
    EXPECT_EQ(again.Fingerprint, FingerprintOfPem(certificateBytes));
    EXPECT_EQ(again.Fingerprint.size(), 32 * 3 - 1);
    EXPECT_EQ(Lines(again.Notices), Lines({"TLS certificate " + again.CertificatePath +
                                           ", SHA-256 fingerprint " + again.Fingerprint}));
    EXPECT_EQ(ReadFile(again.CertificatePath), certificateBytes);
    EXPECT_EQ(ReadFile(again.KeyPath), keyBytes);
}

TEST_F(TlsCertificateTest, UnusableFilesAreRefusedWithTheReasonAndLeftAlone)
{
    auto const [certificate, key] = OtherPair();
    auto const [foreignCertificate, foreignKey] = OtherPair();
    QByteArray encryptedKey;
    {
        BIO *in = BIO_new_mem_buf(foreignKey.constData(), int(foreignKey.size()));
        EVP_PKEY *pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO *out = BIO_new(BIO_s_mem());
        char passPhrase[] = "secret";
        ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, pkey, EVP_aes_128_cbc(), passPhrase, 6,
                                                nullptr, nullptr),
                  1);
        char *data = nullptr;
        long const size = BIO_get_mem_data(out, &data);
        encryptedKey = QByteArray(data, size);
        BIO_free(out);
        BIO_free(in);
        EVP_PKEY_free(pkey);
    }
    QByteArray const damaged = "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n";
    // %1 is the certificate's path, %2 the key's; a missing optional leaves that file absent.
    struct
    {
        const char *name;
        std::optional<QByteArray> certificate;
        std::optional<QByteArray> key;
        const char *reason;
    } const cases[] = {
        {"empty certificate", "", key, "TLS certificate %1 is empty"},
        {"blank certificate", "\n \n", key, "TLS certificate %1 is empty"},
        {"certificate not PEM", "hello\n", key, "TLS certificate %1 holds no PEM certificate"},
        {"key in the certificate's place", key, key, "TLS certificate %1 holds no PEM certificate"},
        {"damaged certificate", damaged, key, "TLS certificate %1 holds a damaged certificate"},
        {"damaged second certificate", certificate + damaged, key,
         "TLS certificate %1 holds a damaged certificate after the first"},
        {"empty key", certificate, "", "TLS key %2 is empty"},
        {"key not PEM", certificate, "junk", "TLS key %2 holds no PEM private key"},
        {"damaged key", certificate,
         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "TLS key %2 holds a damaged private key"},
        {"certificate in the key's place", certificate, certificate,
         "TLS key %2 holds no PEM private key"},
        {"key of another certificate", certificate, foreignKey,
         "TLS key %2 does not match certificate %1"},
        {"key with a pass phrase", foreignCertificate, encryptedKey,
         "TLS key %2 is protected by a pass phrase; store it without one"},
        {"key missing", certificate, std::nullopt,
         "TLS key %2 is missing; certificate %1 needs it"},
        {"certificate missing", std::nullopt, key,
         "TLS certificate %1 is missing; remove key %2 to have a new pair made"},
    };
    QString const crt = Path("ftpserver.crt");
    QString const keyPath = Path("ftpserver.key");
    for (auto const &c : cases) {
        QFile::remove(crt);
        QFile::remove(keyPath);
        if (c.certificate)
            WriteFile(crt, *c.certificate);
        if (c.key)
            WriteFile(keyPath, *c.key);
        auto const loaded = Load();
        EXPECT_FALSE(loaded.Usable()) << c.name;
        QString const reason =
            QString::fromLatin1(c.reason).replace("%1", crt).replace("%2", keyPath);
        EXPECT_EQ(loaded.Reason.toStdString(), reason.toStdString()) << c.name;
        EXPECT_TRUE(loaded.Notices.isEmpty()) << c.name;
        EXPECT_EQ(QFile::exists(crt), c.certificate.has_value()) << c.name;
        EXPECT_EQ(QFile::exists(keyPath), c.key.has_value()) << c.name;
        EXPECT_EQ(ReadFile(crt), c.certificate.value_or("")) << c.name;
        EXPECT_EQ(ReadFile(keyPath), c.key.value_or("")) << c.name;
        EXPECT_THROW(TTlsContext::NewServer(loaded), ETlsError) << c.name;
    }
}

TEST_F(TlsCertificateTest, KeyReadableByOthersGetsANotice)
{
    ASSERT_TRUE(Load().Usable());
    QByteArray const keyPath = QFile::encodeName(Path("ftpserver.key"));
    for (unsigned const mode : {0600u, 0400u, 0640u, 0604u, 0644u}) {
        ASSERT_EQ(::chmod(keyPath.constData(), mode), 0);
        auto const loaded = Load();
        ASSERT_TRUE(loaded.Usable()) << loaded.Reason.toStdString();
        QString const notice = QStringLiteral("TLS key %1 can be read by other users (mode %2); "
                                              "chmod 600 it to keep it private")
                                   .arg(Path("ftpserver.key"), QString::asprintf("%04o", mode));
        EXPECT_EQ(loaded.Notices.contains(notice), (mode & 044) != 0) << std::oct << mode;
        EXPECT_EQ(loaded.Notices.size(), (mode & 044) != 0 ? 2 : 1) << std::oct << mode;
    }
}

TEST_F(TlsCertificateTest, RelativeNamesAreInsideTheSettingsFolder)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir(FFolder.path()).mkdir("tls"));
    QString const absoluteKey = elsewhere.filePath("server.key");
    auto const made =
        TTlsCertificate::Load(FFolder.path(), "tls/../tls/server.crt", absoluteKey, FNames);
    ASSERT_TRUE(made.Usable()) << made.Reason.toStdString();
    EXPECT_EQ(made.CertificatePath, Path("tls/server.crt"));
    EXPECT_EQ(made.KeyPath, absoluteKey);
    EXPECT_TRUE(QFile::exists(Path("tls/server.crt")));
    EXPECT_EQ(FileMode(absoluteKey), 0600u);
}

TEST_F(TlsCertificateTest, AFolderThatCannotTakeTheFilesIsAReason)
{
    QString const missing = Path("no/such/folder");
    auto const made = TTlsCertificate::Load(missing, "a.crt", "a.key", FNames);
    EXPECT_FALSE(made.Usable());
    QString const reason = "Cannot make a TLS certificate: " + missing +
                           "/a.key cannot be written (No such file or directory)";
    EXPECT_EQ(made.Reason.toStdString(), reason.toStdString());
    EXPECT_TRUE(FolderEntries().isEmpty());
}

TEST_F(TlsCertificateTest, CertificatesAfterTheLeafAreServedAsTheChain)
{
    auto const [leaf, leafKey] = OtherPair();
    auto const [intermediate, unused] = OtherPair();
    WriteFile(Path("ftpserver.crt"), leaf + intermediate);
    WriteFile(Path("ftpserver.key"), leafKey);
    auto const loaded = Load();
    ASSERT_TRUE(loaded.Usable()) << loaded.Reason.toStdString();
    EXPECT_EQ(loaded.Fingerprint, FingerprintOfPem(leaf));

    auto const context = TTlsContext::NewServer(loaded);
    STACK_OF(X509) *chain = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(context->Native(), &chain), 1);
    ASSERT_EQ(sk_X509_num(chain), 1);
    unsigned char digest[32];
    unsigned int length = 0;
    X509_digest(sk_X509_value(chain, 0), EVP_sha256(), digest, &length);
    EXPECT_EQ(QString::fromLatin1(
                  QByteArray(reinterpret_cast<const char *>(digest), length).toHex(':').toUpper()),
              FingerprintOfPem(intermediate));
}

} // namespace
