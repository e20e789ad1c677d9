#pragma once

#include "AccessPolicy.h"
#include "ActivityLog.h"
#include "EventsList.h"
#include "FtpSrv.h"
#include "LoginGuard.h"
#include "OptionFlags.h"
#include "PasswordDeriver.h"
#include "SettingsKeys.h"
#include "StatusOutputs.h"
#include "VirtualFiles.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The application logic around one engine, without any window: start-up from the settings
// folder, the port setting, the four option flags and their actions, start, stop and the close
// step. It owns the engine and wires its events to the events list and the access policy. What
// it shows goes through the status outputs; the windows and the daemon only call it.
class TFtpHost : public QObject
{
    Q_OBJECT

public:
    TFtpHost(TStatusOutputs &outputs, TOptionFlags &flags, QObject *owner = nullptr);
    ~TFtpHost() override;

    // The start-up steps: settings folder, settings file, C:\Temp, own address, events list,
    // port and flags; starts the server when "PlayingAtStart" is on.
    void Startup(const QString &settingsFolderArgument);

    // The port check of every change of the port text. Throws, with the text kept, for text
    // that is not a whole decimal number; a number out of range puts "21" in its place.
    void Edit4Change(const QString &text);
    // Puts a text into the port field as the program does, which runs the port check.
    void SetPortText(const QString &text);

    void StartServer();
    void StopServer();
    // With RequireTls on, why the server cannot serve: its certificate files cannot be used.
    std::optional<QString> TlsRefusal();
    // Writes the four flags; the window closes after it whatever it throws.
    void FormClose();

    void CheckBox5Click();
    void CheckBox7Click();
    void CheckBox8Click();

    TFtpServer *FtpServer1 = nullptr;
    TEventsList EventsList;
    QString SettingsFolder;
    QString SettingsFilePath;
    // The typed reader of section "FtpServer"; an unusable value gets one events-list line.
    TServerSettings Settings{SettingsFilePath,
                             [this](const QByteArray &line) { EventsList.Add(line); }};
    QByteArray OwnAddress = "localhost";
    // What the port field shows before start-up puts the stored port there.
    QString PortText = "21";

    // The port field follows the text the host puts there.
    std::function<void(const QString &text)> OnPortTextChanged;
    // Sets or removes the entry that starts the desktop program at log-on.
    std::function<void(bool on)> SetLogonEntry;

private:
    void WireEngine();
    void WireAccessPolicy();
    void WireTls();
    // Reads the certificate files, or makes them, and builds the context AUTH uses; its lines
    // follow the start line in the events list.
    void LoadTlsCertificate();

    TStatusOutputs &FOutputs;
    TOptionFlags &FFlags;
    std::unique_ptr<TActivityLog> FActivityLog;
    std::unique_ptr<TAccessPolicy> FAccessPolicy;
    TPasswordDeriver FPasswordDeriver{this};
    TLoginGuard FLoginGuard{EventsList, Settings};
    TVirtualFiles FVirtualFiles{EventsList};
    // Why TLS is not available; empty when it is.
    QString FTlsReason;
};
