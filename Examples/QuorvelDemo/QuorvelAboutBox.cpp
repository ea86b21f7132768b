/*
 * Shows the program's about box: a fixed-size white dialog with a logo painted at run time, the
 * library's version and three link labels. A left click on a link reaches the dialog's event
 * filter, which opens the homepage or a new mail message through ShellOpen. ShellOpen passes the
 * target to the handler given to SetShellOpenHandler when one is set, and otherwise to the
 * desktop. Errors from opening are raised and shown in the standard error box by RunHandler.
 */
#include "QuorvelAboutBox.h"

#include "QuorvelDemoApplication.h"

#include <Quorvel.h>

#include <QDesktopServices>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace {

// A function-local static, built on first use, so setting and reading the handler never depend on
// the order in which globals start up.
TShellOpenHandler& ShellOpenHandler() {
    static TShellOpenHandler Handler;
    return Handler;
}

// The product logo: the name over a stylised frame on the line, drawn at the
// logo's size so the program needs no image file.
QPixmap DrawLogo(const QSize& Size) {
    QPixmap Logo(Size);
    Logo.fill(Qt::white);
    QPainter Painter(&Logo);
    Painter.setRenderHint(QPainter::Antialiasing);

    const QRectF Frame(4, 4, Size.width() - 8, Size.height() - 8);
    QLinearGradient Back(Frame.topLeft(), Frame.bottomRight());
    Back.setColorAt(0, QColor(0x1F, 0x3A, 0x68));
    Back.setColorAt(1, QColor(0x2E, 0x86, 0xAB));
    Painter.setPen(Qt::NoPen);
    Painter.setBrush(Back);
    Painter.drawRoundedRect(Frame, 12, 12);

    // A run of bits: a frame's start, its bytes and the silence after it.
    QPainterPath Line;
    const double Base = Frame.bottom() - 22;
    const double High = Base - 14;
    static const bool Bits[] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0};
    // Twenty equal steps span the frame less 20 pixels each side: eighteen for the bits and two
    // for the tail. For a 300-pixel frame that is (300 - 40) / 20 = 13 pixels a bit.
    const double Step = (Frame.width() - 40) / (std::size(Bits) + 2);
    double X = Frame.left() + 20;
    Line.moveTo(X, High);
    X += Step;
    for (const bool Bit : Bits) {
        const double Y = Bit ? High : Base;
        // Each bit draws a vertical edge to its level at the current x, then a flat run one step
        // long, so equal neighbouring bits join into one longer run.
        Line.lineTo(Line.currentPosition().x(), Y);
        Line.lineTo(X, Y);
        X += Step;
    }
    // The line climbs back to the high level and runs on to 20 pixels short of the right edge,
    // which is the idle line after the frame.
    Line.lineTo(Line.currentPosition().x(), High);
    Line.lineTo(Frame.right() - 20, High);
    Painter.setPen(QPen(QColor(0xF2, 0xC1, 0x4E), 2.5));
    Painter.setBrush(Qt::NoBrush);
    Painter.drawPath(Line);

    QFont Font(QStringLiteral("Tahoma"));
    Font.setPixelSize(44);
    Font.setBold(true);
    Painter.setFont(Font);
    Painter.setPen(Qt::white);
    Painter.drawText(QRectF(Frame.left(), Frame.top() + 6, Frame.width(), 56), Qt::AlignCenter,
                     QStringLiteral("Quorvel"));
    Font.setPixelSize(12);
    Font.setBold(false);
    Painter.setFont(Font);
    Painter.drawText(QRectF(Frame.left(), Frame.top() + 58, Frame.width(), 18), Qt::AlignCenter,
                     QStringLiteral("Modbus over the serial line"));
    return Logo;
}

} // namespace

void SetShellOpenHandler(TShellOpenHandler Handler) {
    ShellOpenHandler() = std::move(Handler);
}

void ShellOpen(const QString& Target) {
    // A set handler takes every target, and the desktop is never asked. Without one, a target the
    // desktop refuses raises, so the caller's RunHandler shows why.
    if (ShellOpenHandler()) {
        ShellOpenHandler()(Target);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl(Target)))
        throw std::runtime_error(
            QStringLiteral("The desktop has no program to open \"%1\"").arg(Target).toStdString());
}

TQuorvelAboutForm::TQuorvelAboutForm(QWidget* AOwner) : QDialog(AOwner) {
    setupUi(this);
    // A fixed border with the system menu only: no resizing, no help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // The designed 320 x 336, unless the fonts at hand need more room.
    const int Width = std::max(320, minimumSizeHint().width());
    // The layout's height at the chosen width counts labels that wrap. If the layout reports no
    // such height, the other two values decide.
    const int Height = std::max({336, minimumSizeHint().height(), layout()->totalHeightForWidth(Width)});
    setFixedSize(Width, Height);

    QPalette White = palette();
    White.setColor(QPalette::Window, Qt::white);
    setPalette(White);
    setAutoFillBackground(true);

    LogoImage->setPixmap(DrawLogo(LogoImage->size()));

    for (QLabel* Link : {HomepageLabel, EmailAuthorLabel, EmailAuthorLabel2}) {
        Link->setCursor(Qt::PointingHandCursor);
        QPalette Navy = Link->palette();
        Navy.setColor(QPalette::WindowText, QColor(0, 0, 0x80));
        Link->setPalette(Navy);
        QFont Underlined = Link->font();
        Underlined.setUnderline(true);
        Link->setFont(Underlined);
        // Only these three labels use this filter, so eventFilter may take Watched as one of them.
        Link->installEventFilter(this);
    }
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

bool TQuorvelAboutForm::eventFilter(QObject* Watched, QEvent* Event) {
    if (Event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(Event)->button() == Qt::LeftButton) {
        auto* Sender = static_cast<QLabel*>(Watched);
        // Opening can raise, and RunHandler keeps the exception from reaching Qt's event loop. Any
        // label that is not the homepage is one of the two e-mail links.
        RunHandler(this, [this, Sender] {
            if (Sender == HomepageLabel)
                HomepageLabelClick(Sender);
            else
                EmailAuthorLabelClick(Sender);
        });
        // The release is consumed, so the label does no handling of its own.
        return true;
    }
    return QDialog::eventFilter(Watched, Event);
}

void TQuorvelAboutForm::HomepageLabelClick(QLabel* Sender) {
    ShellOpen(Sender->text());
}

void TQuorvelAboutForm::EmailAuthorLabelClick(QLabel* Sender) {
    // The label's text becomes the recipient of a new message with a fixed subject.
    ShellOpen(QStringLiteral("mailto:") + Sender->text() + QStringLiteral("?subject=Quorvel Inquiry"));
}

void ShowAboutBox() {
    // Modal: exec returns only once OK or the close button has dismissed the box.
    TQuorvelAboutForm Box;
    Box.VersionLabel->setText(QStringLiteral("Version %1").arg(QLatin1String(Quorvel::QuorvelVersion)));
    Box.exec();
}
