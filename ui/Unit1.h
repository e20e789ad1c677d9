#pragma once

#include "Starter.h"

#include <QTextBrowser>
#include <QWidget>

#include <functional>

// Where the help page of a settings folder lies; looked up afresh at each request.
QString HelpFilePath(const QString &settingsFolder);

// What a click on a link of the help page does.
struct THelpLink
{
    enum TKind { hlLaunch, hlAnchor, hlPage, hlPicture, hlNothing };
    TKind Kind = hlNothing;
    // hlLaunch: what the launcher gets.
    QString Command;
    QString Parameters;
    // hlPage and hlPicture: the file; hlPage and hlAnchor: the anchor to scroll to.
    QString Path;
    QString Anchor;
};

// The link rule: "http://", "www." and "@" anywhere in the target, tested as written, go to the
// launcher; anything else is followed inside the help window, relative names against the folder
// of the page that is showing.
THelpLink ResolveHelpLink(const QString &target, const QString &currentPage);

// The HTML viewer of the help window. It follows no link by itself and reports each click with
// the link's target exactly as the page writes it.
class THtmlViewer : public QTextBrowser
{
    Q_OBJECT

public:
    explicit THtmlViewer(QWidget *parent = nullptr);
    std::function<void(const QString &target)> OnHotSpotClick;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString FPressedTarget;
};

// The help window: one HTML viewer over the whole window. It is created hidden and only hidden
// again when closed.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);

    // Shows the page when the file exists; does nothing, without a word, when it does not.
    bool ShowHelpFile(const QString &path);
    void htmlLite1HotSpotClick(const QString &target);
    QString CurrentPage() const { return FCurrentPage; }

    THtmlViewer *htmlLite1 = nullptr;
    TStarter LMDStarter1;
    // How the viewer reports a page it cannot find; a message box unless a test records it.
    std::function<void(const QString &message)> ReportMessage;

private:
    bool LoadPage(const QString &path, const QString &anchor);
    void ShowPicture(const QString &path);

    QString FCurrentPage;
};
