#pragma once

#include "Starter.h"

#include <QDialog>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QTextEdit;
class TPictureLabel;

// The ready-made about box of the main window: title, icon, version with its build number,
// description and contact, an OK button and one extra button that opens the about window.
class TAboutDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TAboutDialog(QWidget *owner);
    // Shows the box, opening it from its centre outwards.
    void Execute();
    // "1.0.2.8" reads "Version 1.0.2 (Build 8)".
    static QString VersionText(const QString &fileVersion);

    QLabel *VersionLabel = nullptr;
    QPushButton *CustomButton = nullptr;
    std::function<void()> OnCustomClick;
};

// The about window: the product title drawn raised on navy, a text with the product's features
// and terms, and the Readme controls that open the help page in the browser.
class TAboutForm : public QWidget
{
    Q_OBJECT

public:
    static constexpr int ClientWidth = 336;
    static constexpr int ClientHeight = 275;

    explicit TAboutForm(QWidget *parent = nullptr);

    void Image2Click();
    void Button1Click();
    void BitBtn1Click();

    QTextEdit *RichEdit1 = nullptr;
    TPictureLabel *Image2 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *BitBtn1 = nullptr;
    TStarter LMDStarter1;
    // The help page as it stands now; the window asks at each click.
    std::function<QString()> HelpFile;

protected:
    void paintEvent(QPaintEvent *event) override;
};
