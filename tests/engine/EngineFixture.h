/*
 * Gives each test its own server and the clients that talk to it. The server is configured up
 * front but does not listen until the first client is asked for, so a test can still change
 * settings before then. Clients are torn down before the server they are connected to.
 */
#pragma once

#include "FtpSrv.h"
#include "FtpTestClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// A server listening on a loopback port of the system's choosing, and its clients.
class EngineFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Server = std::make_unique<TFtpServer>();
        Server->Addr = "127.0.0.1";
        Server->Port = "0";
        Server->Banner = "220 Test server ready";
    }

    void TearDown() override
    {
        Clients.clear();
        Server.reset();
    }

    void StartServer()
    {
        Server->Start();
        ASSERT_TRUE(Server->Active());
        // Port "0" lets the system choose, so the real number is known only once the server
        // listens.
        ListenPort = Server->ServerWSocket->GetXPort();
    }

    // A connected client whose banner has been read.
    TFtpTestClient &NewClient(bool readBanner = true)
    {
        // Zero also means not started yet, so later clients join the same server.
        if (ListenPort == 0)
            StartServer();
        // Held by pointer, so references returned earlier stay valid when the vector grows.
        Clients.push_back(std::make_unique<TFtpTestClient>());
        TFtpTestClient &client = *Clients.back();
        EXPECT_TRUE(client.Connect(ListenPort));
        if (readBanner) {
            EXPECT_EQ(client.ReadLine(), "220 Test server ready");
        }
        return client;
    }

    TFtpTestClient &LoggedInClient()
    {
        TFtpTestClient &client = NewClient();
        EXPECT_EQ(client.Command("USER anna"), "331 Password required for anna.");
        EXPECT_EQ(client.Command("PASS secret"), "230 User anna logged in.");
        return client;
    }

    std::unique_ptr<TFtpServer> Server;
    std::vector<std::unique_ptr<TFtpTestClient>> Clients;
    quint16 ListenPort = 0;
};
