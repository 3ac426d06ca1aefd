// Draws the pictures of the PIN dialogs into a folder, as BMP files under the names the forms'
// style sheets use. Run at build time on Qt's offscreen platform; the pictures are the project's
// own, made from the shapes and texts below.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>

namespace {

// Each value has its own case in DrawEmblem, which has no default: a value added here without a
// case draws nothing.
enum class Emblem { Key, Signature, Shield, Card, Padlock };

// Paints every pixel of the picture, which the callers need because a new QImage starts with
// undefined contents. For a width of 388 the accent line covers x 10 to 377 and y 36 and 37.
void Background(QPainter& p, int w, int h, const QColor& accent)
{
    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0.0, QColor(250, 251, 253));
    sky.setColorAt(1.0, QColor(222, 229, 238));
    p.fillRect(0, 0, w, h, sky);
    // A thin accent line under the token label.
    p.fillRect(10, 36, w - 20, 2, accent);
}

// x and y are the top left corner of the emblem, and the shapes take up about 46 by 34 pixels from
// there. The painter's pen, brush and antialiasing stay changed afterwards, so a caller that goes
// on drawing sets its own.
void DrawEmblem(QPainter& p, Emblem emblem, const QColor& accent, int x, int y)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(accent.darker(140), 2));
    p.setBrush(accent);
    switch (emblem) {
    case Emblem::Key:
        p.drawEllipse(QRectF(x, y + 6, 16, 16));
        // The shaft starts one pixel inside the ring, whose right edge is at x + 16, so no gap
        // shows; the two teeth hang from its lower edge at y + 16.
        p.drawRect(QRectF(x + 15, y + 12, 26, 4));
        p.drawRect(QRectF(x + 32, y + 16, 4, 7));
        p.drawRect(QRectF(x + 38, y + 16, 3, 5));
        // The hole is painted over the ring in the light background colour, not cut out, so it has
        // to come last.
        p.setBrush(QColor(250, 251, 253));
        p.drawEllipse(QRectF(x + 5, y + 11, 6, 6));
        break;
    case Emblem::Signature: {
        QPainterPath line;
        line.moveTo(x, y + 24);
        line.cubicTo(x + 10, y, x + 14, y + 30, x + 24, y + 12);
        // The second curve leaves the joint at (24, 12) in nearly the direction in which the first
        // one arrives, so the stroke shows no corner.
        line.cubicTo(x + 30, y + 2, x + 34, y + 28, x + 44, y + 18);
        // drawPath would otherwise fill the area between the open curve and its chord.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(accent, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(line);
        p.drawLine(QPointF(x, y + 30), QPointF(x + 44, y + 30));
        break;
    }
    case Emblem::Shield: {
        QPainterPath shield;
        shield.moveTo(x + 16, y);
        shield.lineTo(x + 32, y + 6);
        shield.cubicTo(x + 32, y + 20, x + 26, y + 28, x + 16, y + 32);
        // Mirrors the curve before it about the axis x + 16, from the tip back up to the left
        // shoulder; closeSubpath then adds the last edge to the top.
        shield.cubicTo(x + 6, y + 28, x, y + 20, x, y + 6);
        shield.closeSubpath();
        p.drawPath(shield);
        p.setPen(QPen(QColor(250, 251, 253), 3));
        p.drawLine(QPointF(x + 9, y + 16), QPointF(x + 14, y + 22));
        p.drawLine(QPointF(x + 14, y + 22), QPointF(x + 24, y + 10));
        break;
    }
    case Emblem::Card:
        p.setBrush(accent.lighter(130));
        p.drawRoundedRect(QRectF(x, y + 2, 46, 30), 4, 4);
        p.setBrush(QColor(226, 190, 92));
        p.setPen(QPen(QColor(160, 128, 40), 1));
        p.drawRoundedRect(QRectF(x + 7, y + 10, 12, 10), 2, 2);
        // The two lines cross in the middle of the chip, at (13, 15), and divide it into four
        // contacts.
        p.drawLine(QPointF(x + 13, y + 10), QPointF(x + 13, y + 20));
        p.drawLine(QPointF(x + 7, y + 15), QPointF(x + 19, y + 15));
        break;
    case Emblem::Padlock:
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(accent.darker(140), 4));
        // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock, so this is
        // the upper half of the ellipse. Its ends lie at half height, y + 11, where the two legs
        // start.
        p.drawArc(QRectF(x + 6, y, 20, 22), 0, 180 * 16);
        p.drawLine(QPointF(x + 6, y + 11), QPointF(x + 6, y + 15));
        p.drawLine(QPointF(x + 26, y + 11), QPointF(x + 26, y + 15));
        p.setPen(QPen(accent.darker(140), 2));
        p.setBrush(accent);
        // The body is drawn after the legs and covers their ends, which reach to y + 15, one pixel
        // below its top edge.
        p.drawRoundedRect(QRectF(x, y + 14, 32, 20), 3, 3);
        p.setBrush(QColor(250, 251, 253));
        p.drawEllipse(QRectF(x + 13, y + 19, 6, 6));
        break;
    }
}

