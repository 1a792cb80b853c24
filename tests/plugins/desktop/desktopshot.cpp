// Takes a screenshot of the whole X display and describes the Valkor window on it:
//   desktopshot <out.png>
// prints one JSON object: the screen size, the bounding box of the window's background
// colour, the number of distinct colours inside it and the number of device cards
// (stretches of the card colour down a column through the cards' empty right part). Used by the real-window test, which runs in its own display.
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QSet>
#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: desktopshot <out.png>\n");
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        fprintf(stderr, "no screen\n");
        return 1;
    }
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[1]))) {
        fprintf(stderr, "screenshot failed\n");
        return 1;
    }

    const QRgb windowBackground = qRgb(55, 55, 55);
    const QRgb cardBackground = qRgb(60, 60, 60);
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((line[x] & 0xFFFFFF) == (windowBackground & 0xFFFFFF))
                box |= QRect(x, y, 1, 1);
        }
    }
    QSet<QRgb> colours;
    int cardPixels = 0;
    for (int y = box.top(); y <= box.bottom() && box.isValid(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = box.left(); x <= box.right(); ++x) {
            colours.insert(line[x] & 0xFFFFFF);
            cardPixels += (line[x] & 0xFFFFFF) == (cardBackground & 0xFFFFFF) ? 1 : 0;
        }
    }
    int cards = 0;
    if (box.isValid()) {
        const int x = box.x() + box.width() * 4 / 5;
        int run = 0;
        for (int y = box.top(); y <= box.bottom() + 1; ++y) {
            const bool card = y <= box.bottom() && (image.pixel(x, y) & 0xFFFFFF) == (cardBackground & 0xFFFFFF);
            if (card) {
                ++run;
                continue;
            }
            cards += run >= 40 ? 1 : 0;
            run = 0;
        }
    }
    const QJsonObject result{
        {"screenWidth", image.width()},
        {"screenHeight", image.height()},
        {"x", box.x()},
        {"y", box.y()},
        {"width", box.width()},
        {"height", box.height()},
        {"colours", colours.size()},
        {"cardPixels", cardPixels},
        {"cards", cards},
    };
    printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}
