/*
 * Runs a help window that shows local HTML pages and pictures and decides itself what a clicked
 * link does. A click passes from THtmlViewer through OnHotSpotClick to TForm1, where
 * ResolveHelpLink sorts the target into a launch, an anchor, a page, a picture or nothing.
 * LoadPage and ShowPicture record the file in FCurrentPage, and the next relative link is resolved
 * against that file's folder.
 */
#include "Unit1.h"

#include "Controls.h"
#include "InstalledData.h"
#include "Pictures.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace {

constexpr int OuterWidth = 850;
constexpr int OuterHeight = 600;

// The suffix is what follows the last dot, so "a.b.HTML" matches "html"; a name without a dot has
// an empty suffix and matches none of the lists used here.
bool HasSuffix(const QString &name, const QStringList &suffixes)
{
    const QString suffix = QFileInfo(name).suffix();
    return suffixes.contains(suffix, Qt::CaseInsensitive);
}

// Gives a clean absolute path: with /help/index.html showing, "../img/a%20b.png" becomes "/img/a
// b.png".
QString LocalName(const QString &name, const QString &currentPage)
{
    QString decoded = QUrl::fromPercentEncoding(name.toUtf8());
    if (decoded.startsWith("file://", Qt::CaseInsensitive))
        decoded = QUrl(decoded).toLocalFile();
    else if (QUrl(decoded).scheme().size() > 1)
        // An address of another kind names no file here; the viewer reports it as missing.
        return decoded;
    if (QDir::isAbsolutePath(decoded))
        return QDir::cleanPath(decoded);
    return QDir::cleanPath(QFileInfo(currentPage).absoluteDir().filePath(decoded));
}

} // namespace

QString HelpFilePath(const QString &settingsFolder)
{
    return DataFilePath(settingsFolder, "Help/OrvelFtpServer.html");
}

THelpLink ResolveHelpLink(const QString &target, const QString &currentPage)
{
    THelpLink link;
    link.Command = "iexplore.exe";
    const bool mail = target.contains('@');
    if (mail)
        link.Command = target;
    else
        link.Parameters = target;
    if (target.contains("http://") || target.contains("www.") || mail) {
        link.Kind = THelpLink::hlLaunch;
        return link;
    }
    // Both were filled in ahead of the launch test; the other kinds carry no command.
    link.Command.clear();
    link.Parameters.clear();
    if (target.startsWith('#')) {
        link.Kind = THelpLink::hlAnchor;
        link.Anchor = target.mid(1);
        return link;
    }
    // Cutting at the first # lets the suffix be read from the file name alone: "setup.html#ports"
    // gives the name "setup.html" and the anchor "ports".
    const qsizetype hash = target.indexOf('#');
    const QString name = hash < 0 ? target : target.left(hash);
    if (HasSuffix(name, {"htm", "html"})) {
        link.Kind = THelpLink::hlPage;
        link.Path = LocalName(name, currentPage);
        link.Anchor = hash < 0 ? QString() : target.mid(hash + 1);
    } else if (HasSuffix(name, {"bmp", "gif", "jpg", "jpeg", "png"})) {
        link.Kind = THelpLink::hlPicture;
        link.Path = LocalName(name, currentPage);
    }
    // A target with another suffix, such as "notes.txt", keeps the default hlNothing, and clicking
    // it has no effect.
    return link;
}

THtmlViewer::THtmlViewer(QWidget *parent)
    : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl &url) {
        // The target as written: taken from the page, not from the parsed address, which would
        // change its letter case and form.
        QString target = FPressedTarget;
        // Empty when the link was followed from the keyboard, as no mouse release stored a target;
        // the link at the text cursor is tried next, and the parsed address last.
        if (target.isEmpty())
            target = textCursor().charFormat().anchorHref();
        if (target.isEmpty())
            target = url.toString();
        FPressedTarget.clear();
        if (OnHotSpotClick)
            OnHotSpotClick(target);
    });
}

