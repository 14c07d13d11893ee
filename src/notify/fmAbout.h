// The about box: the program icon, the product title, the company line and legal notice, the
// program's version, the versions of the two compression libraries it runs with (zlib and
// libzip), a web link and an e-mail link.
//
// The links open through a replaceable opener (QDesktopServices::openUrl unless a test installs
// its own, SetAboutUrlOpener). When the web link cannot be opened an error box says so; a
// failed e-mail link stays silent (the user sees the address and can copy it).
//
// Main (GUI) thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <functional>

class QLabel;
class QPushButton;

namespace zeltor {

// The targets of the two links.
inline const QString kAboutWebUrl = QStringLiteral("https://zeltor.example.org");
inline const QString kAboutMailUrl = QStringLiteral("mailto:podpora@zeltor.example.org");

// A library's version as the about box shows it: the raw text with surrounding blanks removed,
// or "??.??" when no version can be determined (no text, an empty one, or one that does not
// start with a digit).
QString libraryVersionText(const char* raw);

// Opens a URL; returns false when it could not be opened.
using UrlOpener = std::function<bool(const QUrl& url)>;
// Installs how the about box opens its links and returns the previous opener; an empty
// function restores QDesktopServices::openUrl.
UrlOpener SetAboutUrlOpener(UrlOpener opener);

class TfrmAbout : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmAbout(QWidget* owner = nullptr);

    // The controls, as the dialog's code and its tests use them.
    QLabel* imgIcon;
    QLabel* lblTitle;
    QLabel* lblCompany;
    QLabel* lblLegal;
    QLabel* lblVersion;
    QLabel* lblZlib;
    QLabel* lblLibzip;
    QLabel* lblWeb;
    QLabel* lblEmail;
    QPushButton* btnOk;

    // Open the web page (an error box when no browser can be started) and the e-mail address.
    void lblWebClick();
    void lblEmailClick();
};

// The main window's about command: shows the box modally with owner as its parent.
void ShowAbout(QWidget* owner);

} // namespace zeltor
