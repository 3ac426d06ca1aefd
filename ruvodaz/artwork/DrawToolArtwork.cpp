// Draws the PIN tool's pictures and icon into a folder under the names the forms' style sheets
// use. Run at build time on Qt's offscreen platform; the pictures are the project's own.
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>

#include <cstdio>

namespace {

QImage Canvas(int w, int h, const QColor& fill)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(fill);
    return image;
}

bool Save(const QImage& image, const QString& folder, const char* name, const char* format)
{
    const QString path = folder + QLatin1Char('/') + QLatin1String(name);
    if (image.save(path, format))
        return true;
    // Without an image plugin for the format, a PNG under the same name loads just as well.
    return image.save(path, "PNG");
}

QImage Background()
{
    QImage image = Canvas(541, 311, Qt::white);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 311);
    sky.setColorAt(0.0, QColor(250, 251, 253));
    sky.setColorAt(1.0, QColor(214, 224, 236));
    p.fillRect(0, 0, 541, 311, sky);
    p.fillRect(10, 36, 521, 2, QColor(40, 80, 150));
    return image;
}

QImage Badge(const QColor& colour, char mark)
{
    QImage image = Canvas(24, 31, QColor(236, 240, 246));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour.darker(150), 1.5));
    p.setBrush(colour);
    p.drawEllipse(QRectF(2, 5, 20, 20));
    p.setPen(QPen(Qt::white, 2.5));
    switch (mark) {
    case 'v': // valid: a tick
        p.drawLine(QPointF(7, 15), QPointF(11, 20));
        p.drawLine(QPointF(11, 20), QPointF(17, 10));
        break;
    case 'l': // locked: a padlock
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(8, 8, 8, 8), 0, 180 * 16);
        p.fillRect(QRectF(7, 13, 10, 7), Qt::white);
        break;
    case 'e': // expired: a clock
        p.drawLine(QPointF(12, 15), QPointF(12, 9));
        p.drawLine(QPointF(12, 15), QPointF(16, 17));
        break;
    default: // absent: a dash
        p.drawLine(QPointF(7, 15), QPointF(17, 15));
        break;
    }
    return image;
}

QImage Symbol(int w, int h, char kind)
{
    QImage image = Canvas(w, h, QColor(236, 240, 246));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(30, 60, 120), 2));
    p.setBrush(QColor(90, 130, 200));
    if (kind == 'p') { // a key
        p.drawEllipse(QRectF(3, 9, 10, 10));
        p.drawRect(QRectF(12, 13, 9, 3));
    } else if (kind == 's') { // a pen stroke over a line
        p.drawLine(QPointF(4, 22), QPointF(27, 22));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(5, 8, 12, 12), 30 * 16, 200 * 16);
    } else { // a fingerprint of rings
        p.setBrush(Qt::NoBrush);
        for (int r = 4; r <= 12; r += 4)
            p.drawEllipse(QPointF(w / 2.0, h / 2.0), r, r + 2);
    }
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    bool ok = Save(Background(), folder, "Back.bmp", "BMP");
    ok = Save(Badge(QColor(40, 160, 70), 'v'), folder, "Green.bmp", "BMP") && ok;
    ok = Save(Badge(QColor(200, 50, 40), 'l'), folder, "icon_locked.bmp", "BMP") && ok;
    ok = Save(Badge(QColor(220, 150, 30), 'e'), folder, "Expired.bmp", "BMP") && ok;
    ok = Save(Badge(QColor(150, 150, 150), 'a'), folder, "icon_absent.bmp", "BMP") && ok;
    ok = Save(Symbol(24, 31, 'p'), folder, "Pin.bmp", "BMP") && ok;
    ok = Save(Symbol(31, 31, 's'), folder, "Sgntrue.bmp", "BMP") && ok;
    ok = Save(Symbol(30, 31, 'b'), folder, "Bio.bmp", "BMP") && ok;
    QImage icon = Symbol(32, 32, 'p');
    ok = Save(icon, folder, "ZETCard Unlock.ico", "ICO") && ok;
    return ok ? 0 : 1;
}
