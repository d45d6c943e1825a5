// Renders the icon sources of this folder into the images compiled into the agent. Built and run
// by scripts/render-icons; not part of the agent itself.
//
//   svgrender <in.svg> <size> <out.png>      one RGBA PNG of size x size pixels
//   svgrender <in.svg> <size> <out.ico>      an ICO holding that PNG as its single image
//   svgrender --preview <out.png> <png>...   a sheet showing each image at 16, 22 and 40 pixels,
//                                            scaled the way a tray scales it, on light and dark
#include <QBuffer>
#include <QColor>
#include <QDataStream>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>
#include <cstdio>

namespace {
QImage render(const QString& svg, int size) {
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return {};
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// ICO container with one PNG-compressed entry; sizes of 256 and more are written as 0.
bool writeIco(const QImage& image, const QString& path) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    const auto dimension = static_cast<quint8>(image.width() >= 256 ? 0 : image.width());
    out << quint16(0) << quint16(1) << quint16(1);           // reserved, icon type, count
    out << dimension << dimension << quint8(0) << quint8(0); // width, height, palette, reserved
    out << quint16(1) << quint16(32) << quint32(png.size()) << quint32(6 + 16); // planes, bpp, size, offset
    out.writeRawData(png.constData(), png.size());
    return out.status() == QDataStream::Ok;
}

bool preview(const QString& outPath, const QStringList& pngs) {
    const int sizes[] = {16, 22, 40};
    const QColor backgrounds[] = {QColor(0xee, 0xee, 0xee), QColor(0x30, 0x30, 0x30)};
    const int cell = 48;
    QImage sheet(cell * 6, cell * pngs.size(), QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    for (int row = 0; row < pngs.size(); ++row) {
        const QImage source(pngs[row]);
        if (source.isNull())
            return false;
        for (int b = 0; b < 2; ++b) {
            for (int s = 0; s < 3; ++s) {
                const QRect box((b * 3 + s) * cell, row * cell, cell, cell);
                painter.fillRect(box, backgrounds[b]);
                const QImage scaled =
                    source.scaled(sizes[s], sizes[s], Qt::KeepAspectRatio, Qt::SmoothTransformation);
                painter.drawImage(box.center() - QPoint(sizes[s] / 2, sizes[s] / 2), scaled);
            }
        }
    }
    painter.end();
    return sheet.save(outPath);
}
} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 3 && args[0] == QLatin1String("--preview"))
        return preview(args[1], args.mid(2)) ? 0 : 1;
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: svgrender <in.svg> <size> <out.png|out.ico>\n"
                             "       svgrender --preview <out.png> <image.png>...\n");
        return 2;
    }
    bool ok = false;
    const int size = args[1].toInt(&ok);
    const QImage image = ok && size > 0 ? render(args[0], size) : QImage();
    if (image.isNull()) {
        std::fprintf(stderr, "svgrender: cannot render %s\n", qPrintable(args[0]));
        return 1;
    }
    const bool written =
        args[2].endsWith(QLatin1String(".ico")) ? writeIco(image, args[2]) : image.save(args[2], "PNG");
    if (!written) {
        std::fprintf(stderr, "svgrender: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
