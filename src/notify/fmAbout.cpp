/*
 * Shows a modal box with the product's title, versions and links, built wholly in the dialog's
 * constructor. Both links take the same path: the label emits linkActivated, a click handler
 * builds the URL from a constant, and openUrl hands it to the installed opener. That opener is one
 * static shared by the whole process, so replacing it also affects a box that is already open.
 */
#include "src/notify/fmAbout.h"

#include "platform/ui/dialog_frame.h"
#include "platform/ui/form_building.h"
#include "platform/ui/message_box.h"
#include "src/core/product.h"
#include "src/resources/pictures.h"

#include <QDesktopServices>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <zip.h>
#include <zlib.h>

#ifndef ZELTOR_VERSION
#error "ZELTOR_VERSION must be defined by the build (the project's version)"
#endif

namespace zeltor {

namespace {

// Created empty on first use; while it is empty, openUrl falls back to the desktop service.
UrlOpener& urlOpener()
{
    static UrlOpener opener;
    return opener;
}

bool openUrl(const QUrl& url)
{
    const UrlOpener& opener = urlOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

QLabel* textLabel(const QString& text, const char* name)
{
    auto* label = ui::named(new QLabel(text), name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A label showing one link; activating it runs onClick instead of opening anything itself.
QLabel* linkLabel(const QString& target, const QString& shown, const char* name)
{
    auto* label = ui::named(new QLabel, name);
    // Both texts are escaped, so a quote or ampersand in them cannot end the href or start an
    // entity. The two-argument arg() fills both places in one pass, so a sequence such as %20
    // inside target is not taken for a place marker.
    label->setText(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), shown.toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    // With true here QLabel would open the link itself and not emit linkActivated, so the
    // constructor's handlers would not run.
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setToolTip(shown);
    return label;
}

} // namespace

QString libraryVersionText(const char* raw)
{
    const QString text = raw ? QString::fromUtf8(raw).trimmed() : QString();
    // The emptiness test comes first because front() needs a character. "1.3.1" passes, while
    // "v1.3" gives the placeholder.
    if (text.isEmpty() || !text.front().isDigit())
        return QStringLiteral("??.??");
    return text;
}

UrlOpener SetAboutUrlOpener(UrlOpener opener)
{
    // The move leaves the static in an unspecified state, so the assignment below must follow.
    // Passing the returned opener back in restores the earlier behaviour.
    UrlOpener previous = std::move(urlOpener());
    urlOpener() = std::move(opener);
    return previous;
}

TfrmAbout::TfrmAbout(QWidget* owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("O aplikaci"));
    ui::useFixedDialogFrame(this);
    setFont(QFont(QStringLiteral("Arial"), 8));
    setModal(true);
    QIcon icon;
    for (const QString& file : pictures::kProgramIconFiles)
        icon.addFile(file);
    setWindowIcon(icon);

    // The controls start without a parent; the layouts installed on the dialog below make them its
    // children, so it deletes them.
    imgIcon = ui::named(new QLabel, "imgIcon");
    imgIcon->setPixmap(QPixmap(pictures::kProgramIcon48));
    imgIcon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    lblTitle = textLabel(kProductTitle, "lblTitle");
    // Copied after setFont above, so the title keeps the dialog's family and changes only size and
    // weight.
    QFont titleFont = font();
    titleFont.setPointSize(11);
    titleFont.setBold(true);
    lblTitle->setFont(titleFont);
    lblCompany = textLabel(QStringLiteral("© 2026 Morvic. Všechna práva vyhrazena."), "lblCompany");
    lblLegal = textLabel(
        QStringLiteral("Program se poskytuje bez záruky. Za ztrátu nebo poškození dat vzniklé "
                       "jeho použitím výrobce neodpovídá. Zálohy pravidelně ověřujte obnovou."),
        "lblLegal");
    lblVersion = textLabel(QStringLiteral("Verze " ZELTOR_VERSION), "lblVersion");
    lblZlib =
        textLabel(QStringLiteral("Knihovna zlib: ") % libraryVersionText(zlibVersion()), "lblZlib");
    lblLibzip =
        textLabel(QStringLiteral("Knihovna libzip: ") % libraryVersionText(zip_libzip_version()),
                  "lblLibzip");
    lblWeb = linkLabel(kAboutWebUrl, kAboutWebUrl, "lblWeb");
    // Skips the seven characters of the scheme, so only the address is shown.
    lblEmail = linkLabel(kAboutMailUrl, kAboutMailUrl.mid(int(qstrlen("mailto:"))), "lblEmail");
    connect(lblWeb, &QLabel::linkActivated, this, [this] { lblWebClick(); });
    connect(lblEmail, &QLabel::linkActivated, this, [this] { lblEmailClick(); });

    btnOk = ui::named(new QPushButton(QStringLiteral("OK")), "btnOk");
    btnOk->setDefault(true);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);

    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(lblTitle);
    texts->addWidget(lblVersion);
    texts->addSpacing(6);
    texts->addWidget(lblCompany);
    texts->addWidget(lblLegal);
    texts->addSpacing(6);
    texts->addWidget(lblZlib);
    texts->addWidget(lblLibzip);
    texts->addSpacing(6);
    texts->addWidget(lblWeb);
    texts->addWidget(lblEmail);

    auto* body = new QHBoxLayout;
    body->setSpacing(14);
    body->addWidget(imgIcon, 0, Qt::AlignTop);
    body->addLayout(texts, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOk);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body);
    layout->addWidget(rule);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The notice wraps at a fixed width, so the box's height follows from its lines alone.
    lblLegal->setWordWrap(true);
    lblLegal->setFixedWidth(280);
}

void TfrmAbout::lblWebClick()
{
    if (!openUrl(QUrl(kAboutWebUrl)))
        ui::showError(QStringLiteral("Nelze spustit internetovský prohlížeč !"));
}

void TfrmAbout::lblEmailClick()
{
    openUrl(QUrl(kAboutMailUrl));
}

void ShowAbout(QWidget* owner)
{
    TfrmAbout dialog(owner);
    dialog.exec();
}

} // namespace zeltor
