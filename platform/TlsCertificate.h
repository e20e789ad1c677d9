#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

#include <openssl/types.h>

// The names a self-signed certificate is made for.
struct TTlsSubjectNames
{
    QString HostName;
    QList<QHostAddress> Addresses;
};

// This host's name and the addresses of its interfaces.
TTlsSubjectNames OwnTlsSubjectNames();

// The server's certificate chain and private key, read from two PEM files, or made self-signed
// (P-256, SHA-256, 825 days) and written when neither file exists. It reports what the operator
// should read as notice lines and, when the files cannot be used, the reason. It never prompts for
// a pass phrase and never writes over a file that exists.
class TTlsCertificate
{
public:
    // Relative file names are taken inside settingsFolder.
    static TTlsCertificate Load(const QString &settingsFolder, const QString &certificateFile,
                                const QString &keyFile,
                                const TTlsSubjectNames &names = OwnTlsSubjectNames());

    TTlsCertificate(TTlsCertificate &&) noexcept;
    TTlsCertificate &operator=(TTlsCertificate &&) noexcept;
    ~TTlsCertificate();

    bool Usable() const { return FKey != nullptr; }
    // Why the files cannot be used; empty when Usable.
    QString Reason;
    // Lines for the events list, without its "! " mark.
    QStringList Notices;
    // SHA-256 of the leaf certificate, upper-case hex pairs joined by colons.
    QString Fingerprint;
    QString CertificatePath;
    QString KeyPath;

    X509 *Leaf() const { return FLeaf; }
    EVP_PKEY *Key() const { return FKey; }
    // The certificates after the leaf, in file order; may be null.
    struct stack_st_X509 *Chain() const { return FChain; }

private:
    TTlsCertificate() = default;
    void Read();
    bool ReadCertificates(const QByteArray &pem);
    bool ReadKey(const QByteArray &pem);
    void NoteKeyMode();
    void NoteFingerprint();
    void Release();

    X509 *FLeaf = nullptr;
    struct stack_st_X509 *FChain = nullptr;
    EVP_PKEY *FKey = nullptr;
};
