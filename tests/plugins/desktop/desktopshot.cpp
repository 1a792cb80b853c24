// Takes a screenshot of the whole X display and describes the Valkor window on it:
//   desktopshot <out.png>
// prints one JSON object: the screen size, the bounding box of the window's background
// colour, the number of distinct colours inside it, the number of device cards
// (stretches of the card colour down a column through the cards' empty right part) and
// the boxes of the cards' line edits, top to bottom, and the number of yellow pixels on
// the whole screen (only the About box shows any, in its logo and its "About Qt" text). Used by the
// real-window test, which runs in its own display.
#include <QGuiApplication>
#include <QJsonArray>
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
    // Line edits: their 1-pixel borders are the only stretches of the border colour
    // between 150 and 400 pixels long (cards and the card area are wider); the rows
    // holding one come in pairs, top and bottom of each box.
    const QRgb editBorder = qRgb(140, 140, 140);
    QJsonArray editBoxes;
    QRect top;
    for (int y = box.top(); y <= box.bottom() && box.isValid(); ++y) {
        QRect row;
        int run = 0;
        for (int x = box.left(); x <= box.right() + 1; ++x) {
            if (x <= box.right() && (image.pixel(x, y) & 0xFFFFFF) == (editBorder & 0xFFFFFF)) {
                ++run;
                continue;
            }
            if (run >= 150 && run <= 400)
                row = QRect(x - run, y, run, 1);
            run = 0;
        }
        if (!row.isValid())
            continue;
        if (!top.isValid()) {
            top = row;
            continue;
        }
        editBoxes.append(QJsonArray{top.x(), top.y(), top.width(), y - top.y() + 1});
        top = QRect();
    }
    int yellow = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            yellow += qRed(line[x]) >= 200 && qGreen(line[x]) >= 200 && qBlue(line[x]) <= 60 ? 1 : 0;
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
        {"editBoxes", editBoxes},
        {"yellowPixels", yellow},
    };
    printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}