// Every dialog picture is as large as the tallest dialog (388 x 271): a shorter dialog shows its
// top part, and the emblem sits where every dialog shows it, left of the buttons.
bool DialogPicture(const QString& folder, const char* name, Emblem emblem, const QColor& accent)
{
    const int w = 388;
    const int h = 271;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    Background(p, w, h, accent);
    // From y 190 the tallest emblem reaches about 224, which still shows in a dialog 237 pixels
    // high.
    DrawEmblem(p, emblem, accent, 14, 190);
    // Painting is finished before the image is saved; the result of the save goes back to main.
    p.end();
    return image.save(folder + QLatin1Char('/') + QLatin1String(name), "BMP");
}

// A small framed window: a title bar with the client's name, a body that says what happens.
bool GenPicture(const QString& folder)
{
    const int w = 272;
    const int h = 82;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(0, 0, w, h, QColor(236, 240, 246));
    QLinearGradient title(0, 0, 0, 20);
    title.setColorAt(0.0, QColor(44, 84, 150));
    title.setColorAt(1.0, QColor(24, 56, 112));
    p.fillRect(0, 0, w, 20, title);
    p.setPen(QColor(120, 132, 150));
    p.setBrush(Qt::NoBrush);
    // drawRect puts its right and bottom edges at x + width and y + height, so the full w and h
    // would place them outside the picture.
    p.drawRect(0, 0, w - 1, h - 1);
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    // A size in pixels keeps the text in proportion to the fixed picture whatever the screen
    // resolution; a point size would depend on it.
    font.setPixelSize(12);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(8, 0, w - 16, 20), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Calvorant Client"));
    DrawEmblem(p, Emblem::Key, QColor(40, 90, 170), 10, 30);
    font.setBold(false);
    font.setPixelSize(12);
    // The painter keeps its own copy of the font, so the switch from bold takes effect only with
    // this call.
    p.setFont(font);
    // DrawEmblem has left its own pen in the painter, so the text colour is set after it.
    p.setPen(QColor(20, 30, 50));
    p.drawText(QRect(62, 26, w - 70, 20), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Generating the key pair..."));
    p.drawText(QRect(62, 44, w - 70, 20), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Please wait."));
    p.end();
    return image.save(folder + QLatin1String("/Gen.bmp"), "BMP");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    // Qt needs the application object before fonts can be used, and GenPicture draws text.
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // The result is not looked at: if the folder cannot be made, the first save fails and the
    // program returns 1.
    QDir().mkpath(folder);
    const QColor blue(40, 90, 170);
    const QColor green(40, 130, 80);
    const QColor red(170, 60, 40);
    // The chain stops at the first picture that cannot be saved; those written before it stay in
    // the folder.
    bool ok = DialogPicture(folder, "zetPinVer.bmp", Emblem::Key, blue) &&
              DialogPicture(folder, "zetPinVerDs.bmp", Emblem::Signature, green) &&
              DialogPicture(folder, "zetPinVerAdmin.bmp", Emblem::Shield, red) &&
              DialogPicture(folder, "zetPinInit.bmp", Emblem::Card, blue) &&
              DialogPicture(folder, "zetPinInitDs.bmp", Emblem::Card, green) &&
              DialogPicture(folder, "zetPinInitSig.bmp", Emblem::Signature, green) &&
              DialogPicture(folder, "zetPinSetPuk.bmp", Emblem::Padlock, blue) &&
              DialogPicture(folder, "zetPinSetPukDs.bmp", Emblem::Padlock, green) &&
              GenPicture(folder);
    return ok ? 0 : 1;
}
