/*
 * Builds a small splash window from child widgets in its constructor and displays it with a
 * separate showNow() call, which paints it without waiting for the event loop.
 */
#include "src/app/fmSplash.h"

#include "src/app/program_font.h"
#include "src/resources/pictures.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace zeltor {

TfrmSplash::TfrmSplash(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("frmSplash"));
    setFixedSize(154, 157);
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("pnlSplash"));
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setAutoFillBackground(true);
    QPalette white = panel->palette();
    white.setColor(QPalette::Window, Qt::white);
    panel->setPalette(white);
    // The fixed size must be set first: rect() is read once here, and no layout resizes the panel
    // later.
    panel->setGeometry(rect());

    auto* emblem = new QLabel(panel);
    emblem->setObjectName(QStringLiteral("imgEmblem"));
    emblem->setPixmap(QPixmap(pictures::kEmblem));
    emblem->setFixedSize(125, 115);
    emblem->setAlignment(Qt::AlignCenter);
    auto* line = new QFrame(panel);
    line->setFrameStyle(QFrame::HLine | QFrame::Raised);
    auto* label = new QLabel(QStringLiteral("Startuji ..."), panel);
    label->setObjectName(QStringLiteral("lblStart"));
    label->setFont(programFont());
    QPalette red = label->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(red);
    label->setAlignment(Qt::AlignCenter);

    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(6, 6, 6, 4);
    layout->setSpacing(2);
    layout->addWidget(emblem, 0, Qt::AlignHCenter);
    layout->addWidget(line);
    layout->addWidget(label);

    // On a 1920 × 1080 screen at the origin the two centres are (959, 539) and (76, 78), so the
    // window goes to (883, 461).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void TfrmSplash::showNow()
{
    show();
    raise();
    // Lets the pending show events through, so that the repaint() after it finds the window
    // already on the screen.
    QCoreApplication::processEvents();
    repaint();
}

} // namespace zeltor