void THtmlViewer::mouseReleaseEvent(QMouseEvent *event)
{
    // The base handler emits anchorClicked during its call, so the target is stored before it.
    // Clearing it afterwards keeps a later keyboard click from reporting an old target.
    FPressedTarget = anchorAt(event->position().toPoint());
    QTextBrowser::mouseReleaseEvent(event);
    FPressedTarget.clear();
}

TForm1::TForm1(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , htmlLite1(new THtmlViewer(this))
{
    setWindowTitle("Help");
    setWindowIcon(ProgramIcon());
    resize(OuterWidth, OuterHeight);
    new TWindowPlacer(*this, TWindowPlacer::wpFirstShow, QSize(OuterWidth, OuterHeight));
    setBackgroundRole(QPalette::Button);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(htmlLite1);
    htmlLite1->setFont(
        NearestFont({"Times New Roman", "Liberation Serif", "Tinos", "DejaVu Serif"}, 12));
    const QFont fixed =
        NearestFont({"Courier New", "Liberation Mono", "Cousine", "DejaVu Sans Mono"}, 10);
    // A default style sheet affects only content loaded after it is set, so this has to come
    // before the first page.
    htmlLite1->document()->setDefaultStyleSheet(
        QString("pre, code, tt { font-family: '%1'; }").arg(fixed.family()));
    htmlLite1->setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::TextSelectableByMouse);
    htmlLite1->OnHotSpotClick = [this](const QString &target) { htmlLite1HotSpotClick(target); };
    ReportMessage = [this](const QString &message) { QMessageBox::warning(this, "Help", message); };
}

bool TForm1::ShowHelpFile(const QString &path)
{
    // Checked ahead of LoadPage, which would report the missing file through ReportMessage.
    if (!QFileInfo(path).isFile())
        return false;
    LoadPage(path, QString());
    show();
    raise();
    activateWindow();
    return true;
}

bool TForm1::LoadPage(const QString &path, const QString &anchor)
{
    // Returning here leaves the displayed page and FCurrentPage unchanged, so its relative links
    // still resolve.
    if (!QFileInfo(path).isFile()) {
        if (ReportMessage)
            ReportMessage("Can't locate file: " + path);
        return false;
    }
    const QUrl url = QUrl::fromLocalFile(path);
    // Always read again, so an edited page shows its new content.
    if (htmlLite1->source() == url)
        htmlLite1->reload();
    else
        htmlLite1->setSource(url);
    // With no history, the browser's own back and forward keys cannot bring up a page that
    // FCurrentPage does not name.
    htmlLite1->clearHistory();
    FCurrentPage = path;
    // Scrolling must follow loading, as the anchor is looked up in the document now displayed.
    if (!anchor.isEmpty())
        htmlLite1->scrollToAnchor(anchor);
    return true;
}

void TForm1::ShowPicture(const QString &path)
{
    if (!QFileInfo(path).isFile()) {
        if (ReportMessage)
            ReportMessage("Can't locate file: " + path);
        return;
    }
    // Encoding turns a space into %20, and the HTML escaping below keeps an & in the file name
    // from being read as an entity.
    const QString address = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    htmlLite1->setHtml("<img src=\"" + address.toHtmlEscaped() + "\">");
    FCurrentPage = path;
}

void TForm1::htmlLite1HotSpotClick(const QString &target)
{
    const THelpLink link = ResolveHelpLink(target, FCurrentPage);
    switch (link.Kind) {
    case THelpLink::hlLaunch:
        LMDStarter1.Command = link.Command;
        LMDStarter1.Parameters = link.Parameters;
        LMDStarter1.Execute();
        break;
    case THelpLink::hlAnchor:
        htmlLite1->scrollToAnchor(link.Anchor);
        break;
    case THelpLink::hlPage:
        LoadPage(link.Path, link.Anchor);
        break;
    case THelpLink::hlPicture:
        ShowPicture(link.Path);
        break;
    case THelpLink::hlNothing:
        break;
    }
}
