#pragma once

// A server context with a certificate made for localhost in a temporary folder, and a client
// context, for the TLS tests of one suite: made in SetUpTestSuite, let go in TearDownTestSuite.
#include "TlsCertificate.h"
#include "TlsSession.h"

#include <QHostAddress>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

struct TTestTlsContexts
{
    std::shared_ptr<TTlsContext> Server;
    std::shared_ptr<TTlsContext> Client;

    void Make()
    {
        FFolder = std::make_unique<QTemporaryDir>();
        const TTlsSubjectNames names{"localhost", {QHostAddress::LocalHost}};
        const auto certificate = TTlsCertificate::Load(FFolder->path(), "s.crt", "s.key", names);
        ASSERT_TRUE(certificate.Usable()) << certificate.Reason.toStdString();
        Server = TTlsContext::NewServer(certificate);
        Client = TTlsContext::NewClient();
    }
    void Release()
    {
        Server.reset();
        Client.reset();
        FFolder.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> FFolder;
};
